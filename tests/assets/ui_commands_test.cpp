// The interface's command console keeps its own list of the back end's commands; it must name
// exactly the back end's commands with their modes.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "app/command_names.hpp"
#include "assets/packed_fixture.hpp"

namespace velmo {
namespace {

TEST(UiCommandList, MatchesTheBackEndsCommands) {
  const std::string src = testing::read_file(testing::repo_root() / "ui" / "src" / "main" / "commands.ts");
  ASSERT_FALSE(src.empty());
  // Rows look like ['name', SYNC, [ or ['name', ASYNC, [. Scanned by hand: GCC 12's std::regex
  // trips -Wmaybe-uninitialized in optimised sanitizer builds.
  std::vector<std::string> names;
  std::set<std::string> async;
  const std::string_view text(src);
  for (size_t at = text.find("['"); at != std::string_view::npos; at = text.find("['", at + 1)) {
    size_t end = at + 2;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_')) ++end;
    if (end == at + 2) continue;
    const std::string_view rest = text.substr(end);
    bool is_async = rest.substr(0, 11) == "', ASYNC, [";
    if (!is_async && rest.substr(0, 10) != "', SYNC, [") continue;
    const std::string name(text.substr(at + 2, end - at - 2));
    names.push_back(name);
    if (is_async) async.insert(name);
  }
  const std::vector<std::string> want(testing::kAllCommandNames.begin(), testing::kAllCommandNames.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(async, std::set<std::string>(testing::kAsyncCommandNames.begin(), testing::kAsyncCommandNames.end()));
}

}  // namespace
}  // namespace velmo
