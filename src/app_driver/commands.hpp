#pragma once
#include "command/command_table.hpp"

namespace velmo {

// UI automation through accessibility and key synthesis.
void register_app_driver_commands(CommandTable& table);

}  // namespace velmo
