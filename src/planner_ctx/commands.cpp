#include "planner_ctx/commands.hpp"

#include "command/managed_state.hpp"
#include "planner_ctx/planner_ctx.hpp"
#include "store/store.hpp"

namespace velmo::planner_ctx {

void register_planner_commands(command::CommandTable& t) {
  t.outside("planner_context", [](core::ArgReader& a, command::CallContext& ctx) {
    return planner_ctx::planner_context(ctx.platform, ctx.state.service<store::Store>(), a.opt_boolean("includeAppBridge").value_or(false));
  });
}

}  // namespace velmo::planner_ctx
