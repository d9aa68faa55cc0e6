#pragma once
#include "command/command_table.hpp"

namespace velmo::action_ops {

// The UI rate limit and the gated OS actions (apps, command lines, files, processes, services).
void register_actions_commands(command::CommandTable& table);

}  // namespace velmo::action_ops
