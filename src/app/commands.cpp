// The one place where each subsystem registers its commands.
#include "app/commands.hpp"

#include "action_ops/commands.hpp"
#include "ambient/commands.hpp"
#include "app_bridge/commands.hpp"
#include "app_driver/commands.hpp"
#include "auth_cmd/commands.hpp"
#include "feedback/commands.hpp"
#include "git/git.hpp"
#include "http_relay/relay.hpp"
#include "local_bg/bg_registry.hpp"
#include "local_ops/local_ops.hpp"
#include "memory_cmd/commands.hpp"
#include "overlay/overlay.hpp"
#include "perception/commands.hpp"
#include "planner_ctx/commands.hpp"
#include "project/project.hpp"
#include "safe_shell/safe_shell.hpp"
#include "project/scope.hpp"
#include "web/web.hpp"
#include "proc_registry/proc_registry.hpp"
#include "plugin_verify/commands.hpp"
#include "world_model/commands.hpp"

namespace velmo::app {

void register_all_commands(command::CommandTable& t) {
  overlay::register_overlay_commands(t);
  perception::register_perception_commands(t);
  ambient::register_ambient_commands(t);
  world_model::register_world_commands(t);
  memory_cmd::register_memory_commands(t);
  action_ops::register_actions_commands(t);
  app_driver::register_app_driver_commands(t);
  app_bridge::register_app_bridge_commands(t);
  planner_ctx::register_planner_commands(t);
  feedback::register_feedback_commands(t);
  git::register_git_commands(t);
  project::register_project_commands(t);
  project::register_scope_commands(t);
  safe_shell::register_safe_shell_commands(t);
  web::register_web_commands(t);
  http_relay::register_http_relay_commands(t);
  proc_registry::register_proc_registry_commands(t);
  local_bg::register_local_bg_commands(t);
  local_ops::register_local_ops_commands(t);
  auth_cmd::register_auth_commands(t);
  plugin_verify::register_plugin_verify_commands(t);
  // Each subsystem adds one line here.
}

}  // namespace velmo::app
