#include "perception/commands.hpp"

#include "command/managed_state.hpp"
#include "core/clock.hpp"
#include "core/json_list.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::perception {

namespace {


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


void register_journal_commands(CommandTable& t) {
  t.outside("perception_snapshot", [](ArgReader&, CallContext& ctx) { return to_json(probe_foreground_app(ctx.platform)); });
  t.control("perception_set_foreground_enabled", [](ArgReader& a, CallContext& ctx) {
    ctx.state.service<PerceptionSwitches>().set_foreground_enabled(a.boolean("enabled"));
    return null_answer();
  });
  t.control("perception_set_watch_enabled", [](ArgReader& a, CallContext& ctx) {
    ctx.state.service<PerceptionSwitches>().set_watch_enabled(a.boolean("enabled"));
    return null_answer();
  });
  t.control("perception_state", [](ArgReader&, CallContext& ctx) {
    const auto& switches = ctx.state.service<PerceptionSwitches>();
    OJson j = OJson::object();
    j["foreground_enabled"] = switches.foreground_enabled();
    j["kill_switch"] = ctx.state.service<KillSwitch>().is_on();
    j["watch_enabled"] = switches.watch_enabled();
    return j;
  });
  t.control("orvu_set_killed", [](ArgReader& a, CallContext& ctx) {
    // The switch holds either way; a change the journal did not take is answered as a failure
    // naming the switch's state, so the page shows both.
    Status journaled = set_kill_switch(ctx.state.service<store::Store>(), ctx.state.service<KillSwitch>(), a.boolean("killed"));
    if (!journaled) fail(journaled.error());
    return null_answer();
  });
  t.control("orvu_is_killed", [](ArgReader&, CallContext& ctx) { return OJson(ctx.state.service<KillSwitch>().is_on()); });
  t.sync("perception_recent_events", [](ArgReader& a, CallContext& ctx) {
    auto limit = a.opt_u64("limit");
    auto kind = a.opt_text("kind");
    // The kill switch's rows of the calls answered so far are in first.
    ctx.state.service<KillSwitch>().settle();
    return json_list(journal_recent_events(ctx.state.service<store::Store>(), limit, kind));
  });
  t.sync("perception_recent_actions", [](ArgReader& a, CallContext& ctx) {
    auto limit = a.opt_u64("limit");
    return json_list(journal_recent_actions(ctx.state.service<store::Store>(), limit));
  });
}

void register_scope_commands(CommandTable& t) {
  t.sync("perception_grant_scope", [](ArgReader& a, CallContext& ctx) {
    grant_scope(ctx.state.service<store::Store>(), a.req("grant", read_scope_grant));
    return null_answer();
  });
  t.sync("perception_revoke_scope", [](ArgReader& a, CallContext& ctx) {
    revoke_scope(ctx.state.service<store::Store>(), a.text("category"));
    return null_answer();
  });
  t.sync("perception_list_scopes", [](ArgReader&, CallContext& ctx) {
    return json_list(list_scopes(ctx.state.service<store::Store>(), now_ms()));
  });
}

}  // namespace

void register_perception_commands(CommandTable& t) {
  register_journal_commands(t);
  register_scope_commands(t);
}

}  // namespace velmo::perception
