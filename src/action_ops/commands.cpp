// Argument records and command registration of the actions subsystem.
#include "action_ops/commands.hpp"

#include "action_ops/gate.hpp"
#include "action_ops/ops.hpp"
#include "app_bridge/app_bridge.hpp"
#include "app_driver/keyspec.hpp"
#include "app_driver/ui_actions.hpp"
#include "core/args.hpp"
#include "feedback/feedback.hpp"
#include "planner_ctx/planner_ctx.hpp"

namespace velmo {

namespace {

using actions::FileDeleteArgs;
using actions::FileMoveArgs;
using actions::FileWriteArgs;
using actions::KillProcessArgs;
using actions::OpenAppArgs;
using actions::RunCommandArgs;
using actions::ServiceControlArgs;
using app_driver::UiElementQuery;
constexpr Presence kReq = Presence::Required;
constexpr Presence kOpt = Presence::Optional;

auto text_into(std::string& dst) {
  return [&dst](const Json& v) { dst = val::text(v); };
}
auto opt_text_into(std::optional<std::string>& dst) {
  return [&dst](const Json& v) { dst = val::text(v); };
}
auto text_list(const Json& v) { return val::list(v, val::text); }

OpenAppArgs read_open_app(const Json& v) {
  OpenAppArgs r;
  read_record(v, "OpenAppArgs",
              {{"path", kReq, text_into(r.path)},
               {"args", kOpt, [&](const Json& j) { r.args = text_list(j); }},
               {"cwd", kOpt, opt_text_into(r.cwd)},
               {"token", kReq, text_into(r.token)}});
  return r;
}

RunCommandArgs read_run_command(const Json& v) {
  RunCommandArgs r;
  read_record(v, "RunCommandArgs",
              {{"program", kReq, text_into(r.program)},
               {"args", kReq, [&](const Json& j) { r.args = text_list(j); }},
               {"cwd", kOpt, opt_text_into(r.cwd)},
               {"timeout_ms", kOpt, [&](const Json& j) { r.timeout_ms = val::u64(j); }},
               {"token", kReq, text_into(r.token)}});
  return r;
}

FileMoveArgs read_file_move(const Json& v) {
  FileMoveArgs r;
  read_record(v, "FileMoveArgs",
              {{"from", kReq, text_into(r.from)}, {"to", kReq, text_into(r.to)}, {"token", kReq, text_into(r.token)}});
  return r;
}

FileDeleteArgs read_file_delete(const Json& v) {
  FileDeleteArgs r;
  read_record(v, "FileDeleteArgs", {{"path", kReq, text_into(r.path)}, {"token", kReq, text_into(r.token)}});
  return r;
}

FileWriteArgs read_file_write(const Json& v) {
  FileWriteArgs r;
  read_record(v, "FileWriteArgs",
              {{"path", kReq, text_into(r.path)},
               {"content", kReq, text_into(r.content)},
               {"append", kOpt, [&](const Json& j) { r.append = val::boolean(j); }},
               {"token", kReq, text_into(r.token)}});
  return r;
}

KillProcessArgs read_kill(const Json& v) {
  KillProcessArgs r;
  read_record(v, "KillProcessArgs",
              {{"pid", kReq, [&](const Json& j) { r.pid = val::u32(j); }}, {"token", kReq, text_into(r.token)}});
  return r;
}

ServiceControlArgs read_service(const Json& v) {
  ServiceControlArgs r;
  read_record(v, "ServiceControlArgs",
              {{"name", kReq, text_into(r.name)}, {"verb", kReq, text_into(r.verb)}, {"token", kReq, text_into(r.token)}});
  return r;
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

OJson ui_command(ArgReader& a, const char* record, app_driver::UiActionKind kind) {
  UiRecord rec = kind == app_driver::UiActionKind::Type ? UiRecord::Typing : UiRecord::Acting;
  UiArgs r = a.req("a", [&](const Json& v) { return read_ui(v, record, rec); });
  app_driver::UiAction action;
  action.kind = kind;
  action.text = r.text;
  action.capture_prior = r.capture_prior.value_or(true);
  return app_driver::ui_action_command(r.query, action, r.token);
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

template <class T>
OJson json_list(const std::vector<T>& items) {
  OJson out = OJson::array();
  for (const auto& i : items) out.push_back(feedback::to_json(i));
  return out;
}

}  // namespace

void register_actions_commands(CommandTable& t) {
  t.sync("orvu_ui_set_rate_limit", [](ArgReader& a, CallContext&) {
    uint32_t requested = a.u32("maxPerMin");
    return OJson(actions::ui_rate_limiter().set_limit(requested));
  });
  t.sync("orvu_ui_rate_limit_state", [](ArgReader&, CallContext&) {
    actions::UiRateState s = actions::ui_rate_limiter().state();
    OJson o = OJson::object();  // keys in sorted order
    o["max_per_min"] = s.max_per_min;
    o["remaining"] = s.remaining;
    o["used_in_window"] = s.used_in_window;
    return o;
  });
  t.sync("orvu_open_app", [](ArgReader& a, CallContext&) { return actions::open_app(a.req("a", read_open_app)); });
  t.sync("orvu_run_command",
         [](ArgReader& a, CallContext&) { return actions::run_command(a.req("a", read_run_command)); });
  t.sync("orvu_file_move", [](ArgReader& a, CallContext&) { return actions::file_move(a.req("a", read_file_move)); });
  t.sync("orvu_file_delete",
         [](ArgReader& a, CallContext&) { return actions::file_delete(a.req("a", read_file_delete)); });
  t.sync("orvu_file_write",
         [](ArgReader& a, CallContext&) { return actions::file_write(a.req("a", read_file_write)); });
  t.sync("orvu_kill_process", [](ArgReader& a, CallContext&) { return actions::kill_process(a.req("a", read_kill)); });
  t.sync("orvu_service_control",
         [](ArgReader& a, CallContext&) { return actions::service_control(a.req("a", read_service)); });
  t.sync("orvu_reveal_in_folder", [](ArgReader& a, CallContext&) {
    actions::reveal_in_folder(a.text("path"));
    return OJson(nullptr);
  });
  t.sync("orvu_ui_click", [](ArgReader& a, CallContext&) {
    return ui_command(a, "UiClickArgs", app_driver::UiActionKind::Click);
  });
  t.sync("orvu_ui_type", [](ArgReader& a, CallContext&) {
    return ui_command(a, "UiTypeArgs", app_driver::UiActionKind::Type);
  });
  t.sync("orvu_ui_select", [](ArgReader& a, CallContext&) {
    return ui_command(a, "UiSelectArgs", app_driver::UiActionKind::Select);
  });
  t.sync("orvu_ui_toggle", [](ArgReader& a, CallContext&) {
    return ui_command(a, "UiToggleArgs", app_driver::UiActionKind::Toggle);
  });
  t.sync("orvu_ui_get_bounds", [](ArgReader& a, CallContext&) {
    UiArgs r = a.req("a", [](const Json& v) { return read_ui(v, "UiBoundsArgs", UiRecord::Bounds); });
    return app_driver::ui_bounds_command(r.query, r.token);
  });
  t.sync("orvu_highlight_bounds",
         [](ArgReader& a, CallContext&) { return app_driver::highlight_bounds(a.req("a", read_highlight)); });
  t.sync("orvu_ui_send_keys", [](ArgReader& a, CallContext&) {
    SendKeysArgs r = a.req("a", read_send_keys);
    return app_driver::send_keys_command(r.keys, r.per_event_delay_ms, r.token);
  });
  t.sync("app_bridge_snapshot",
         [](ArgReader&, CallContext&) { return app_bridge::to_json(app_bridge::capture_app_bridge()); });
  t.sync("planner_context", [](ArgReader& a, CallContext&) {
    return planner::planner_context(a.opt_boolean("includeAppBridge").value_or(false));
  });
  t.sync("feedback_learned_preferences",
         [](ArgReader&, CallContext&) { return json_list(feedback::learned_preferences()); });
  t.sync("feedback_pattern_suggestions",
         [](ArgReader&, CallContext&) { return json_list(feedback::pattern_suggestions()); });
}

}  // namespace velmo
