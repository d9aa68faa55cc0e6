#pragma once
#include "command/command_table.hpp"

namespace velmo {

// The planner context.
void register_planner_commands(CommandTable& table);

}  // namespace velmo
