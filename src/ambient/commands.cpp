#include "ambient/commands.hpp"

#include "ambient/ambient.hpp"
#include "command/managed_state.hpp"
#include "core/json_list.hpp"
#include "store/store.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::ambient {

void register_ambient_commands(CommandTable& t) {
  t.sync("ambient_list", [](ArgReader&, CallContext& ctx) {
    return json_list(list_ambient_tasks(ctx.state.service<store::Store>()));
  });
  t.sync("ambient_upsert", [](ArgReader& a, CallContext& ctx) {
    upsert_ambient_task(ctx.state.service<store::Store>(), a.req("task", ambient_task_from_json));
    return OJson(nullptr);
  });
  t.sync("ambient_toggle", [](ArgReader& a, CallContext& ctx) {
    auto id = a.text("id");
    auto enabled = a.boolean("enabled");
    toggle_ambient_task(ctx.state.service<store::Store>(), id, enabled);
    return OJson(nullptr);
  });
  t.sync("ambient_delete", [](ArgReader& a, CallContext& ctx) {
    delete_ambient_task(ctx.state.service<store::Store>(), a.text("id"));
    return OJson(nullptr);
  });
}

}  // namespace velmo::ambient
