#pragma once
#include "command/command_table.hpp"

namespace velmo {

// The world_ commands.
void register_world_commands(CommandTable& t);

}  // namespace velmo
