#pragma once
#include "app/command_table.hpp"

namespace velmo {

// The perception_, orvu_ kill-switch, ambient_ and world_ commands.
void register_perception_commands(CommandTable& t);

}  // namespace velmo
