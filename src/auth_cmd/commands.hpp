#pragma once
#include "command/command_table.hpp"

namespace velmo::auth_cmd {

// The account commands (sign-in, session, binding) and the interface's own secrets.
void register_auth_commands(command::CommandTable& t);

}  // namespace velmo::auth_cmd
