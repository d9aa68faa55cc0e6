#include "planner_ctx/planner_ctx.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "action_ops/text_forms.hpp"
#include "app_bridge/app_bridge.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "perception/foreground.hpp"
#include "platform/platform.hpp"
#include "world_model/world.hpp"

using namespace velmo::core;

namespace velmo::planner_ctx {

const std::array<Capability, 12> kCapabilityCatalogue = {{
    {"open_app", "WRITE", "open_app",
     R"~({ "path": "absolute path to .exe/.app/binary", "args"?: ["..."], "cwd"?: "..." })~",
     "Launch an application. Args + cwd optional."},
    {"run_command", "WRITE", "run_command",
     R"~({ "program": "powershell.exe|bash|node|...", "args": ["..."], "cwd"?: "...", "timeout_ms"?: 30000 })~",
     "Non-elevated shell. Safety filter blocks destructive verbs (format, rm -rf /, shutdown, ...)."},
    {"file_move", "WRITE", "file_ops", R"~({ "from": "abs path", "to": "abs path" })~",
     "Move/rename a file. Rollback plan auto-generated."},
    {"file_delete", "WRITE", "file_ops", R"~({ "path": "abs path" })~",
     "Delete a file or directory. NO automatic rollback (rely on Recycle Bin)."},
    {"file_write", "WRITE", "file_ops", R"~({ "path": "abs path", "content": "text", "append"?: false })~",
     "Write text to a file. Creates parent dirs. Backup captured for overwrite."},
    {"kill_process", "WRITE", "kill_process", R"~({ "pid": 1234 })~",
     "Terminate a process. Refuses system-critical names (svchost/winlogon/launchd/systemd/...)."},
    {"service_control", "ADMIN", "service_control", R"~({ "name": "service name", "verb": "start|stop|restart" })~",
     "Stop/start/restart an OS service. May require elevation; user will see UAC prompt."},
    {"ui_click", "WRITE", "ui_control",
     R"~({ "name": "accessible label of button/link/menuitem", "role"?: "Button|Hyperlink|MenuItem|...", "class"?: "hint", "visible_only"?: true, "highlight"?: true, "highlight_duration_ms"?: 200 })~",
     "Click a UI element in the foreground app via UIA InvokePattern (Windows) or AXPress (macOS). Prefer "
     "specifying role when the same name appears in multiple places (e.g. two 'OK' buttons). Default "
     "highlight=true flashes a 200ms red border on the target BEFORE clicking so the user sees exactly what's "
     "about to be pressed."},
    {"ui_type", "WRITE", "ui_control",
     R"~({ "name": "accessible label of edit field", "text": "content to write", "role"?: "Edit|ComboBox", "capture_prior"?: true, "highlight"?: true })~",
     "Type text into an editable UI element via UIA ValuePattern (Windows) or AXValue (macOS). "
     "capture_prior=true records the old value so the approval card can offer an undo. Pre-flashes the field "
     "for user confirmation."},
    {"ui_select", "WRITE", "ui_control",
     R"~({ "name": "accessible label of list/tree/tab item", "role"?: "ListItem|TreeItem|TabItem", "highlight"?: true })~",
     "Select an item in a list, tree, or tab bar via UIA SelectionItemPattern (Windows) or AXSelected=true "
     "(macOS)."},
    {"ui_toggle", "WRITE", "ui_control",
     R"~({ "name": "accessible label of checkbox/toggle", "role"?: "CheckBox|Button", "highlight"?: true })~",
     "Toggle a checkbox or toggle button via UIA TogglePattern (Windows) or AXPress (macOS). Reversible by "
     "calling ui_toggle on the same element again."},
    {"ui_send_keys", "WRITE", "ui_control",
     R"~({ "keys": "sequence spec (literal chars · 'Ctrl+S' chords · '{Enter}' named keys · combine freely e.g. 'Ctrl+A{Delete}hello{Enter}')", "per_event_delay_ms"?: 5 })~",
     "Synthesize raw keyboard input via SendInput. Sends into whichever window has focus. Use for global "
     "shortcuts (Ctrl+S, Alt+Tab), form-fill, or IME-typed CJK. Rate-limited under the shared ui_control "
     "budget."},
}};

const std::array<std::string_view, 4> kPlannerNotes = {
    "Every action goes through user's approval card unless a matching scope grant is active.",
    "Emit ONLY verbs listed in capabilities. Never invent a verb.",
    "Refer to files/apps by their WORLD context id when possible; fall back to canonical path only when "
    "necessary.",
    "Prefer READ verbs first when planning; escalate to WRITE/ADMIN only when necessary.",
};

namespace {

struct RecentItem {
  int64_t id;
  std::string kind;
  std::string label;
  int64_t ago_min;
};

constexpr std::array<const char*, 5> kKinds = {"file", "url", "person", "app", "project"};

}  // namespace

OJson planner_context(platform::Platform& p, store::Store& store, bool include_app_bridge) {
  const int64_t now = now_ms();

  std::vector<RecentItem> items;
  for (const char* kind : kKinds) {
    std::vector<world_model::EntityDetail> found;
    try {
      found = world_model::search_world_entities(store, std::string(kind), kPerKindLimit, std::nullopt);
    } catch (const CommandError&) {
      continue;  // that kind contributes nothing
    }
    for (const auto& e : found) {
      const std::string& raw = e.display ? *e.display : e.canonical;
      const int64_t diff = now - e.last_seen;
      items.push_back(RecentItem{e.id, e.kind, action_ops::ellipsis_tail(raw, kLabelMaxBytes),
                                 diff < 1 ? 0 : diff / 60000});
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const RecentItem& a, const RecentItem& b) { return a.ago_min < b.ago_min; });
  if (items.size() > kWorldRecentMax) items.resize(kWorldRecentMax);

  OJson recent = OJson::array();
  for (const auto& it : items) {
    OJson o = OJson::object();
    o["id"] = it.id;
    o["kind"] = it.kind;
    o["label"] = it.label;
    o["last_seen_ago_min"] = it.ago_min;
    recent.push_back(std::move(o));
  }

  perception::ForegroundInfo fg = perception::probe_foreground_app(p);

  OJson preview = nullptr;
  if (include_app_bridge) {
    app_bridge::AppBridgeSnapshot snap = app_bridge::capture_app_bridge(p);
    if (!snap.text_blob.empty())
      preview = action_ops::truncate_with_marker(snap.text_blob, kPreviewMaxBytes, kPreviewMarker);
  }

  OJson caps = OJson::array();
  for (const auto& c : kCapabilityCatalogue) {
    OJson o = OJson::object();
    o["verb"] = c.verb;
    o["risk"] = c.risk;
    o["category"] = c.category;
    o["args_schema"] = c.args_schema;
    o["description"] = c.description;
    caps.push_back(std::move(o));
  }
  OJson notes = OJson::array();
  for (auto n : kPlannerNotes) notes.push_back(n);

  OJson doc = OJson::object();
  doc["now_ms"] = now;
  doc["world_recent"] = std::move(recent);
  doc["foreground"] = perception::to_json(fg);
  doc["foreground_text_preview"] = std::move(preview);
  doc["capabilities"] = std::move(caps);
  doc["notes"] = std::move(notes);
  return doc;
}

}  // namespace velmo::planner_ctx
