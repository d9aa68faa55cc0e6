// File moves, deletions and writes with their rollback texts and rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "actions_fixture.hpp"
#include "support/unprivileged.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::ActionsTest;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class FileOpsTest : public ActionsTest {
 protected:
  OJson move(const std::string& from, const std::string& to) {
    return call("orvu_file_move", {{"a", {{"from", from}, {"to", to}, {"token", "approve:"}}}});
  }
  OJson del(const std::string& p) { return call("orvu_file_delete", {{"a", {{"path", p}, {"token", "approve:"}}}}); }
  OJson write(const std::string& p, const std::string& content, std::optional<bool> append = std::nullopt) {
    Json a = {{"path", p}, {"content", content}, {"token", "approve:"}};
    if (append) a["append"] = *append;
    return call("orvu_file_write", {{"a", a}});
  }
  void put(const std::string& p, const std::string& content) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
};

TEST_F(FileOpsTest, MoveMissingSource) {
  const std::string from = dir.str("a/x.txt");
  auto r = move(from, dir.str("b/y.txt"));
  EXPECT_EQ(r.dump(), OJson({{"ok", false},
                             {"error", "source missing: " + from},
                             {"duration_ms", r["duration_ms"]},
                             {"rollback", nullptr}})
                          .dump());
  auto row = last_action();
  EXPECT_EQ(row.verb, "move");
  EXPECT_EQ(row.target, from);
  EXPECT_FALSE(row.command);
  EXPECT_FALSE(row.rollback);
  EXPECT_FALSE(row.exit_code);
  EXPECT_EQ(row.error, "source missing: " + from);
}

TEST_F(FileOpsTest, MoveCreatesParentsAndWritesRollback) {
  const std::string from = dir.str("a/x.txt"), to = dir.str("b/new/y.txt");
  put(from, "hello");
  auto r = move(from, to);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["rollback"], "mv \"" + to + "\" \"" + from + "\"");
  EXPECT_EQ(slurp(to), "hello");
  EXPECT_FALSE(fs::exists(from));
  auto row = last_action();
  EXPECT_EQ(row.command, from + " → " + to);
  EXPECT_EQ(row.rollback, r["rollback"].get<std::string>());
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_TRUE(row.approved);
  EXPECT_EQ(row.risk, "WRITE");
  EXPECT_FALSE(row.scope_grant);
}

// A path whose name holds a line break or a right-to-left override read in the journal as another
// file: the row shows the characters written out.
TEST_F(FileOpsTest, RowsShowHiddenCharactersOfPaths) {
  const std::string from = dir.str("notes\nrm.txt"), to = dir.str("report\u202Etxt.exe");
  write(from, "x");
  EXPECT_EQ(last_action().target, "\"" + dir.str("notes\\nrm.txt") + "\"");
  move(from, to);
  auto row = last_action();
  EXPECT_EQ(row.target, "\"" + dir.str("notes\\nrm.txt") + "\"");
  EXPECT_EQ(row.command, "\"" + dir.str("notes\\nrm.txt") + "\" → \"" + dir.str("reportU+202Etxt.exe") + "\"");
  EXPECT_EQ(slurp(to), "x");
}

TEST_F(FileOpsTest, MoveOntoExistingFileReplacesIt) {
  const std::string from = dir.str("x"), to = dir.str("y");
  put(from, "new");
  put(to, "old");
  EXPECT_EQ(move(from, to)["ok"], true);
  EXPECT_EQ(slurp(to), "new");
}

// A move that fails takes back the folders made for it; folders that were there stay.
TEST_F(FileOpsTest, FailedMoveLeavesNoFolderMadeForIt) {
  const std::string from = dir.str("x.txt");
  put(from, "x");
  fs::create_directories(dir.str("box"));
  for (const std::string& to : {dir.str("box/new/"), dir.str("crate/inner/new/")}) {
    auto r = move(from, to);
    EXPECT_EQ(r["ok"], false) << to;
    EXPECT_FALSE(r["error"].get<std::string>().empty()) << to;
    EXPECT_EQ(slurp(from), "x");
  }
  EXPECT_TRUE(fs::is_directory(dir.str("box")));
  EXPECT_FALSE(fs::exists(dir.str("box/new")));
  EXPECT_FALSE(fs::exists(dir.str("crate")));
}

