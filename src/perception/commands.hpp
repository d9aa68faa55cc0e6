#pragma once
#include "command/command_table.hpp"

namespace velmo::perception {

// The perception_ and orvu_ kill-switch commands.
void register_perception_commands(command::CommandTable& t);

}  // namespace velmo::perception
