#include "world_model/commands.hpp"

#include "command/managed_state.hpp"
#include "core/clock.hpp"
#include "core/json_list.hpp"
#include "store/store.hpp"
#include "world_model/ingest.hpp"
#include "world_model/world.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::world_model {

void register_world_commands(CommandTable& t) {
  t.sync("world_reingest_now", [](ArgReader&, CallContext& ctx) {
    return OJson(ctx.state.service<world_model::WorldIngest>().run(0));
  });
  t.sync("world_set_enabled", [](ArgReader& a, CallContext& ctx) {
    ctx.state.service<world_model::WorldIngest>().set_enabled(a.boolean("v"));
    return OJson(nullptr);
  });
  t.sync("world_reset", [](ArgReader&, CallContext& ctx) {
    ctx.state.service<world_model::WorldIngest>().reset();
    return OJson(nullptr);
  });
  t.sync("world_stats", [](ArgReader&, CallContext& ctx) {
    return world_model::world_stats(ctx.state.service<store::Store>());
  });
  t.sync("world_list_entities", [](ArgReader& a, CallContext& ctx) {
    auto kind = a.opt_text("kind");
    auto limit = a.opt_u64("limit");
    auto query = a.opt_text("query");
    return json_list(world_model::search_world_entities(ctx.state.service<store::Store>(), kind, limit, query));
  });
  t.sync("world_neighbors", [](ArgReader& a, CallContext& ctx) {
    auto id = a.i64("entityId");
    auto limit = a.opt_u64("limit");
    return json_list(world_model::world_neighbors(ctx.state.service<store::Store>(), id, limit));
  });
  t.sync("world_resolve", [](ArgReader& a, CallContext& ctx) {
    auto query = a.text("query");
    auto limit = a.opt_u64("limit");
    return json_list(world_model::world_resolve(ctx.state.service<store::Store>(), query, limit, now_ms()));
  });
}

}  // namespace velmo::world_model
