// The undo of a file write, through the real program in headless mode: it acts only on what the
// write left (the user's later content stays), puts back the exact bytes the write replaced, never
// removes a folder, and says why when it refuses or when no undo is offered.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "action_ops/gate.hpp"
#include "action_ops/ops.hpp"
#include "action_ops/undo.hpp"
#include "actions_fixture.hpp"
#include "core/format.hpp"
#include "support/headless_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::HeadlessAgent;
using testing::slurp;
using core::OJson;

class FileUndoKept : public testing::ActionsTest {};

void put(const std::string& p, const std::string& bytes) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

Json write(HeadlessAgent& agent, const std::string& path, const std::string& content) {
  Json w = agent.ok("orvu_file_write", {{"a", {{"path", path}, {"content", content}, {"token", "approve:card"}}}});
  EXPECT_EQ(w["ok"], true) << w.dump();
  return w;
}

Json undo(HeadlessAgent& agent, const std::string& path, const Json& key, const std::string& token = "approve:card:undo") {
  return agent.ok("orvu_file_undo", {{"a", {{"path", path}, {"undo", key}, {"token", token}}}});
}

// The newest journal row.
Json last_row(HeadlessAgent& agent) {
  Json rows = agent.ok("perception_recent_actions", {{"limit", 1}});
  return rows.empty() ? Json() : rows[0];
}

// The user changed what the write left before asking for its undo: each change is refused with a
// text that says why, and the user's content (a file, a folder with its files, a link) stays.
TEST(FileUndo, RefusesWhenTheFileIsNoLongerWhatTheWriteLeft) {
  HeadlessAgent agent;
  testing::TempDir dir;
  const struct {
    const char* name;
    bool existed;                               // the write replaced a file
    std::function<void(const std::string&)> change;  // what the user did after the write
    const char* refusal;
    std::function<void(const std::string&)> check;  // the user's content is still there
  } cases[] = {
      {"edited after a replacing write", true, [](const std::string& p) { put(p, "new, and the user's edits"); },
       action_ops::kUndoChangedText, [](const std::string& p) { EXPECT_EQ(slurp(p), "new, and the user's edits"); }},
      {"filled after a creating write", false, [](const std::string& p) { put(p, "the user's work"); },
       action_ops::kUndoChangedText, [](const std::string& p) { EXPECT_EQ(slurp(p), "the user's work"); }},
      {"saved by an editor as a new file with the same content", false,
       [](const std::string& p) {
         put(p + ".tmp", "new");
         fs::rename(p + ".tmp", p);
       },
       action_ops::kUndoChangedText, [](const std::string& p) { EXPECT_EQ(slurp(p), "new"); }},
      {"a folder put at the name", false,
       [](const std::string& p) {
         fs::remove(p);
         put(p + "/inside.txt", "kept");
       },
       action_ops::kUndoFolderText, [](const std::string& p) { EXPECT_EQ(slurp(p + "/inside.txt"), "kept"); }},
      {"a link put at the name", false,
       [](const std::string& p) {
         put(p + ".target", "elsewhere");
         fs::remove(p);
         fs::create_symlink(p + ".target", p);
       },
       action_ops::kUndoLinkText,
       [](const std::string& p) {
         EXPECT_TRUE(fs::is_symlink(p));
         EXPECT_EQ(slurp(p + ".target"), "elsewhere");
       }},
      {"removed by the user", true, [](const std::string& p) { fs::remove(p); }, action_ops::kUndoGoneText,
       [](const std::string& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p))); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.str("case" + std::to_string(n++) + "/file.txt");
    if (c.existed) put(p, "old");
    Json w = write(agent, p, "new");
    ASSERT_TRUE(w["undo"].is_string()) << w.dump();
    c.change(p);
    Json u = undo(agent, p, w["undo"]);
    EXPECT_EQ(u["ok"], false);
    EXPECT_EQ(u["error"], c.refusal);
    EXPECT_TRUE(u["rollback"].is_null());
    c.check(p);
    Json row = last_row(agent);
    EXPECT_EQ(row["verb"], "undo");
    EXPECT_EQ(row["target"], p);
    EXPECT_EQ(row["error"], c.refusal);
    EXPECT_TRUE(row["exit_code"].is_null());
  }
  EXPECT_EQ(agent.finish(), 0);
}

