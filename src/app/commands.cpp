// The one place where each subsystem registers its commands.
#include "app/commands.hpp"

#include "action_ops/commands.hpp"
#include "ambient/commands.hpp"
#include "app_bridge/commands.hpp"
#include "app_driver/commands.hpp"
#include "auth_cmd/commands.hpp"
#include "feedback/commands.hpp"
#include "memory_cmd/commands.hpp"
#include "overlay/overlay.hpp"
#include "perception/commands.hpp"
#include "planner_ctx/commands.hpp"
#include "plugin_verify/commands.hpp"
#include "world_model/commands.hpp"

namespace velmo {

void register_all_commands(CommandTable& t) {
  register_overlay_commands(t);
  register_perception_commands(t);
  register_ambient_commands(t);
  register_world_commands(t);
  register_memory_commands(t);
  register_actions_commands(t);
  register_app_driver_commands(t);
  register_app_bridge_commands(t);
  register_planner_commands(t);
  register_feedback_commands(t);
  register_auth_commands(t);
  register_plugin_verify_commands(t);
  // Each subsystem adds one line here.
}

}  // namespace velmo
