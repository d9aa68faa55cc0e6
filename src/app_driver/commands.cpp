// Argument records and command registration of UI automation.
#include "app_driver/commands.hpp"

#include "action_ops/gate.hpp"
#include "app_driver/keyspec.hpp"
#include "app_driver/ui_actions.hpp"
#include "command/managed_state.hpp"
#include "core/arg_fields.hpp"
#include "perception/journal.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::app_driver {

namespace {

using namespace fields;
using app_driver::UiElementQuery;

// The run's kill switch and UI rate limit, which every UI action passes.
const perception::KillSwitch& kill_switch(CallContext& ctx) { return ctx.state.service<perception::KillSwitch>(); }
action_ops::UiRateLimiter& rate_limiter(CallContext& ctx) { return ctx.state.service<action_ops::UiRateLimiter>(); }
// The element search's budget, a setting of the run.
const app_driver::UiSearchSettings& search_settings(CallContext& ctx) {
  return ctx.state.service<app_driver::UiSearchSettings>();
}

// The UI records carry the element query, the (unused) highlight options and the token side by
// side; the type record adds the text and capture_prior.
struct UiArgs {
  UiElementQuery query;
  std::string text;
  std::optional<bool> capture_prior;
  std::string token;
};

enum class UiRecord { Acting, Typing, Bounds };

UiArgs read_ui(const Json& v, const char* record, UiRecord kind) {
  UiArgs r;
  auto ignore = [](auto reader) { return [reader](const Json& j) { (void)reader(j); }; };
  const Field name{"name", kReq, text_into(r.query.name)};
  const Field role{"role", kOpt, opt_text_into(r.query.role)};
  const Field klass{"class", kOpt, opt_text_into(r.query.klass)};
  const Field visible{"visible_only", kOpt, [&](const Json& j) { r.query.visible_only = val::boolean(j); }};
  const Field highlight{"highlight", kOpt, ignore(val::boolean)};
  const Field hl_ms{"highlight_duration_ms", kOpt, ignore(val::u64)};
  const Field hl_px{"highlight_thickness_px", kOpt, ignore(val::i32)};
  const Field text{"text", kReq, text_into(r.text)};
  const Field capture{"capture_prior", kOpt, [&](const Json& j) { r.capture_prior = val::boolean(j); }};
  const Field token{"token", kReq, text_into(r.token)};
  switch (kind) {
    case UiRecord::Acting:
      read_record(v, record, {name, role, klass, visible, highlight, hl_ms, hl_px, token});
      break;
    case UiRecord::Typing:
      read_record(v, record, {name, role, klass, visible, highlight, hl_ms, hl_px, text, capture, token});
      break;
    case UiRecord::Bounds:
      read_record(v, record, {name, role, klass, visible, token});
      break;
  }
  return r;
}

OJson ui_command(ArgReader& a, CallContext& ctx, const char* record, app_driver::UiActionKind kind) {
  UiRecord rec = kind == app_driver::UiActionKind::Type ? UiRecord::Typing : UiRecord::Acting;
  UiArgs r = a.req("a", [&](const Json& v) { return read_ui(v, record, rec); });
  app_driver::UiAction action;
  action.kind = kind;
  action.text = r.text;
  action.capture_prior = r.capture_prior.value_or(true);
  return app_driver::ui_action_command(ctx.platform, ctx.state.service<store::Store>(), kill_switch(ctx), rate_limiter(ctx), r.query, action, r.token,
                                      search_settings(ctx));
}

app_driver::HighlightArgs read_highlight(const Json& v) {
  app_driver::HighlightArgs r;
  read_record(v, "HighlightArgs",
              {{"x", kReq, [&](const Json& j) { r.x = val::i32(j); }},
               {"y", kReq, [&](const Json& j) { r.y = val::i32(j); }},
               {"w", kReq, [&](const Json& j) { r.w = val::i32(j); }},
               {"h", kReq, [&](const Json& j) { r.h = val::i32(j); }},
               {"duration_ms", kOpt, [&](const Json& j) { r.duration_ms = val::u64(j); }},
               {"thickness_px", kOpt, [&](const Json& j) { r.thickness_px = val::i32(j); }}});
  return r;
}

struct SendKeysArgs {
  std::string keys;
  std::optional<uint64_t> per_event_delay_ms;
  std::string token;
};

SendKeysArgs read_send_keys(const Json& v) {
  SendKeysArgs r;
  read_record(v, "UiSendKeysArgs",
              {{"keys", kReq, text_into(r.keys)},
               {"per_event_delay_ms", kOpt, [&](const Json& j) { r.per_event_delay_ms = val::u64(j); }},
               {"token", kReq, text_into(r.token)}});
  return r;
}

}  // namespace

void register_app_driver_commands(CommandTable& t) {
  t.outside("orvu_ui_click", [](ArgReader& a, CallContext& ctx) {
    return ui_command(a, ctx, "UiClickArgs", app_driver::UiActionKind::Click);
  });
  t.outside("orvu_ui_type", [](ArgReader& a, CallContext& ctx) {
    return ui_command(a, ctx, "UiTypeArgs", app_driver::UiActionKind::Type);
  });
  t.outside("orvu_ui_select", [](ArgReader& a, CallContext& ctx) {
    return ui_command(a, ctx, "UiSelectArgs", app_driver::UiActionKind::Select);
  });
  t.outside("orvu_ui_toggle", [](ArgReader& a, CallContext& ctx) {
    return ui_command(a, ctx, "UiToggleArgs", app_driver::UiActionKind::Toggle);
  });
  t.outside("orvu_ui_get_bounds", [](ArgReader& a, CallContext& ctx) {
    UiArgs r = a.req("a", [](const Json& v) { return read_ui(v, "UiBoundsArgs", UiRecord::Bounds); });
    return app_driver::ui_bounds_command(ctx.platform, ctx.state.service<store::Store>(), kill_switch(ctx), rate_limiter(ctx), r.query, r.token,
                                         search_settings(ctx));
  });
  t.sync("orvu_highlight_bounds",
         [](ArgReader& a, CallContext&) { return app_driver::highlight_bounds(a.req("a", read_highlight)); });
  t.outside("orvu_ui_send_keys", [](ArgReader& a, CallContext& ctx) {
    SendKeysArgs r = a.req("a", read_send_keys);
    return app_driver::send_keys_command(ctx.platform, ctx.state.service<store::Store>(), kill_switch(ctx), rate_limiter(ctx), r.keys, r.per_event_delay_ms,
                                         r.token);
  });
}

}  // namespace velmo::app_driver