// The undo puts back what the write replaced, whatever the card saw while it waited: content that
// changed meanwhile, and a file that appeared meanwhile (its row says so and it is not deleted).
// Bytes in any encoding come back exactly; a second undo finds nothing left to do.
TEST(FileUndo, PutsBackTheExactBytesTheWriteReplaced) {
  HeadlessAgent agent;
  testing::TempDir dir;
  std::string binary;
  for (int i = 0; i < 600; ++i) binary += static_cast<char>((i * 37) & 0xff);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"changed while the card waited", "what the user typed meanwhile\n"},
      {"created while the card waited", "mine"},
      {"Latin-1", "caf\xe9 cr\xe8me\n"},
      {"UTF-16 with its byte order mark", std::string("\xff\xfeh\0i\0\n\0", 8)},
      {"binary", binary},
      {"UTF-8, untouched", "h\xc3\xa9llo \xe2\x9c\x93\r\n\tend"},
      {"empty", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.str("f" + std::to_string(n++) + ".txt");
    put(p, c.bytes);
    Json w = write(agent, p, "the assistant's text\n");
    EXPECT_EQ(w["rollback"], core::format(action_ops::kReplacedRollback, c.bytes.size()));
    ASSERT_TRUE(w["undo"].is_string()) << w.dump();
    EXPECT_TRUE(w["undo_note"].is_null());
    Json u = undo(agent, p, w["undo"]);
    EXPECT_EQ(u["ok"], true) << u.dump();
    EXPECT_TRUE(u["error"].is_null());
    EXPECT_EQ(slurp(p), c.bytes);
    Json row = last_row(agent);
    EXPECT_EQ(row["verb"], "undo");
    EXPECT_EQ(row["command"], w["rollback"]);
    EXPECT_EQ(row["exit_code"], 0);
    EXPECT_EQ(row["approved"], true);

    Json again = undo(agent, p, w["undo"]);
    EXPECT_EQ(again["ok"], false);
    EXPECT_EQ(again["error"], action_ops::kUndoNotKeptText);
    EXPECT_EQ(slurp(p), c.bytes);
  }
  EXPECT_EQ(agent.finish(), 0);
}

// A file the write made goes again while untouched, also after the program restarted; the folders
// made for it stay (an undo never removes a folder).
TEST(FileUndo, RemovesAnUntouchedNewFileAndNoFolder) {
  testing::TempDir dir, home;
  const std::string p = dir.str("made/for/it.txt");
  HeadlessAgent::Options opts;
  opts.home = home.str();
  Json w;
  {
    HeadlessAgent agent(opts);
    w = write(agent, p, "short-lived\n");
    EXPECT_EQ(w["rollback"], "rm \"" + p + "\"");
    EXPECT_EQ(agent.finish(), 0);
  }
  HeadlessAgent agent(opts);
  Json u = undo(agent, p, w["undo"]);
  EXPECT_EQ(u["ok"], true) << u.dump();
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(fs::is_directory(dir.str("made/for")));
  Json row = last_row(agent);
  EXPECT_EQ(row["verb"], "undo");
  EXPECT_EQ(row["command"], w["rollback"]);
  EXPECT_EQ(agent.finish(), 0);
}

