#pragma once
// The interface's list of the back end's commands (ui/src/screens/console/command-list.ts),
// written from the command table so that the two cannot drift apart.
#include <string>

#include "command/command_table.hpp"

namespace velmo::app {

// Where the list lives, relative to the source root.
inline constexpr const char* kCommandListPath = "ui/src/screens/console/command-list.ts";

// The TypeScript module text: every command's name and whether it is asynchronous, in
// registration order.
std::string command_list_ts(const command::CommandTable& table);

}  // namespace velmo::app
