// Profiles: id cleaning, opening and switching, listing, schema upgrades and triggers.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/format.hpp"
#include "memory/lib.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/recall.hpp"
#include "memory_cmd/ops.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

TEST(MemoryProfileId, CleaningKeepsLettersDigitsDashAndLowLine) {
  struct Case {
    const char* user;
    const char* profile;
  } cases[] = {
      {"Ann.Lee/work!", "AnnLeework"},
      {"J\u00fcrgen_2-b", "J\u00fcrgen_2-b"},
      {"Jos\u00e9", "Jos\u00e9"},
      {"\u540d\u524d", "\u540d\u524d"},
      {"Bob Smith!", "BobSmith"},
      {"../../etc/passwd", "etcpasswd"},
      {"!!!", ""},
      {"", ""},
      {"a\u00b2\u2167", "a\u00b2\u2167"},  // numeric categories No and Nl stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memory::profile_id_for(c.user), c.profile) << c.user;
  }
  EXPECT_EQ(memory::profile_file_name("AnnLeework"), "mem-AnnLeework.velmo.sqlite");
  EXPECT_EQ(memory::profile_file_name(""), "mem-.velmo.sqlite");
}

class MemoryProfileTest : public MemoryTest {
 protected:
  MemoryProfileTest() { open_on_start = false; }
};

TEST_F(MemoryProfileTest, NothingOpenAnswersNullsAndTheOpenError) {
  EXPECT_EQ(call("memory_current_profile").dump(), R"({"data_dir":null,"profile":null})");
  EXPECT_EQ(call("memory_list_profiles").dump(), R"({"active":null,"profiles":[]})");
  EXPECT_EQ(call_error("memory_switch_profile", {{"userId", "x"}}),
            "memory error: no data_dir \u00b7 call memory_open first");
  EXPECT_EQ(call_error("memory_stats"), "memory error: memory DB not opened");
  EXPECT_EQ(call_error("memory_recall", {{"query", "x"}}), "memory error: memory DB not opened");
}

TEST_F(MemoryProfileTest, OpenSwitchAndListProfiles) {
  ASSERT_EQ(mem.open(dir.str(), "Ann.Lee/work!").error(), "");
  EXPECT_TRUE(fs::exists(dir.str("mem-AnnLeework.velmo.sqlite")));
  Json cur = jcall("memory_current_profile");
  EXPECT_EQ(cur["profile"], "AnnLeework");
  EXPECT_EQ(cur["data_dir"], dir.str());

  Json sw = jcall("memory_switch_profile", {{"userId", "bob"}});
  EXPECT_EQ(sw.dump(), R"({"active_profile":"bob","ok":true})");
  // A write on bob's database so SQLite keeps -wal/-shm files beside it.
  jcall("memory_note", {{"topic", "t"}, {"content", "c"}});
  ASSERT_TRUE(fs::exists(dir.str("mem-bob.velmo.sqlite-wal")));
  std::ofstream(dir.str("notes.txt")) << "x";

  Json list = jcall("memory_list_profiles");
  EXPECT_EQ(list["active"], "bob");
  std::map<std::string, Json> by_id;
  for (const auto& p : list["profiles"]) by_id[p["profile"]] = p;
  ASSERT_EQ(by_id.size(), 2u) << list.dump();
  EXPECT_EQ(by_id["bob"]["is_active"], true);
  EXPECT_EQ(by_id["AnnLeework"]["is_active"], false);
  EXPECT_EQ(by_id["bob"]["path"], dir.str("mem-bob.velmo.sqlite"));
  EXPECT_GT(by_id["bob"]["size_bytes"].get<uint64_t>(), 0u);
  EXPECT_GT(by_id["bob"]["mtime_ms"].get<int64_t>(), 0);

  // An id that cleans to nothing opens mem-.velmo.sqlite with the empty profile id.
  jcall("memory_switch_profile", {{"userId", "!!!"}});
  EXPECT_TRUE(fs::exists(dir.str("mem-.velmo.sqlite")));
  EXPECT_EQ(jcall("memory_current_profile")["profile"], "");
}

