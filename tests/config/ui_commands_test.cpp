// The interface's command console takes the back end's commands from a generated list, checked in
// so that the interface builds without the back end; it must be what the command table writes.
#include <gtest/gtest.h>

#include "app/command_list.hpp"
#include "app/commands.hpp"
#include "config/packed_fixture.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

TEST(UiCommandList, CheckedInListIsTheCommandTables) {
  CommandTable table;
  app::register_all_commands(table);
  const std::string checked_in = testing::read_file(testing::repo_root() / app::kCommandListPath);
  ASSERT_FALSE(checked_in.empty());
  // On failure: build the target velmo_command_list (every build runs it) and commit the file.
  EXPECT_EQ(checked_in, app::command_list_ts(table));
}

TEST(UiCommandList, ListsEveryCommandWithItsMode) {
  CommandTable table;
  table.sync("first_sync", [](ArgReader&, CallContext&) -> OJson { return nullptr; });
  table.async("second_async", [](ArgReader&, CallContext&) -> OJson { return nullptr; });
  const std::string text = app::command_list_ts(table);
  EXPECT_NE(text.find("\n  ['first_sync', false],\n  ['second_async', true],\n];\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmo
