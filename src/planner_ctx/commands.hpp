#pragma once
#include "command/command_table.hpp"

namespace velmo::planner_ctx {

// The planner context.
void register_planner_commands(command::CommandTable& table);

}  // namespace velmo::planner_ctx