// Each run owns its memory store: a profile opened in one is not active in another, and each
// dates what it writes by its own clock.
TEST_F(MemoryProfileTest, EachRunKeepsItsOwnProfileAndClock) {
  ASSERT_EQ(mem.open(dir.str(), "alice").error(), "");
  memory::Memory other([] { return int64_t{5}; });
  ASSERT_EQ(other.open(dir.str(), "bob").error(), "");
  EXPECT_EQ(jcall("memory_current_profile")["profile"], "alice");
  EXPECT_EQ(memory::current_profile(other)["profile"], "bob");
  EXPECT_EQ(jcall_without_profile("memory_current_profile")["profile"], nullptr);

  ASSERT_EQ(jcall("memory_note", {{"topic", "t"}, {"content", "ours"}})["ok"], true);
  ASSERT_EQ(memory_cmd::note(other, "t", "theirs", std::nullopt).value()["ok"], true);
  EXPECT_EQ(count("SELECT ts_ms FROM turn WHERE assistant_gist = 't: ours'"), kNow);
  auto h = other.hold();
  auto s = h.db().prepare("SELECT ts_ms FROM turn WHERE assistant_gist = 't: theirs'");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.i64(0), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn"), 1);  // alice's file has only her note
}

TEST_F(MemoryProfileTest, FailedOpenKeepsThePreviousProfile) {
  ASSERT_EQ(mem.open(dir.str(), "alice").error(), "");
  jcall("memory_note", {{"topic", "Kettle"}, {"content", "boils"}});

  // A "folder" that is a plain file: the database cannot be created.
  std::ofstream(dir.str("blocker")) << "x";
  std::string bad_dir = dir.str("blocker");
  // The failure is an answer, not an exception.
  EXPECT_EQ(mem.open(bad_dir, "bob").error(), "open sqlite at " + bad_dir + "/mem-bob.velmo.sqlite");
  // A file that is not a database: named as damaged, and left as it is.
  std::ofstream(dir.str("mem-junk.velmo.sqlite")) << std::string(4096, 'z');
  EXPECT_EQ(call_error("memory_switch_profile", {{"userId", "junk"}}),
            "memory error: " + core::format(core::sql::kDamagedDatabaseText, dir.str("mem-junk.velmo.sqlite"),
                                            "file is not a database"));

  Json cur = jcall("memory_current_profile");
  EXPECT_EQ(cur["profile"], "alice");
  EXPECT_EQ(cur["data_dir"], dir.str());
  EXPECT_EQ(jcall("memory_stats")["turns"], 1);
}

// The library's routines and the commands' own work answer their failures as values: a store
// without a profile, a switch before any open, an open without a data folder and SQL that fails
// reach the caller as error texts, not as exceptions.
TEST_F(MemoryProfileTest, RoutinesAnswerFailuresInsteadOfThrowing) {
  memory::Memory none;
  Result<Json> recalled = Result<Json>::error("");
  ASSERT_NO_THROW(recalled = memory::recall_fts(none, "kettle", std::nullopt, std::nullopt));
  EXPECT_EQ(recalled.error(), memory::kNotOpened);
  EXPECT_EQ(memory::switch_profile(none, "bob").error(), memory::kNoDataDir);
  EXPECT_EQ(memory_cmd::open_profile(none, "", "bob").error(), memory_cmd::kUnknownPath);
  EXPECT_EQ(memory_cmd::stats(none).error(), memory::kNotOpened);

  ASSERT_EQ(mem.open(dir.str(), "tester").error(), "");
  exec("INSERT INTO topic (label) VALUES ('tea'); DROP TABLE stance");  // the stance view now fails in SQLite
  Result<Json> stance = Result<Json>::error("");
  ASSERT_NO_THROW(stance = memory_cmd::stance(mem, "tea"));
  EXPECT_EQ(stance.error(), "no such table: stance");
}

TEST_F(MemoryProfileTest, OpenCommandCreatesTheMemoryFolder) {
  std::string data = dir.str("xdg-data");
  // The data folder is the one the run's environment names.
  platform.env = platform::fixed_environment({{"XDG_DATA_HOME", data}});
  EXPECT_TRUE(call("memory_open", {{"userId", "Bob Smith!"}}).is_null());
  EXPECT_TRUE(fs::exists(data + "/io.tandu.velmo-agent/memory/mem-BobSmith.velmo.sqlite"));
}

