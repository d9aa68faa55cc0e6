#pragma once
#include "command/command_table.hpp"

namespace velmo {

// The 36 `memory_` commands of the conversation memory store.
void register_memory_commands(CommandTable& t);

}  // namespace velmo
