#pragma once
#include "command/command_table.hpp"
#include "memory/query.hpp"

namespace velmo::memory_cmd {

// The 36 `memory_` commands of the conversation memory store.
void register_memory_commands(command::CommandTable& t);

}  // namespace velmo::memory_cmd