// A profile's database is the user's alone: the folders the open makes are 0700, the database and
// the files SQLite keeps beside it 0600, whatever the file-creation mask allows; a switch to another
// profile makes its file the same way.
TEST_F(MemoryProfileTest, FoldersAndFilesAreTheUsersAlone) {
  const std::string data = dir.str("xdg-data");
  platform.env = platform::fixed_environment({{"XDG_DATA_HOME", data}});
  const mode_t mask = ::umask(0);
  const bool opened = call("memory_open", {{"userId", "ann"}}).is_null();
  const bool switched = jcall("memory_switch_profile", {{"userId", "bob"}})["ok"] == true;
  ::umask(mask);
  ASSERT_TRUE(opened && switched);
  auto mode = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  for (const std::string& folder : {data, data + "/io.tandu.velmo-agent", data + "/io.tandu.velmo-agent/memory"})
    EXPECT_EQ(mode(folder), 0700u) << folder;
  // The closed profile's side files went with its connection; the open one has all three.
  const std::string folder = data + "/io.tandu.velmo-agent/memory/";
  for (const char* file : {"mem-ann.velmo.sqlite", "mem-bob.velmo.sqlite", "mem-bob.velmo.sqlite-wal",
                           "mem-bob.velmo.sqlite-shm"})
    EXPECT_EQ(mode(folder + file), 0600u) << file;
}

// A profile left open to others (by an earlier version, or a copy) is made the user's alone when
// it is opened: its folder and the database with the files beside it.
TEST_F(MemoryProfileTest, AProfileLeftOpenToOthersIsMadePrivateWhenOpened) {
  const std::string data = dir.str("xdg-data");
  platform.env = platform::fixed_environment({{"XDG_DATA_HOME", data}});
  const std::string folder = data + "/io.tandu.velmo-agent/memory";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  for (const char* f : {"mem-ann.velmo.sqlite", "mem-ann.velmo.sqlite-wal", "mem-ann.velmo.sqlite-shm"}) {
    std::ofstream(folder + "/" + f).flush();
    fs::permissions(folder + "/" + f, fs::perms(0644));
  }
  ASSERT_TRUE(call("memory_open", {{"userId", "ann"}}).is_null());
  auto mode = [](const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  EXPECT_EQ(mode(folder), 0700u);
  for (const char* f : {"mem-ann.velmo.sqlite", "mem-ann.velmo.sqlite-wal", "mem-ann.velmo.sqlite-shm"})
    EXPECT_EQ(mode(folder + "/" + f), 0600u) << f;
}

TEST_F(MemoryProfileTest, OldDatabaseGainsTheAddedColumnsAndKeepsItsRows) {
  std::string path = dir.str("mem-old.velmo.sqlite");
  {
    auto db = sql::Db::open(path);
    db.exec(
        "CREATE TABLE turn (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, ts_ms INTEGER NOT NULL, "
        "surface TEXT NOT NULL, user_gist TEXT, assistant_gist TEXT, turn_gist TEXT, intent TEXT, outcome TEXT, "
        "token_in INTEGER DEFAULT 0, token_out INTEGER DEFAULT 0, provider TEXT, model TEXT, "
        "private INTEGER NOT NULL DEFAULT 0, digest_at_ms INTEGER);"
        "CREATE TABLE entity (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, "
        "exposure REAL NOT NULL DEFAULT 0.0, anomaly_score REAL NOT NULL DEFAULT 0.0, first_seen_ms INTEGER, "
        "last_seen_ms INTEGER);"
        "INSERT INTO turn (session_id, ts_ms, surface, user_gist) VALUES ('s', 1, 'chat', 'old kettle');"
        "INSERT INTO entity (name, kind) VALUES ('Kettle', 'tool');");
  }
  ASSERT_EQ(mem.open(dir.str(), "old").error(), "");
  ASSERT_EQ(mem.open(dir.str(), "old").error(), "");  // again: nothing changes
  auto h = mem.hold();
  auto names = [&](const char* table) {
    std::vector<std::string> out;
    auto st = h.db().prepare(std::string("PRAGMA table_info(") + table + ")");
    while (st.step()) out.push_back(st.text(1));
    return out;
  };
  auto ent = names("entity");
  EXPECT_EQ(std::vector<std::string>(ent.end() - 4, ent.end()),
            (std::vector<std::string>{"project_id", "embedding", "pinned", "archived"}));
  auto tur = names("turn");
  EXPECT_EQ(std::vector<std::string>(tur.end() - 2, tur.end()), (std::vector<std::string>{"project_id", "embedding"}));
  auto st = h.db().prepare("SELECT COUNT(*) FROM turn");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.i64(0), 1);
}

