#pragma once
#include "command/command_table.hpp"

namespace velmo::world_model {

// The world_ commands.
void register_world_commands(command::CommandTable& t);

}  // namespace velmo::world_model
