#pragma once
#include "command/command_table.hpp"

namespace velmo::app_bridge {

// The snapshot of the frontmost application.
void register_app_bridge_commands(command::CommandTable& table);

}  // namespace velmo::app_bridge