TEST_F(FileOpsTest, DeleteTreeFileAndMissing) {
  put(dir.str("tree/a/b.txt"), "b");
  put(dir.str("tree/c.txt"), "c");
  auto r = del(dir.str("tree"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["rollback"], "No automatic rollback — file removed. Restore from Recycle Bin or backup.");
  EXPECT_FALSE(fs::exists(dir.str("tree")));
  auto row = last_action();
  EXPECT_EQ(row.verb, "delete");
  EXPECT_FALSE(row.command);

  auto missing = del(dir.str("tree"));
  EXPECT_EQ(missing["error"], "path missing: " + dir.str("tree"));
  EXPECT_TRUE(missing["rollback"].is_null());
}

TEST_F(FileOpsTest, DeleteNeverFollowsLinks) {
  put(dir.str("keep/precious.txt"), "p");
  fs::create_directories(dir.str("victim"));
  fs::create_directory_symlink(dir.str("keep"), dir.str("victim/link"));
  fs::create_directory_symlink(dir.str("keep"), dir.str("toplink"));
  EXPECT_EQ(del(dir.str("victim"))["ok"], true);
  EXPECT_TRUE(fs::exists(dir.str("keep/precious.txt")));
  // A link to a folder loses only the link.
  EXPECT_EQ(del(dir.str("toplink"))["ok"], true);
  EXPECT_FALSE(fs::is_symlink(dir.str("toplink")));
  EXPECT_TRUE(fs::exists(dir.str("keep/precious.txt")));
}

TEST_F(FileOpsTest, ALinkToAFolderNamedWithATrailingSeparatorLosesOnlyTheLink) {
  for (const std::string suffix : {"/", "/.", "//", "/./", ""}) {
    put(dir.str("keep/precious.txt"), "p");
    put(dir.str("keep/sub/deep.txt"), "d");
    fs::create_directory_symlink(dir.str("keep"), dir.str("link"));
    auto r = del(dir.str("link") + suffix);
    EXPECT_EQ(r["ok"], true) << suffix << " " << r.dump();
    EXPECT_TRUE(r["error"].is_null()) << suffix;
    EXPECT_FALSE(fs::is_symlink(dir.str("link"))) << suffix;
    EXPECT_EQ(slurp(dir.str("keep/precious.txt")), "p") << suffix;
    EXPECT_EQ(slurp(dir.str("keep/sub/deep.txt")), "d") << suffix;
    auto row = last_action();
    EXPECT_EQ(row.target, dir.str("link") + suffix);
    EXPECT_EQ(row.exit_code, 0);
  }
  // Through a "..": the path names the link, as the gate read it.
  fs::create_directories(dir.str("other"));
  fs::create_directory_symlink(dir.str("keep"), dir.str("link"));
  EXPECT_EQ(del(dir.str("other/../link/"))["ok"], true);
  EXPECT_FALSE(fs::is_symlink(dir.str("link")));
  EXPECT_TRUE(fs::exists(dir.str("keep/precious.txt")));
  EXPECT_TRUE(fs::exists(dir.str("other")));
}

// Paths that name nothing the system can find, although their text reduces to something that
// exists: a ".." after a file or a missing folder, a "/" after a file. Nothing is removed.
TEST_F(FileOpsTest, APathTheSystemCannotFindIsMissingWhateverItsTextReducesTo) {
  struct Case {
    const char* path;  // under the test folder
  };
  const Case cases[] = {
      {"t/file.txt/.."}, {"u/dir/ghost/.."}, {"v/plain.txt/"}, {"v/plain.txt/."},
      {"u/dir/ghost/../.."}, {"t/file.txt/../file.txt"}, {"proj/ghost/.."},
  };
  for (const auto& c : cases) {
    put(dir.str("t/file.txt"), "t");
    put(dir.str("u/dir/keep.txt"), "u");
    put(dir.str("v/plain.txt"), "v");
    put(dir.str("proj/src/main.c"), "m");
    const std::string path = dir.str(c.path);
    auto r = del(path);
    EXPECT_EQ(r["ok"], false) << c.path << " " << r.dump();
    EXPECT_EQ(r["error"], "path missing: " + path) << c.path;
    EXPECT_EQ(slurp(dir.str("t/file.txt")), "t") << c.path;
    EXPECT_EQ(slurp(dir.str("u/dir/keep.txt")), "u") << c.path;
    EXPECT_EQ(slurp(dir.str("v/plain.txt")), "v") << c.path;
    EXPECT_EQ(slurp(dir.str("proj/src/main.c")), "m") << c.path;
  }
  // An empty path names nothing either (not the working folder).
  EXPECT_EQ(del("")["error"], "path missing: ");
  // Under a grant on the project folder the same holds: the grant admits the text, the system
  // finds nothing there.
  grant("file_ops", dir.str("proj"));
  auto r = call("orvu_file_delete", {{"a", {{"path", dir.str("proj/ghost/..")}, {"token", "scope:file_ops"}}}});
  EXPECT_EQ(r["error"], "path missing: " + dir.str("proj/ghost/.."));
  EXPECT_EQ(slurp(dir.str("proj/src/main.c")), "m");
}

// What the system finds is what is removed: ".." over a real folder, a folder with a trailing "/".
// A ".." after a link to a folder names the parent of the link's target for the system but the
// link's own folder for the gate: such a path is refused and loses nothing.
TEST_F(FileOpsTest, DeletePathsThatExistRemoveWhatTheSystemFinds) {
  put(dir.str("a/sub/x.txt"), "x");
  put(dir.str("b/y.txt"), "y");
  EXPECT_EQ(del(dir.str("a/sub/.."))["ok"], true);
  EXPECT_FALSE(fs::exists(dir.str("a")));
  EXPECT_EQ(del(dir.str("b/"))["ok"], true);
  EXPECT_FALSE(fs::exists(dir.str("b")));

  put(dir.str("far/inner/z.txt"), "z");
  put(dir.str("near/n.txt"), "n");
  fs::create_directory_symlink(dir.str("far/inner"), dir.str("near/link"));
  auto r = del(dir.str("near/link/.."));
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "path leads through a link to another place: " + dir.str("near/link/.."));
  EXPECT_EQ(slurp(dir.str("near/n.txt")), "n");
  EXPECT_EQ(slurp(dir.str("far/inner/z.txt")), "z");
  EXPECT_TRUE(fs::is_symlink(dir.str("near/link")));
}