TEST_F(MemoryProfileTest, TriggersAndCascades) {
  ASSERT_EQ(mem.open(dir.str(), "t").error(), "");
  exec(
      "INSERT INTO turn (id, session_id, ts_ms, surface, user_gist) VALUES (1, 's', 1, 'chat', 'kettle boils');"
      "INSERT INTO entity (id, name, kind) VALUES (1, 'Kettle', 'tool');"
      "INSERT INTO topic (id, label) VALUES (1, 'tea');"
      "INSERT INTO stance (topic_id, position) VALUES (1, 'green');"
      "INSERT INTO loose_end (topic_id, last_turn_id, dormant_from_ms) VALUES (1, 1, 5);"
      "INSERT INTO topic (id, label) VALUES (2, 'coffee');"
      "INSERT INTO loose_end (topic_id, last_turn_id, dormant_from_ms) VALUES (2, 1, 5);"
      "INSERT INTO edge (from_kind, from_id, rel, to_kind, to_id) VALUES ('turn', 1, 'advances', 'topic', 1);");
  auto fts_rows = [&](const char* table) {
    auto h = mem.hold();
    auto st = h.db().prepare(std::string("SELECT COUNT(*) FROM ") + table + "_docsize");
    return st.step() ? st.i64(0) : -1;
  };
  // Updating a turn's digest time re-indexes it; an entity's exposure leaves its index alone.
  exec("UPDATE turn SET digest_at_ms = 7 WHERE id = 1");
  EXPECT_EQ(fts_rows("turn_fts"), 1);
  EXPECT_EQ(jcall("memory_recall", {{"query", "kettle"}})["turns"].size(), 1u);
  exec("UPDATE entity SET exposure = 0.5 WHERE id = 1");
  EXPECT_EQ(jcall("memory_recall", {{"query", "Kettle"}})["entities"].size(), 1u);

  exec("DELETE FROM topic WHERE id = 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM stance"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM loose_end WHERE topic_id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge"), 1);
  exec("DELETE FROM turn WHERE id = 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM loose_end WHERE last_turn_id IS NULL"), 1);
  EXPECT_EQ(fts_rows("turn_fts"), 0);
}

// Another connection holds the write lock for a moment: the first write of a freshly opened
// profile waits for it instead of failing, and nothing is lost.
TEST_F(MemoryProfileTest, FirstWriteAfterOpenWaitsForAnotherWriter) {
  ASSERT_EQ(mem.open(dir.str(), "tester").error(), "");
  const std::string file = dir.str("mem-tester.velmo.sqlite");
  Json doc = {{"version", 1}, {"topic", Json::array({{{"label", "imported"}}})}};
  struct Case {
    const char* name;
    bool open_while_locked;
    std::function<void()> write;
  } cases[] = {
      {"ingest, opened while locked", true, [&] { ingest(turn("2024-05-01T10:00:00Z", "a"), {{"turn_gist", "g"}}); }},
      {"ingest, opened before", false, [&] { ingest(turn("2024-05-01T10:00:01Z", "b"), {{"turn_gist", "g"}}); }},
      {"import reads before it writes", true, [&] { jcall("memory_import_all", {{"payload", doc}}); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> held;
    std::promise<void> go;
    std::thread holder([&, go_f = go.get_future()]() mutable {
      auto other = sql::Db::open(file);
      other.exec("BEGIN IMMEDIATE");
      other.exec("INSERT INTO entity (name, kind) VALUES ('held-" + std::to_string(++n) + "', 'k')");
      held.set_value();
      go_f.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer keeps the lock a while
      other.exec("COMMIT");
    });
    if (!c.open_while_locked) {
      EXPECT_EQ(mem.open(dir.str(), "tester").error(), "");
    }
    held.get_future().wait();
    if (c.open_while_locked) {
      EXPECT_EQ(mem.open(dir.str(), "tester").error(), "");
    }
    go.set_value();
    std::string failure;
    try {
      c.write();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    holder.join();
    EXPECT_EQ(failure, "");
  }
  EXPECT_EQ(count("SELECT count(*) FROM turn"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM entity"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM topic WHERE label = 'imported'"), 1);
}

}  // namespace
}  // namespace velmo::testing
