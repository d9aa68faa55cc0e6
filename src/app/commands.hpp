#pragma once
#include "command/command_table.hpp"

namespace velmo::app {

// Fills the table with every command of every subsystem that is built.
void register_all_commands(command::CommandTable& table);

}  // namespace velmo::app
