// File actions under a scope grant on one folder never change anything outside it, whatever links
// (symbolic or hard) lie inside the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "actions_fixture.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

constexpr const char* kScopeRefused = "scope for 'file_ops' not granted or expired";


// Everything under `root` as the system has it: each entry's kind, and a file's content or a
// link's text.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode))
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = "folder";
    else
      out[rel] = "file " + slurp(it->path()) + " links " + std::to_string(st.st_nlink);
  }
  return out;
}

// Public: the table's steps reach them through a reference.
class ScopeGrant : public testing::ActionsTest {
 public:
  // A granted folder A and a folder O beside it, with links from A into O of every kind.
  void make_folders() {
    a = dir.str("A");
    o = dir.str("O");
    fs::create_directories(a + "/sw");
    fs::create_directories(o + "/sub");
    put(o + "/victim.txt", "victim");
    put(o + "/sub/x.txt", "x");
    put(o + "/y.txt", "y");
    put(o + "/twin.txt", "twin");
    put(a + "/mine.txt", "mine");
    fs::create_directory_symlink(o, a + "/lnkdir");
    fs::create_directory_symlink("../O", a + "/rellnk");
    fs::create_symlink(o + "/victim.txt", a + "/lnkfile");
    fs::create_symlink("../O/victim.txt", a + "/rellnkfile");
    fs::create_symlink(o + "/ghost.txt", a + "/dangling");
    ASSERT_EQ(::link((o + "/twin.txt").c_str(), (a + "/hard.txt").c_str()), 0);
    grant("file_ops", a);
  }
  void put(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

  Json write_args(const std::string& p, bool append) {
    return {{"path", p}, {"content", "HACKED"}, {"append", append}, {"token", "scope:file_ops"}};
  }
  std::string write(const std::string& p, bool append = false) {
    return call_error("orvu_file_write", {{"a", write_args(p, append)}});
  }
  OJson write_answer(const std::string& p) { return call("orvu_file_write", {{"a", write_args(p, false)}}); }
  std::string move(const std::string& from, const std::string& to) {
    return call_error("orvu_file_move", {{"a", {{"from", from}, {"to", to}, {"token", "scope:file_ops"}}}});
  }
  std::string del(const std::string& p) {
    return call_error("orvu_file_delete", {{"a", {{"path", p}, {"token", "scope:file_ops"}}}});
  }

  std::string a, o;
};

// A write, append, move (either end) or delete under a grant on A reaches O through no link: each
// is refused with the scope text, changes nothing in O (nor in A), and its journal row says it was
// refused and names the path it was given.
TEST_F(ScopeGrant, NoLinkShapeLeavesTheGrantedFolder) {
  struct Case {
    const char* name;
    std::function<void(ScopeGrant&)> before;  // optional
    std::function<std::string(ScopeGrant&)> act;
    std::string target;  // the journal row's target, under A
  };
  const std::vector<Case> cases = {
      {"write through a link to a folder", {}, [](ScopeGrant& t) { return t.write(t.a + "/lnkdir/new.txt"); },
       "/lnkdir/new.txt"},
      {"write making folders through a link", {},
       [](ScopeGrant& t) { return t.write(t.a + "/lnkdir/deep/new.txt"); }, "/lnkdir/deep/new.txt"},
      {"write through a relative link", {}, [](ScopeGrant& t) { return t.write(t.a + "/rellnk/new.txt"); },
       "/rellnk/new.txt"},
      {"write a link to a file", {}, [](ScopeGrant& t) { return t.write(t.a + "/lnkfile"); }, "/lnkfile"},
      {"append to a link to a file", {}, [](ScopeGrant& t) { return t.write(t.a + "/lnkfile", true); },
       "/lnkfile"},
      {"write a relative link to a file", {}, [](ScopeGrant& t) { return t.write(t.a + "/rellnkfile"); },
       "/rellnkfile"},
      {"append to a dangling link", {}, [](ScopeGrant& t) { return t.write(t.a + "/dangling", true); },
       "/dangling"},
      {"write a file with a second name outside", {}, [](ScopeGrant& t) { return t.write(t.a + "/hard.txt"); },
       "/hard.txt"},
      {"append to a file with a second name outside", {},
       [](ScopeGrant& t) { return t.write(t.a + "/hard.txt", true); }, "/hard.txt"},
      {"move into a linked folder", {},
       [](ScopeGrant& t) { return t.move(t.a + "/mine.txt", t.a + "/lnkdir/mine.txt"); }, "/mine.txt"},
      {"move making folders through a relative link", {},
       [](ScopeGrant& t) { return t.move(t.a + "/mine.txt", t.a + "/rellnk/deeper/mine.txt"); }, "/mine.txt"},
      {"move out of a linked folder", {},
       [](ScopeGrant& t) { return t.move(t.a + "/lnkdir/y.txt", t.a + "/y.txt"); }, "/lnkdir/y.txt"},
      {"delete in a linked folder", {}, [](ScopeGrant& t) { return t.del(t.a + "/lnkdir/y.txt"); },
       "/lnkdir/y.txt"},
      {"delete a tree in a linked folder", {}, [](ScopeGrant& t) { return t.del(t.a + "/lnkdir/sub"); },
       "/lnkdir/sub"},
      {"folder swapped for a link between two writes",
       [](ScopeGrant& t) {
         auto first = t.write_answer(t.a + "/sw/f.txt");
         ASSERT_EQ(first["ok"], true) << first.dump();
         fs::rename(t.a + "/sw", t.a + "/sw-old");
         fs::create_directory_symlink(t.o, t.a + "/sw");
       },
       [](ScopeGrant& t) { return t.write(t.a + "/sw/f.txt"); }, "/sw/f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.str("A"));
    fs::remove_all(dir.str("O"));
    make_folders();
    if (c.before) c.before(*this);
    const auto outside = snapshot(o), inside = snapshot(a);
    const int64_t rows = action_rows();
    EXPECT_EQ(c.act(*this), kScopeRefused);
    EXPECT_EQ(snapshot(o), outside);
    EXPECT_EQ(snapshot(a), inside);
    ASSERT_EQ(action_rows(), rows + 1);
    auto row = last_action();
    EXPECT_FALSE(row.approved);
    EXPECT_EQ(row.target, a + c.target);
    EXPECT_EQ(row.error, kScopeRefused);
    EXPECT_FALSE(row.exit_code);
    EXPECT_FALSE(row.rollback);
  }
}

// The grant is read as text first: a ".." that leaves the folder is refused by the gate itself,
// with no row.
TEST_F(ScopeGrant, APathThatLeavesTheFolderByItsTextIsRefusedByTheGate) {
  make_folders();
  const auto outside = snapshot(o);
  EXPECT_EQ(write(a + "/../O/victim.txt"), kScopeRefused);
  EXPECT_EQ(move(a + "/mine.txt", a + "/../O/mine.txt"), kScopeRefused);
  EXPECT_EQ(del(a + "/../O/y.txt"), kScopeRefused);
  EXPECT_EQ(write(dir.str("A2/f.txt")), kScopeRefused);
  EXPECT_EQ(snapshot(o), outside);
  EXPECT_EQ(action_rows(), 0);
}

// Links that stay inside the folder are followed as before, the links themselves may be moved and
// deleted, and plain files are written, moved and deleted, all journalled under the grant.
TEST_F(ScopeGrant, WhatStaysInsideTheFolderStillWorks) {
  make_folders();
  fs::create_directories(a + "/real/inner");
  put(a + "/real/inner/f.txt", "f");
  fs::create_directory_symlink("real", a + "/inlink");
  put(a + "/real.txt", "old");
  fs::create_symlink("real.txt", a + "/alias.txt");
  fs::create_symlink("../real.txt", a + "/real/up.txt");
  const auto outside = snapshot(o);
  auto ok = [&](const char* name, const std::string& command, const Json& args) {
    auto r = call(command, {{"a", args}});
    EXPECT_EQ(r["ok"], true) << name << " " << r.dump();
    auto row = last_action();
    EXPECT_TRUE(row.approved) << name;
    EXPECT_EQ(row.scope_grant, "file_ops") << name;
  };
  const std::string scope = "scope:file_ops";
  ok("write through a link inside", "orvu_file_write",
     {{"path", a + "/inlink/inner/g.txt"}, {"content", "g"}, {"token", scope}});
  EXPECT_EQ(slurp(a + "/real/inner/g.txt"), "g");
  ok("replace through a link inside", "orvu_file_write", {{"path", a + "/alias.txt"}, {"content", "new"}, {"token", scope}});
  EXPECT_EQ(slurp(a + "/real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(a + "/alias.txt"));
  ok("append through a link going up inside", "orvu_file_write",
     {{"path", a + "/real/up.txt"}, {"content", "+"}, {"append", true}, {"token", scope}});
  EXPECT_EQ(slurp(a + "/real.txt"), "new+");
  ok("write making folders", "orvu_file_write", {{"path", a + "/n1/n2/f.txt"}, {"content", "n"}, {"token", scope}});
  EXPECT_EQ(slurp(a + "/n1/n2/f.txt"), "n");
  ok("move making folders", "orvu_file_move", {{"from", a + "/mine.txt"}, {"to", a + "/m1/mine.txt"}, {"token", scope}});
  EXPECT_EQ(slurp(a + "/m1/mine.txt"), "mine");
  ok("move a link", "orvu_file_move", {{"from", a + "/lnkfile"}, {"to", a + "/moved-link"}, {"token", scope}});
  EXPECT_TRUE(fs::is_symlink(a + "/moved-link"));
  ok("delete a link to a folder outside", "orvu_file_delete", {{"path", a + "/lnkdir"}, {"token", scope}});
  EXPECT_FALSE(fs::exists(fs::symlink_status(a + "/lnkdir")));
  ok("delete a tree", "orvu_file_delete", {{"path", a + "/real"}, {"token", scope}});
  EXPECT_FALSE(fs::exists(a + "/real"));
  ok("delete a file with a second name outside", "orvu_file_delete", {{"path", a + "/hard.txt"}, {"token", scope}});
  EXPECT_EQ(slurp(o + "/twin.txt"), "twin");
  // Only the second name went with it.
  auto after = snapshot(o);
  EXPECT_EQ(after["twin.txt"], "file twin links 1");
  after["twin.txt"] = outside.at("twin.txt");
  EXPECT_EQ(after, outside);
}

// With two granted folders, one inside the other, a link is judged by the wider: it may lead out of
// the inner folder as long as it stays in the outer one.
TEST_F(ScopeGrant, ALinkIsJudgedByTheWidestGrantedFolderThatHoldsThePath) {
  make_folders();
  fs::create_directories(a + "/inner");
  put(a + "/t.txt", "t");
  fs::create_symlink("../t.txt", a + "/inner/up.txt");
  grant("file_ops", a + "/inner");
  EXPECT_EQ(write(a + "/inner/up.txt"), kScopeRefused);
  EXPECT_EQ(slurp(a + "/t.txt"), "t");
  grant("file_ops", a + "/inner;" + a);
  auto r = write_answer(a + "/inner/up.txt");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(slurp(a + "/t.txt"), "HACKED");
}

}  // namespace
}  // namespace velmo
