#include "perception/commands.hpp"

#include "ambient/ambient.hpp"
#include "core/clock.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "world_model/ingest.hpp"
#include "world_model/world.hpp"

namespace velmo {

namespace {

using namespace perception;

OJson null_answer() { return OJson(nullptr); }

ScopeGrant read_scope_grant(const Json& v) {
  ScopeGrant g;
  read_record(v, "ScopeGrant",
              {
                  Field{"category", Presence::Required, [&](const Json& x) { g.category = val::text(x); }},
                  Field{"allow_until", Presence::Required, [&](const Json& x) { g.allow_until = val::i64(x); }},
                  Field{"allow_paths", Presence::Optional, [&](const Json& x) { g.allow_paths = val::text(x); }},
                  Field{"allow_pattern", Presence::Optional, [&](const Json& x) { g.allow_pattern = val::text(x); }},
                  Field{"note", Presence::Optional, [&](const Json& x) { g.note = val::text(x); }},
              });
  return g;
}

template <class T>
OJson json_list(const std::vector<T>& items) {
  OJson a = OJson::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

template <class T>
OJson world_list(const std::vector<T>& items) {
  OJson a = OJson::array();
  for (const auto& i : items) a.push_back(world::to_json(i));
  return a;
}

void register_journal_commands(CommandTable& t) {
  t.sync("perception_snapshot", [](ArgReader&, CallContext&) { return to_json(probe_foreground_app()); });
  t.sync("perception_set_foreground_enabled", [](ArgReader& a, CallContext&) {
    set_foreground_enabled(a.boolean("enabled"));
    return null_answer();
  });
  t.sync("perception_set_watch_enabled", [](ArgReader& a, CallContext&) {
    set_watch_enabled(a.boolean("enabled"));
    return null_answer();
  });
  t.sync("perception_state", [](ArgReader&, CallContext&) {
    OJson j = OJson::object();
    j["foreground_enabled"] = foreground_enabled();
    j["kill_switch"] = is_killed();
    j["watch_enabled"] = watch_enabled();
    return j;
  });
  t.sync("orvu_set_killed", [](ArgReader& a, CallContext&) {
    set_kill_switch(a.boolean("killed"));
    return null_answer();
  });
  t.sync("orvu_is_killed", [](ArgReader&, CallContext&) { return OJson(is_killed()); });
  t.sync("perception_recent_events", [](ArgReader& a, CallContext&) {
    auto limit = a.opt_u64("limit");
    auto kind = a.opt_text("kind");
    return json_list(journal_recent_events(limit, kind));
  });
  t.sync("perception_recent_actions", [](ArgReader& a, CallContext&) {
    auto limit = a.opt_u64("limit");
    return json_list(journal_recent_actions(limit));
  });
}

void register_scope_commands(CommandTable& t) {
  t.sync("perception_grant_scope", [](ArgReader& a, CallContext&) {
    grant_scope(a.req("grant", read_scope_grant));
    return null_answer();
  });
  t.sync("perception_revoke_scope", [](ArgReader& a, CallContext&) {
    revoke_scope(a.text("category"));
    return null_answer();
  });
  t.sync("perception_list_scopes", [](ArgReader&, CallContext&) { return json_list(list_scopes(now_ms())); });
}

void register_ambient_commands(CommandTable& t) {
  using namespace ambient;
  t.sync("ambient_list", [](ArgReader&, CallContext&) { return json_list(list_ambient_tasks()); });
  t.sync("ambient_upsert", [](ArgReader& a, CallContext&) {
    upsert_ambient_task(a.req("task", ambient_task_from_json));
    return null_answer();
  });
  t.sync("ambient_toggle", [](ArgReader& a, CallContext&) {
    auto id = a.text("id");
    auto enabled = a.boolean("enabled");
    toggle_ambient_task(id, enabled);
    return null_answer();
  });
  t.sync("ambient_delete", [](ArgReader& a, CallContext&) {
    delete_ambient_task(a.text("id"));
    return null_answer();
  });
}

void register_world_commands(CommandTable& t) {
  t.sync("world_reingest_now", [](ArgReader&, CallContext&) { return OJson(world::world_ingest(0)); });
  t.sync("world_set_enabled", [](ArgReader& a, CallContext&) {
    world::set_world_enabled(a.boolean("v"));
    return null_answer();
  });
  t.sync("world_reset", [](ArgReader&, CallContext&) {
    world::world_reset();
    return null_answer();
  });
  t.sync("world_stats", [](ArgReader&, CallContext&) { return world::world_stats(); });
  t.sync("world_list_entities", [](ArgReader& a, CallContext&) {
    auto kind = a.opt_text("kind");
    auto limit = a.opt_u64("limit");
    auto query = a.opt_text("query");
    return world_list(world::search_world_entities(kind, limit, query));
  });
  t.sync("world_neighbors", [](ArgReader& a, CallContext&) {
    auto id = a.i64("entityId");
    auto limit = a.opt_u64("limit");
    return world_list(world::world_neighbors(id, limit));
  });
  t.sync("world_resolve", [](ArgReader& a, CallContext&) {
    auto query = a.text("query");
    auto limit = a.opt_u64("limit");
    return world_list(world::world_resolve(query, limit, now_ms()));
  });
}

}  // namespace

void register_perception_commands(CommandTable& t) {
  register_journal_commands(t);
  register_scope_commands(t);
  register_ambient_commands(t);
  register_world_commands(t);
}

}  // namespace velmo