// The undo is an action like any other: the kill switch and a malformed token refuse it without a
// row, and the key of one write does not undo another file.
TEST(FileUndo, IsGatedAndActsOnlyForItsOwnWrite) {
  HeadlessAgent agent;
  testing::TempDir dir;
  const std::string p = dir.str("gated.txt"), other = dir.str("other.txt");
  put(p, "old");
  put(other, "new");
  Json w = write(agent, p, "new");
  const Json rows_before = agent.ok("perception_recent_actions");
  agent.ok("orvu_set_killed", {{"killed", true}});
  EXPECT_EQ(agent.error("orvu_file_undo", {{"a", {{"path", p}, {"undo", w["undo"]}, {"token", "approve:x"}}}}),
            action_ops::kKilledActionText);
  agent.ok("orvu_set_killed", {{"killed", false}});
  EXPECT_EQ(agent.error("orvu_file_undo", {{"a", {{"path", p}, {"undo", w["undo"]}, {"token", "approve"}}}}),
            action_ops::kMalformedTokenText);
  EXPECT_EQ(agent.ok("perception_recent_actions").size(), rows_before.size());
  EXPECT_EQ(slurp(p), "new");

  Json u = undo(agent, other, w["undo"]);
  EXPECT_EQ(u["error"], action_ops::kUndoNotKeptText);
  EXPECT_EQ(slurp(other), "new");
  EXPECT_EQ(undo(agent, p, "no such key")["error"], action_ops::kUndoNotKeptText);
  EXPECT_EQ(undo(agent, p, w["undo"])["ok"], true);
  EXPECT_EQ(slurp(p), "old");
  EXPECT_EQ(agent.finish(), 0);
}

// Where the exact old content is not kept, the write offers no undo and says why; its rollback
// text is the same as before.
TEST(FileUndo, NoUndoIsOfferedWhereTheOldContentIsNotKept) {
  HeadlessAgent agent;
  testing::TempDir dir;
  const std::string big = dir.str("big.bin");
  put(big, "");
  fs::resize_file(big, action_ops::kUndoOldMax + 1);
  Json w = write(agent, big, "small");
  EXPECT_EQ(w["rollback"], core::format(action_ops::kReplacedRollback, action_ops::kUndoOldMax + 1));
  EXPECT_TRUE(w["undo"].is_null());
  EXPECT_EQ(w["undo_note"], core::format(action_ops::kNoUndoTooLargeText, action_ops::kUndoOldMax + 1, action_ops::kUndoOldMax));
  // An append takes nothing back: no undo is offered, and nothing is said about one.
  Json a = agent.ok("orvu_file_write", {{"a", {{"path", big}, {"content", "+"}, {"append", true}, {"token", "approve:"}}}});
  EXPECT_FALSE(a.contains("undo"));
  EXPECT_EQ(agent.finish(), 0);
}

// The old content could not be read (a failing disk): no undo, and the rollback names no length.
TEST_F(FileUndoKept, WriteWhoseOldContentCannotBeReadOffersNoUndo) {
  const std::string p = dir.str("unreadable.txt");
  put(p, "old");
  fakes->files->fail = [](std::string_view step) { return step == "read_all" ? EIO : 0; };
  OJson w = call("orvu_file_write", {{"a", {{"path", p}, {"content", "new"}, {"token", "approve:"}}}});
  fakes->files->fail = nullptr;
  EXPECT_EQ(w["ok"], true) << w.dump();
  EXPECT_EQ(slurp(p), "new");
  EXPECT_TRUE(w["rollback"].is_null());
  EXPECT_TRUE(w["undo"].is_null());
  EXPECT_EQ(w["undo_note"], core::format(action_ops::kNoUndoUnreadableText, std::strerror(EIO)));
}

// Only the newest records are kept: the oldest goes once the count passes its bound, and its undo
// then says it is no longer kept.
TEST_F(FileUndoKept, TheOldestUndoRecordsGoFirst) {
  std::vector<std::string> keys;
  for (int i = 0; i <= action_ops::kUndoKeptRecordsMax; ++i) {
    OJson w = call("orvu_file_write", {{"a", {{"path", dir.str("n" + std::to_string(i))}, {"content", "x"}, {"token", "approve:"}}}});
    ASSERT_TRUE(w["undo"].is_string()) << w.dump();
    keys.push_back(w["undo"].get<std::string>());
  }
  auto undo_of = [&](int i) {
    return call("orvu_file_undo", {{"a", {{"path", dir.str("n" + std::to_string(i))}, {"undo", keys[i]}, {"token", "approve:"}}}});
  };
  EXPECT_EQ(undo_of(0)["error"], action_ops::kUndoNotKeptText);
  EXPECT_TRUE(fs::exists(dir.str("n0")));
  EXPECT_EQ(undo_of(1)["ok"], true);
  EXPECT_FALSE(fs::exists(dir.str("n1")));
}

