#pragma once
// Widening the pages' file-system scope to a project folder the user picked.
#include <optional>
#include <string>

#include "command/command_table.hpp"

namespace velmo::project {

// The folder's canonical path when it may be granted; throws CommandError with the refusal.
std::string checked_workspace_folder(const std::string& path);

void register_scope_commands(command::CommandTable& t);

}  // namespace velmo::project
