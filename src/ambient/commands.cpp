#include "ambient/commands.hpp"

#include "ambient/ambient.hpp"
#include "core/json_list.hpp"

namespace velmo::ambient {

void register_ambient_commands(CommandTable& t) {
  t.sync("ambient_list", [](ArgReader&, CallContext&) { return json_list(list_ambient_tasks()); });
  t.sync("ambient_upsert", [](ArgReader& a, CallContext&) {
    upsert_ambient_task(a.req("task", ambient_task_from_json));
    return OJson(nullptr);
  });
  t.sync("ambient_toggle", [](ArgReader& a, CallContext&) {
    auto id = a.text("id");
    auto enabled = a.boolean("enabled");
    toggle_ambient_task(id, enabled);
    return OJson(nullptr);
  });
  t.sync("ambient_delete", [](ArgReader& a, CallContext&) {
    delete_ambient_task(a.text("id"));
    return OJson(nullptr);
  });
}

}  // namespace velmo::ambient