mode_t mode_of(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The names the undo makes beside a file (its temporary and what it moves aside) left in `folder`.
std::vector<std::string> left_beside(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".velmo-") != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

// A user's editor saves (a temporary file renamed over the name) the moment the undo's temporary
// file appears beside it, while the undo is still writing the old bytes: the save is never lost.
// The undo either finds what it swapped out is the save and puts it back (refused, saying so), or
// finished first and the save lands on top.
TEST(FileUndo, ASaveDuringTheUndoIsNeverLost) {
  HeadlessAgent agent;
  testing::TempDir dir;
  const std::string p = dir.str("doc.txt");
  const std::string old(8u << 20, 'o');  // long enough that the undo is still writing when the save lands
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    put(p, old);
    Json w = write(agent, p, "the assistant's text\n");
    ASSERT_TRUE(w["undo"].is_string()) << w.dump();
    const std::string saved = "the user's save " + std::to_string(round);
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, dir.str().c_str(), IN_CREATE), 0);
    std::atomic<bool> stop{false}, did_save{false};
    std::thread editor([&] {
      alignas(inotify_event) char buf[4096];
      while (!stop && !did_save) {
        pollfd pfd{in, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        ssize_t n = ::read(in, buf, sizeof buf);
        for (ssize_t at = 0; at > -1 && at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
          if (ev->len && std::string(ev->name).starts_with(".doc.txt.velmo-") && !did_save) {
            std::ofstream(p + ".save", std::ios::binary | std::ios::trunc) << saved;
            fs::rename(p + ".save", p);
            did_save = true;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    });
    Json u = undo(agent, p, w["undo"]);
    ASSERT_TRUE(testing::wait_until([&] { return did_save.load(); }));
    stop = true;
    editor.join();
    ::close(in);
    const std::string now = slurp(p);
    EXPECT_TRUE(now == saved) << "the save was lost: the file holds " << now.size() << " bytes";
    if (u["ok"] != true) {
      EXPECT_EQ(u["error"], action_ops::kUndoChangedWhileText);
      ++refused;
    }
    EXPECT_EQ(left_beside(dir.str()), std::vector<std::string>{});
  }
  // The save lands while the old bytes are still being written: the undo sees it nearly always.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(agent.finish(), 0);
}

// Another process keeps swapping the file's folder (or the file's own name) with a link to a folder
// outside while the undo runs: the undo acts on the folder the write wrote in or not at all, and
// nothing outside is written, made or removed.
TEST(FileUndo, AFolderSwappedForALinkNeverLeadsTheUndoOutside) {
  HeadlessAgent agent;
  testing::TempDir dir;
  const std::string base = dir.str();
  fs::create_directories(dir.str("A"));
  put(dir.str("outside/f.txt"), "outside");
  fs::create_symlink(dir.str("outside"), dir.str("L"));
  fs::create_symlink(dir.str("outside/f.txt"), dir.str("A/L"));
  const std::string p = dir.str("A/f.txt");
  const struct {
    const char* name;
    bool existed;
    const char* swap_a;  // the two names swapped, beneath base
    const char* swap_b;
  } cases[] = {
      {"replaced file, folder swapped", true, "A", "L"},
      {"new file, folder swapped", false, "A", "L"},
      {"replaced file, name swapped", true, "A/f.txt", "A/L"},
      {"new file, name swapped", false, "A/f.txt", "A/L"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int done = 0;
    const int rounds = std::string(c.swap_a) == "A" ? 400 : 200;
    for (int round = 0; round < rounds; ++round) {
      fs::remove(p);
      if (c.existed) put(p, "old");
      Json w = write(agent, p, "new");
      ASSERT_TRUE(w["undo"].is_string()) << w.dump();
      std::atomic<bool> stop{false};
      std::atomic<int> swaps{0};
      std::thread swapper([&] {
        // Ends with an even number of swaps, so the names are where they were (a name the undo
        // has just removed ends the swapping).
        for (int after = 0; !stop || (swaps % 2 && ++after < 100000);) {
          if (::renameat2(AT_FDCWD, (base + "/" + c.swap_a).c_str(), AT_FDCWD, (base + "/" + c.swap_b).c_str(),
                          RENAME_EXCHANGE) == 0)
            ++swaps;
        }
      });
      Json u = undo(agent, p, w["undo"]);
      stop = true;
      swapper.join();
      if (u["ok"] == true) ++done;
      ASSERT_EQ(slurp(dir.str("outside/f.txt")), "outside") << round;
      ASSERT_EQ(std::distance(fs::directory_iterator(dir.str("outside")), fs::directory_iterator()), 1) << round;
      if (std::string(c.swap_a) == "A") {
        EXPECT_EQ(left_beside(dir.str("A")), std::vector<std::string>{}) << round;
      } else {
        // Names swapped under it: what the undo took out may be kept beside the name; put the
        // folder back as it was for the next round.
        for (const auto& name : left_beside(dir.str("A"))) fs::remove(dir.str("A/" + name));
        if (fs::is_symlink(p)) fs::remove(p);
        if (!fs::is_symlink(dir.str("A/L"))) {
          fs::remove(dir.str("A/L"));
          fs::create_symlink(dir.str("outside/f.txt"), dir.str("A/L"));
        }
      }
    }
    // The race is between two steps: most undos still go through.
    EXPECT_GT(done, 0);
  }
  EXPECT_EQ(agent.finish(), 0);
}

// The old bytes come back as private as they were: a secret the user made readable after the
// write does not come back readable.
TEST(FileUndo, RestoresThePermissionBitsOfTheReplacedFile) {
  HeadlessAgent agent;
  testing::TempDir dir;
  const std::string p = dir.str("secret.txt");
  put(p, "the secret");
  fs::permissions(p, fs::perms(0600));
  Json w = write(agent, p, "public text");
  EXPECT_EQ(mode_of(p), 0600u);
  fs::permissions(p, fs::perms(0644));
  Json u = undo(agent, p, w["undo"]);
  EXPECT_EQ(u["ok"], true) << u.dump();
  EXPECT_EQ(slurp(p), "the secret");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(agent.finish(), 0);
}

// Two writes one after the other, undone newest first: the older one's undo finds exactly what it
// wrote (put back by the newer undo as a new file) and takes it back too.
TEST(FileUndo, StackedWritesAreUndoneNewestFirst) {
  HeadlessAgent agent;
  testing::TempDir dir;
  const std::string replaced = dir.str("replaced.txt"), made = dir.str("made.txt");
  put(replaced, "original");
  for (const std::string& p : {replaced, made}) {
    SCOPED_TRACE(p);
    Json first = write(agent, p, "first");
    Json second = write(agent, p, "second");
    EXPECT_EQ(undo(agent, p, second["undo"])["ok"], true);
    EXPECT_EQ(slurp(p), "first");
    Json u = undo(agent, p, first["undo"]);
    EXPECT_EQ(u["ok"], true) << u.dump();
  }
  EXPECT_EQ(slurp(replaced), "original");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(agent.finish(), 0);
}

// The store keeps replaced content: left open to others by an earlier version, it and its folders
// are made the user's alone when the program opens it.
TEST(FileUndo, TheStoreKeepingOldBytesIsMadePrivateWhenOpened) {
  testing::TempDir home;
  HeadlessAgent::Options opts;
  opts.home = home.str();
  std::string data;
  {
    HeadlessAgent agent(opts);
    data = agent.data_dir();
    agent.ok("perception_recent_actions");
    EXPECT_EQ(agent.finish(), 0);
  }
  const std::string db = data + "/orvu/perception.db";
  for (const char* beside : {"-wal", "-shm"})
    if (!fs::exists(db + beside)) put(db + beside, "");
  for (const std::string& f : {data, data + "/orvu"}) fs::permissions(f, fs::perms(0755));
  for (const char* beside : {"", "-wal", "-shm"}) fs::permissions(db + beside, fs::perms(0644));
  HeadlessAgent agent(opts);
  agent.ok("perception_recent_actions");
  for (const std::string& f : {data, data + "/orvu"}) EXPECT_EQ(mode_of(f), 0700u) << f;
  for (const char* beside : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db + beside), 0600u) << beside;
  EXPECT_EQ(agent.finish(), 0);
}

// Where the file system cannot swap two files in one step (or move one aside without overwriting),
// the undo refuses rather than replace or remove what it could not check.
TEST_F(FileUndoKept, RefusedWhereTheFileSystemCannotSwap) {
  const std::string replaced = dir.str("replaced.txt"), made = dir.str("made.txt");
  put(replaced, "old");
  for (const std::string& p : {replaced, made}) {
    SCOPED_TRACE(p);
    OJson w = call("orvu_file_write", {{"a", {{"path", p}, {"content", "new"}, {"token", "approve:"}}}});
    ASSERT_TRUE(w["undo"].is_string()) << w.dump();
    fakes->files->fail = [](std::string_view step) { return step == "exchange" || step == "rename_noreplace" ? EINVAL : 0; };
    OJson u = call("orvu_file_undo", {{"a", {{"path", p}, {"undo", w["undo"]}, {"token", "approve:"}}}});
    fakes->files->fail = nullptr;
    EXPECT_EQ(u["ok"], false);
    EXPECT_EQ(u["error"], action_ops::kUndoNoExchangeText);
    EXPECT_EQ(slurp(p), "new");
    EXPECT_EQ(left_beside(dir.str()), std::vector<std::string>{});
  }
}

// A record kept by an earlier version, whose table lacks the folder, permission bits and owner: the
// table gains the columns, and such a record's undo finds the folder by a path with no link on it
// and gives the old bytes the narrower of the current bits and the owner's read and write.
TEST_F(FileUndoKept, ARecordKeptByAnEarlierVersionIsUndoneNoWider) {
  exec("CREATE TABLE file_undo (seq INTEGER PRIMARY KEY AUTOINCREMENT, handle TEXT NOT NULL UNIQUE, "
       "ts INTEGER NOT NULL, path TEXT NOT NULL, was_link INTEGER NOT NULL, dev INTEGER NOT NULL, "
       "ino INTEGER NOT NULL, size INTEGER NOT NULL, digest BLOB NOT NULL, restore INTEGER NOT NULL, old BLOB)");
  const std::string base = fs::canonical(dir.str()).string();
  fs::create_directories(base + "/real");
  fs::create_symlink(base + "/real", base + "/link");
  const std::string p = base + "/real/kept.txt", via_link = base + "/link/other.txt";
  put(p, "old secret");
  fs::permissions(p, fs::perms(0640));
  put(via_link, "old");
  OJson w = call("orvu_file_write", {{"a", {{"path", p}, {"content", "new"}, {"token", "approve:"}}}});
  OJson wl = call("orvu_file_write", {{"a", {{"path", via_link}, {"content", "new"}, {"token", "approve:"}}}});
  ASSERT_TRUE(w["undo"].is_string() && wl["undo"].is_string()) << w.dump() << wl.dump();
  exec("UPDATE file_undo SET dir_dev = NULL, dir_ino = NULL, mode = NULL, uid = NULL, gid = NULL, old_dev = NULL, "
       "old_ino = NULL");
  fs::permissions(p, fs::perms(0644));
  OJson u = call("orvu_file_undo", {{"a", {{"path", p}, {"undo", w["undo"]}, {"token", "approve:"}}}});
  EXPECT_EQ(u["ok"], true) << u.dump();
  EXPECT_EQ(slurp(p), "old secret");
  EXPECT_EQ(mode_of(p), 0600u);
  OJson ul = call("orvu_file_undo", {{"a", {{"path", via_link}, {"undo", wl["undo"]}, {"token", "approve:"}}}});
  EXPECT_EQ(ul["error"], action_ops::kUndoLinkOnPathText);
  EXPECT_EQ(slurp(via_link), "new");
}

}  // namespace
}  // namespace velmo
