// File actions whose steps fail where a real file system rarely fails (a sync, a close, a rename
// across devices, a partial write): each answers the error, and what it found is left whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "actions_fixture.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;


ino_t inode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Fails the `nth` call of `step` (1 for the first) with `err`; every other step runs for real.
std::function<int(std::string_view)> fail_once(std::string step, int err, int nth = 1) {
  return [step = std::move(step), err, nth, seen = 0](std::string_view s) mutable {
    return s == step && ++seen == nth ? err : 0;
  };
}

class FileFailures : public testing::ActionsTest {
 protected:
  testing::FakeFiles& files() { return *fakes->files; }
  void put(const std::string& p, const std::string& content) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  OJson write(const std::string& p, const std::string& content, const std::string& token = "approve:") {
    return call("orvu_file_write", {{"a", {{"path", p}, {"content", content}, {"token", token}}}});
  }
  OJson move(const std::string& from, const std::string& to, const std::string& token = "approve:") {
    return call("orvu_file_move", {{"a", {{"from", from}, {"to", to}, {"token", token}}}});
  }
  // The answer and the journal row of a failed action both carry `err`'s text, and no rollback.
  void expect_failed_with(const OJson& r, int err) {
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"], std::strerror(err)) << r.dump();
    EXPECT_TRUE(r["rollback"].is_null()) << r.dump();
    auto row = last_action();
    EXPECT_EQ(row.error, std::strerror(err));
    EXPECT_FALSE(row.rollback);
    EXPECT_FALSE(row.exit_code);
  }
  void expect_no_temporary_in(const std::string& folder) {
    for (auto& e : fs::directory_iterator(folder))
      EXPECT_EQ(e.path().filename().string().find(".velmo-"), std::string::npos) << e.path();
  }
};

// A replacement written beside the file and renamed over it: whichever step fails, the file keeps
// its old content and stays the same file, and the half-made replacement is removed.
TEST_F(FileFailures, AFailedStepOfAReplacementLeavesTheOldFileWhole) {
  const struct {
    const char* step;
    int err;
  } cases[] = {{"write", ENOSPC}, {"set_mode", EPERM}, {"sync", EIO}, {"close", EDQUOT}, {"rename", EXDEV}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string p = dir.str(std::string("replace-") + c.step + "/f.txt");
    put(p, "old content");
    const ino_t before = inode(p);
    files().fail = fail_once(c.step, c.err);
    expect_failed_with(write(p, "new"), c.err);
    files().fail = nullptr;
    EXPECT_EQ(slurp(p), "old content");
    EXPECT_EQ(inode(p), before);
    expect_no_temporary_in(fs::path(p).parent_path());
  }
}

// A file with a second name is written where it is. A write that fails part way (a short write, a
// failed cut to length, a failed sync) puts back the old content, read before anything was
// written, under both names, for new content shorter and longer than the old.
TEST_F(FileFailures, AFailedWriteInPlacePutsTheOldContentBack) {
  const std::string old = "the old content, longer than the short one";
  const struct {
    const char* step;
    int err;
    size_t partial;
  } cases[] = {{"write", ENOSPC, 3}, {"truncate", EIO, 0}, {"sync", EIO, 0}};
  int n = 0;
  for (const auto& c : cases) {
    for (const std::string content : {"NEW", "NEW CONTENT, LONGER THAN THE OLD CONTENT EVER WAS"}) {
      SCOPED_TRACE(std::string(c.step) + " writing " + content);
      const std::string p = dir.str("in-place-" + std::to_string(++n) + "/f.txt");
      const std::string twin = dir.str("in-place-" + std::to_string(n) + "/twin.txt");
      put(p, old);
      ASSERT_EQ(::link(p.c_str(), twin.c_str()), 0);
      files().steps.clear();
      files().partial_write = c.partial;
      files().fail = fail_once(c.step, c.err);
      expect_failed_with(write(p, content), c.err);
      files().fail = nullptr;
      files().partial_write = 0;
      EXPECT_EQ(slurp(p), old);
      EXPECT_EQ(slurp(twin), old);
      expect_no_temporary_in(fs::path(p).parent_path());
      // The old content was saved before the first write.
      const auto& steps = files().steps;
      const auto read = std::find(steps.begin(), steps.end(), "read_all");
      const auto first_write = std::find(steps.begin(), steps.end(), "write");
      EXPECT_LT(read, first_write);
    }
  }
}

// A new file whose write or close fails is not left half written under its name.
TEST_F(FileFailures, ANewFileWhoseWriteFailsIsNotLeftBehind) {
  const struct {
    const char* step;
    int err;
    size_t partial;
  } cases[] = {{"write", ENOSPC, 3}, {"close", EDQUOT, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string p = dir.str(std::string("new-") + c.step + "/f.txt");
    fs::create_directories(fs::path(p).parent_path());
    files().partial_write = c.partial;
    files().fail = fail_once(c.step, c.err);
    expect_failed_with(write(p, "new content"), c.err);
    files().fail = nullptr;
    files().partial_write = 0;
    EXPECT_FALSE(fs::exists(p));
  }
}

// Where the replacement cannot be given the file's owner or attributes, the file is written in
// place instead: the write succeeds, and it is still the same file.
TEST_F(FileFailures, AReplacementThatCannotTakeOnTheFileIsWrittenInPlace) {
  const std::string p = dir.str("keep/f.txt");
  put(p, "old content");
  const ino_t before = inode(p);
  files().fail = fail_once("take_on", EOPNOTSUPP);
  OJson r = write(p, "new");
  files().fail = nullptr;
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["rollback"], "restore previous content (11 bytes)");
  EXPECT_EQ(slurp(p), "new");
  EXPECT_EQ(inode(p), before);
  expect_no_temporary_in(dir.str("keep"));
}

// A rename that fails (across file systems) answers its error, with or without a grant: the source
// stays, and the folders made for the destination are taken back.
TEST_F(FileFailures, AMoveWhoseRenameFailsAnswersItAndTakesBackItsFolders) {
  put(dir.str("plain/x.txt"), "x");
  put(dir.str("granted/x.txt"), "x");
  grant("file_ops", dir.str("granted"));
  for (const std::string root : {"plain", "granted"}) {
    SCOPED_TRACE(root);
    const std::string from = dir.str(root + "/x.txt"), to = dir.str(root + "/new/deeper/x.txt");
    files().fail = fail_once("rename", EXDEV);
    expect_failed_with(move(from, to, root == "granted" ? "scope:file_ops" : "approve:"), EXDEV);
    files().fail = nullptr;
    EXPECT_EQ(slurp(from), "x");
    EXPECT_FALSE(fs::exists(dir.str(root + "/new")));
  }
}

// The file actions reach the file system only through the bundle's Files: with every step
// failing, nothing on disk changes, and each action answers a failure.
TEST_F(FileFailures, NothingReachesTheDiskPastTheFilesAdapter) {
  const std::string p = dir.str("still/f.txt");
  put(p, "old content");
  files().fail = [](std::string_view) { return EIO; };
  EXPECT_EQ(write(p, "new")["ok"], false);
  EXPECT_EQ(write(dir.str("still/sub/new.txt"), "new")["ok"], false);
  EXPECT_EQ(move(p, dir.str("still/moved/f.txt"))["ok"], false);
  EXPECT_EQ(call("orvu_file_delete", {{"a", {{"path", p}, {"token", "approve:"}}}})["ok"], false);
  files().fail = nullptr;
  EXPECT_EQ(slurp(p), "old content");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.str("still"))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f.txt"});
}

}  // namespace
}  // namespace velmo