TEST_F(FileOpsTest, WriteRollbackTable) {
  const std::string fresh = dir.str("deep/er/new.txt");
  auto r1 = write(fresh, "abc");
  EXPECT_EQ(r1["ok"], true);
  EXPECT_EQ(r1["rollback"], "rm \"" + fresh + "\"");
  EXPECT_EQ(slurp(fresh), "abc");
  EXPECT_EQ(last_action().verb, "write");

  const std::string existing = dir.str("existing.txt");
  put(existing, std::string(1234, 'z'));
  auto r2 = write(existing, "short");
  EXPECT_EQ(r2["rollback"], "restore previous content (1234 bytes)");
  EXPECT_EQ(slurp(existing), "short");

  auto r3 = write(existing, "+more", true);
  EXPECT_TRUE(r3["rollback"].is_null());
  EXPECT_EQ(slurp(existing), "short+more");
  EXPECT_EQ(last_action().verb, "append");

  const std::string appended_new = dir.str("fresh-append.txt");
  auto r4 = write(appended_new, "x", true);
  EXPECT_EQ(r4["rollback"], "rm \"" + appended_new + "\"");
  auto row = last_action();
  EXPECT_EQ(row.verb, "append");
  EXPECT_EQ(row.rollback, "rm \"" + appended_new + "\"");
  EXPECT_FALSE(row.command);
}

TEST_F(FileOpsTest, ReplacingKeepsModeAndLinkAndLeavesNoTemporaryFile) {
  const std::string target = dir.str("real.sh");
  put(target, "old");
  ::chmod(target.c_str(), 0750);
  fs::create_symlink(target, dir.str("alias.sh"));
  EXPECT_EQ(write(dir.str("alias.sh"), "new")["ok"], true);
  EXPECT_TRUE(fs::is_symlink(dir.str("alias.sh")));
  EXPECT_EQ(slurp(target), "new");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  for (auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find(".velmo-"), std::string::npos) << e.path();
}

