#pragma once
#include "command/command_table.hpp"

namespace velmo::ambient {

// The ambient_ commands.
void register_ambient_commands(command::CommandTable& t);

}  // namespace velmo::ambient
