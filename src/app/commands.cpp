// The one place where each subsystem registers its commands.
#include "app/commands.hpp"

#include "action_ops/commands.hpp"
#include "app/overlay.hpp"
#include "memory_cmd/commands.hpp"
#include "perception/commands.hpp"

namespace velmo {

void register_all_commands(CommandTable& t) {
  register_overlay_commands(t);
  register_perception_commands(t);
  register_memory_commands(t);
  register_actions_commands(t);
  // Each subsystem adds one line here.
}

}  // namespace velmo
