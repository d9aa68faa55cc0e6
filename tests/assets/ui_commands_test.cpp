// The interface's command console keeps its own list of the back end's commands; it must name
// exactly the back end's commands with their modes.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/command_names.hpp"
#include "assets/packed_fixture.hpp"

namespace velmo {
namespace {

TEST(UiCommandList, MatchesTheBackEndsCommands) {
  const std::string src = testing::read_file(testing::repo_root() / "ui" / "src" / "main" / "commands.ts");
  ASSERT_FALSE(src.empty());
  const std::regex row(R"(\['([a-z_]+)', (SYNC|ASYNC), \[)");
  std::vector<std::string> names;
  std::set<std::string> async;
  for (std::sregex_iterator it(src.begin(), src.end(), row), end; it != end; ++it) {
    names.push_back((*it)[1].str());
    if ((*it)[2].str() == "ASYNC") async.insert((*it)[1].str());
  }
  const std::vector<std::string> want(testing::kAllCommandNames.begin(), testing::kAllCommandNames.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(async, std::set<std::string>(testing::kAsyncCommandNames.begin(), testing::kAsyncCommandNames.end()));
}

}  // namespace
}  // namespace velmo
