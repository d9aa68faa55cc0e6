// File writes through the real program in headless mode, on real folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/clock.hpp"
#include "support/headless_agent.hpp"
#include "support/temp_dir.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessAgent;

// A write that fails takes back every folder it made on the way, approved once or under a granted
// folder; the folders that were there stay.
TEST(FileWriteHeadless, AFailedWriteLeavesNoFolderItMade) {
  HeadlessAgent agent;
  ASSERT_TRUE(agent.call("perception_recent_actions").contains("ok")) << "perception store not opened at start";
  testing::TempDir dir;
  fs::create_directories(dir.str("box"));
  fs::create_directories(dir.str("granted"));
  ASSERT_TRUE(agent.ok("perception_grant_scope", {{"grant", {{"category", "file_ops"},
                                                             {"allow_until", core::now_ms() + 3600000},
                                                             {"allow_paths", dir.str("granted")}}}})
                  .is_null());
  // A name longer than a folder entry can hold fails only once the folders before it are made.
  const std::string too_long(300, 'n');
  const struct {
    std::string path;
    const char* token;
  } cases[] = {
      {dir.str("box/newfile/"), "approve:once"},
      {dir.str("crate/inner/newfile/"), "approve:once"},
      {dir.str("box/new/") + too_long, "approve:once"},
      {dir.str("granted/new/inner/") + too_long, "scope:file_ops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = agent.ok("orvu_file_write", {{"a", {{"path", c.path}, {"content", "x"}, {"token", c.token}}}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_FALSE(r["error"].get<std::string>().empty()) << r.dump();
  }
  EXPECT_TRUE(fs::is_directory(dir.str("box")));
  EXPECT_TRUE(fs::is_empty(dir.str("box")));
  EXPECT_FALSE(fs::exists(dir.str("crate")));
  EXPECT_TRUE(fs::is_directory(dir.str("granted")));
  EXPECT_TRUE(fs::is_empty(dir.str("granted")));

  // The same name without the slash is a file, and is written.
  const auto r = agent.ok("orvu_file_write", {{"a", {{"path", dir.str("box/newfile")}, {"content", "x"}, {"token", "approve:once"}}}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(fs::is_regular_file(dir.str("box/newfile")));
  EXPECT_EQ(agent.finish(), 0);
}

}  // namespace
}  // namespace velmo
