// File moves, deletions and writes with their rollback texts and rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "actions_fixture.hpp"
#include "support/unprivileged.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::ActionsTest;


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
  // Writes, in both modes, to each of `paths` (none a plain file) are refused with the text naming
  // the path, and each node is left as it was.
  void expect_left_alone(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      struct stat before;
      ASSERT_EQ(::lstat(p.c_str(), &before), 0) << p;
      for (bool append : {false, true}) {
        SCOPED_TRACE(p + (append ? " (append)" : " (write)"));
        OJson r = call("orvu_file_write", {{"a", {{"path", p}, {"content", "hello"}, {"append", append}, {"token", "approve:"}}}});
        EXPECT_EQ(r["ok"], false) << r.dump();
        EXPECT_EQ(r["error"], "not a regular file: " + p);
        EXPECT_TRUE(r["rollback"].is_null());
        struct stat after;
        ASSERT_EQ(::lstat(p.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_size, before.st_size);
      }
    }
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

// A named pipe (with no reader: the write must not wait for one; with a reader: it must get
// nothing), a socket and links to them are not files to write.
TEST_F(FileOpsTest, WriteLeavesPipesAndSocketsAlone) {
  const std::string pipe = dir.str("pipe"), sock = dir.str("sock"), to_pipe = dir.str("to-pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  fs::create_symlink(pipe, to_pipe);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  expect_left_alone({pipe, to_pipe, sock});
  int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  expect_left_alone({pipe, to_pipe});
  char buf[16];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // no writer came, nothing was written
  ::close(reader);
  ::close(s);
  auto row = last_action();
  EXPECT_EQ(row.error, "not a regular file: " + to_pipe);
  EXPECT_FALSE(row.exit_code);
}

// A device node, and a link to one, stays a device node for root too. The nodes are made on a
// tmpfs mounted in a mount namespace of the test's own.
TEST_F(FileOpsTest, WriteLeavesDeviceNodesAloneForRootToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  if (testing::ran_in_private_mounts()) return;
  const std::string dev = dir.str("dev");
  fs::create_directories(dev);
  ASSERT_EQ(::mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  const std::string null = dev + "/null", zero = dev + "/zero", link = dev + "/to-null";
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  fs::create_symlink(null, link);
  expect_left_alone({null, zero, link});
  EXPECT_TRUE(fs::is_character_file(null));
  EXPECT_TRUE(fs::is_symlink(link));
  ::umount2(dev.c_str(), MNT_DETACH);
}

namespace {

// An access ACL in the system's stored form: owner rw, user 65534 r, group r, mask r, others r.
std::string acl_value() {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, 0xffffffff}, {0x02, 4, testing::kUnprivilegedId}, {0x04, 4, 0xffffffff},
                           {0x10, 4, 0xffffffff}, {0x20, 4, 0xffffffff}};
  std::string v;
  const uint32_t version = 2;
  v.append(reinterpret_cast<const char*>(&version), sizeof version);
  for (const auto& e : entries) {
    v.append(reinterpret_cast<const char*>(&e.tag), 2);
    v.append(reinterpret_cast<const char*>(&e.perm), 2);
    v.append(reinterpret_cast<const char*>(&e.id), 4);
  }
  return v;
}

std::map<std::string, std::string> xattrs_of(const std::string& p) {
  std::map<std::string, std::string> out;
  char names[4096];
  ssize_t n = ::listxattr(p.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n;) {
    std::string name(names + at);
    char value[4096];
    ssize_t len = ::getxattr(p.c_str(), name.c_str(), value, sizeof value);
    out[name] = len < 0 ? "?" : std::string(value, static_cast<size_t>(len));
    at += static_cast<ssize_t>(name.size()) + 1;
  }
  return out;
}

}  // namespace

// A replaced file keeps its extended attributes and its ACL; a file in a folder with a default ACL
// does not gain one it did not have.
TEST_F(FileOpsTest, ReplacingKeepsExtendedAttributesAndAcl) {
  const std::string tagged = dir.str("tagged.txt");
  put(tagged, "old");
  if (::setxattr(tagged.c_str(), "user.origin", "kept", 4, 0) != 0)
    GTEST_SKIP() << "the test folder's file system keeps no user attributes: " << std::strerror(errno);
  const std::string acl = acl_value();
  ASSERT_EQ(::setxattr(tagged.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << std::strerror(errno);
  ASSERT_EQ(::setxattr(tagged.c_str(), "user.empty", "", 0, 0), 0);
  const auto before = xattrs_of(tagged);
  ASSERT_EQ(before.size(), 3u);

  const std::string shared = dir.str("shared");
  fs::create_directories(shared);
  const std::string plain = shared + "/plain.txt";
  put(plain, "old");
  ::chmod(plain.c_str(), 0640);
  ASSERT_EQ(::setxattr(shared.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);

  for (const auto& p : {tagged, plain}) {
    auto r = write(p, "new content");
    EXPECT_EQ(r["ok"], true) << p << " " << r.dump();
    EXPECT_EQ(slurp(p), "new content");
  }
  EXPECT_EQ(xattrs_of(tagged), before);
  EXPECT_TRUE(xattrs_of(plain).empty());
  struct stat st;
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& folder : {dir.path, fs::path(shared)})
    for (auto& e : fs::directory_iterator(folder))
      EXPECT_EQ(e.path().filename().string().find(".velmo-"), std::string::npos) << e.path();
}

// A write is allowed where the system's own open for writing is: root may write a read-only file
// (and it stays read-only); another user's read-only file of their own is refused as the system
// refuses it, in both modes, and keeps its content.
TEST_F(FileOpsTest, AReadOnlyFileIsWrittenOnlyWhereTheSystemWouldWriteIt) {
  if (::geteuid() == 0) {
    const std::string p = dir.str("root-readonly.txt");
    put(p, "old");
    ::chmod(p.c_str(), 0444);
    EXPECT_EQ(write(p, "new")["ok"], true);
    EXPECT_EQ(slurp(p), "new");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
  }
  if (testing::ran_unprivileged()) return;
  const std::string p = dir.str("readonly.txt");
  put(p, "old");
  ::chmod(p.c_str(), 0444);
  for (bool append : {false, true}) {
    auto r = write(p, "new", append);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"], "Permission denied");
    EXPECT_EQ(slurp(p), "old");
    EXPECT_EQ(last_action().error, "Permission denied");
  }
  for (auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find(".velmo-"), std::string::npos) << e.path();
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
