// Granting a workspace folder: refusals, the canonical answer, and the deny entries of the
// capability table winning over a granted home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/capabilities.hpp"
#include "project/scope.hpp"
#include "support/command_test.hpp"
#include "support/temp_dir.hpp"

namespace velmo::testing {
namespace {

class ScopeTest : public CommandTest {
 protected:
  void SetUp() override { project::register_scope_commands(table); }
  TempDir tmp{"velmo-scope"};
};

TEST_F(ScopeTest, RefusesSystemRootsFilesAndMissingPaths) {
  std::filesystem::create_symlink("/usr", tmp.str("usr_link"));
  for (auto p : {std::string("/"), std::string("/usr/"), tmp.str("usr_link"), std::string("/usr/bin/../../etc")}) {
    auto err = call_error("allow_workspace_scope", {{"path", p}});
    EXPECT_EQ(err.rfind("refusing to scope to system root: /", 0), 0u) << p << ": " << err;
  }
  std::ofstream(tmp.str("f")) << "x";
  EXPECT_EQ(call_error("allow_workspace_scope", {{"path", tmp.str("f")}}), "not a directory: " + tmp.str("f"));
  EXPECT_EQ(call_error("allow_workspace_scope", {{"path", tmp.str("nope")}}),
            "canonicalize(" + tmp.str("nope") + "): No such file or directory");
  EXPECT_EQ(call_error("allow_workspace_scope", {{"path", std::string("/tmp\0", 5)}}), "path contains a NUL character");
  EXPECT_TRUE(app.fs_dirs.empty());
}

TEST_F(ScopeTest, GrantsTheCanonicalFolder) {
  std::filesystem::create_directories(tmp.str("a/b"));
  auto answer = call("allow_workspace_scope", {{"path", tmp.str("a/b/../b/")}});
  const auto canonical = std::filesystem::canonical(tmp.str("a/b")).string();
  EXPECT_EQ(answer, canonical);
  ASSERT_EQ(app.fs_dirs.size(), 1u);
  EXPECT_EQ(app.fs_dirs[0], canonical);
  if (std::filesystem::is_directory("/usr/local")) {
    EXPECT_EQ(call("allow_workspace_scope", {{"path", "/usr/local"}}), "/usr/local");
  }
}

TEST(WorkspaceFsScope, DenyEntriesWinOverAGrantedHomeFolder) {
  TempDir home{"velmo-home"};
  std::filesystem::create_directories(home.str(".ssh"));
  std::ofstream(home.str(".ssh/id_ed25519")) << "secret";
  std::filesystem::create_directories(home.str("proj"));
  std::ofstream(home.str("proj/a.txt")) << "a";
  config::PathVars vars;
  vars.home = home.str();
  // The program's own capability table.
  config::FsScope scope(config::build_capability_table().global_scopes.at("fs"), vars);
  scope.allow_directory(project::checked_workspace_folder(home.str()));
  scope.allow_directory(project::checked_workspace_folder(home.str(".ssh")));
  EXPECT_TRUE(scope.check(home.str("proj/a.txt")));
  EXPECT_FALSE(scope.check(home.str(".ssh/id_ed25519")));
}

}  // namespace
}  // namespace velmo::testing
