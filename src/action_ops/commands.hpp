#pragma once
#include "app/command_table.hpp"

namespace velmo {

// The gated OS actions, UI automation, key synthesis, app bridge, planner context and feedback
// commands.
void register_actions_commands(CommandTable& table);

}  // namespace velmo
