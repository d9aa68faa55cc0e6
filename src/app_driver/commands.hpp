#pragma once
#include "command/command_table.hpp"

namespace velmo::app_driver {

// UI automation through accessibility and key synthesis.
void register_app_driver_commands(command::CommandTable& table);

}  // namespace velmo::app_driver
