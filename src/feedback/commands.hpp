#pragma once
#include "command/command_table.hpp"

namespace velmo::feedback {

// What the action journal teaches: learned preferences and pattern suggestions.
void register_feedback_commands(command::CommandTable& table);

}  // namespace velmo::feedback