// Holds the size a file of this process may reach at `bytes` while it lives: a write past it fails
// with "File too large" instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A write that fails part way leaves the old content whole, whether it went through a temporary
// file or, in a folder this user may not write, into the file itself.
TEST_F(FileOpsTest, FailedReplaceLeavesOldContentWhole) {
  if (testing::ran_unprivileged()) return;
  const std::string open_file = dir.str("open/f.txt"), locked_file = dir.str("locked/f.txt");
  put(open_file, "old content");
  put(locked_file, "old content");
  ::chmod(dir.str("locked").c_str(), 0555);
  for (const auto& p : {open_file, locked_file}) {
    OJson r;
    {
      FileSizeLimit limit(1 << 20);
      r = write(p, std::string(2 << 20, 'n'));
    }
    EXPECT_EQ(r["ok"], false) << p;
    EXPECT_EQ(r["error"], "File too large") << p;
    EXPECT_EQ(slurp(p), "old content") << p;
    for (auto& e : fs::directory_iterator(fs::path(p).parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".velmo-"), std::string::npos) << e.path();
  }
  ::chmod(dir.str("locked").c_str(), 0755);
}

// A write replaces the content of the file it names and leaves the file what it was: a file with
// two names shows the new content under both, a name with no room for a temporary suffix is
// written all the same, and a file of another user keeps its owner.
TEST_F(FileOpsTest, ReplacingKeepsTheFileItself) {
  const std::string first = dir.str("first.txt"), second = dir.str("second.txt");
  put(first, "old");
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  auto r = write(first, "new content");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["rollback"], "restore previous content (3 bytes)");
  EXPECT_EQ(slurp(first), "new content");
  EXPECT_EQ(slurp(second), "new content");
  struct stat a, b;
  ASSERT_EQ(::stat(first.c_str(), &a), 0);
  ASSERT_EQ(::stat(second.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  // Shorter content than before: nothing of the old is left at the end.
  EXPECT_EQ(write(second, "x")["ok"], true);
  EXPECT_EQ(slurp(first), "x");

  const std::string long_name = dir.str(std::string(250, 'n'));
  put(long_name, "old");
  r = write(long_name, "new");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["rollback"], "restore previous content (3 bytes)");
  EXPECT_EQ(slurp(long_name), "new");

  if (::geteuid() == 0) {
    const std::string theirs = dir.str("theirs.txt");
    put(theirs, "old");
    ASSERT_EQ(::chown(theirs.c_str(), testing::kUnprivilegedId, testing::kUnprivilegedId), 0);
    ::chmod(theirs.c_str(), 0640);
    EXPECT_EQ(write(theirs, "new")["ok"], true);
    EXPECT_EQ(slurp(theirs), "new");
    struct stat st;
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testing::kUnprivilegedId);
    EXPECT_EQ(st.st_gid, testing::kUnprivilegedId);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  for (auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find(".velmo-"), std::string::npos) << e.path();
}

// A folder this user may not write holds no temporary file: the file is written in place, as
// appending to it is.
TEST_F(FileOpsTest, AFileInAFolderThatCannotBeWrittenIsWrittenInPlace) {
  if (testing::ran_unprivileged()) return;
  const std::string locked = dir.str("locked");
  put(locked + "/f.txt", "old content");
  ::chmod(locked.c_str(), 0555);
  auto appended = write(locked + "/f.txt", "+", true);
  auto r = write(locked + "/f.txt", "new");
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(appended["ok"], true) << appended.dump();
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["rollback"], "restore previous content (12 bytes)");
  EXPECT_EQ(slurp(locked + "/f.txt"), "new");
}

TEST_F(FileOpsTest, WriteIntoAFolderFails) {
  fs::create_directories(dir.str("folder"));
  auto r = write(dir.str("folder"), "x");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["rollback"].is_null());
  auto row = last_action();
  EXPECT_FALSE(row.exit_code);
  EXPECT_EQ(row.error, r["error"].get<std::string>());
}

TEST_F(FileOpsTest, RefusedTokenLeavesTheFileSystemAlone) {
  const std::string p = dir.str("x.txt");
  put(p, "keep");
  EXPECT_EQ(call_error("orvu_file_delete", {{"a", {{"path", p}, {"token", "nope"}}}}),
            "missing or malformed approval token");
  EXPECT_EQ(call_error("orvu_file_write", {{"a", {{"path", p}, {"content", "x"}, {"token", "scope:file_ops"}}}}),
            "scope for 'file_ops' not granted or expired");
  EXPECT_EQ(slurp(p), "keep");
  EXPECT_EQ(action_rows(), 0);
}

TEST_F(FileOpsTest, RecordsMayBeArrays) {
  const std::string p = dir.str("arr.txt");
  auto r = call("orvu_file_write", {{"a", {p, "content", nullptr, "approve:"}}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(slurp(p), "content");
}

}  // namespace
}  // namespace velmo
