#include "app_bridge/commands.hpp"

#include "app_bridge/app_bridge.hpp"

namespace velmo::app_bridge {

void register_app_bridge_commands(command::CommandTable& t) {
  t.outside("app_bridge_snapshot",
         [](core::ArgReader&, command::CallContext& ctx) { return app_bridge::to_json(app_bridge::capture_app_bridge(ctx.platform)); });
}

}  // namespace velmo::app_bridge
