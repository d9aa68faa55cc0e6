#include "app_driver/ui_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "action_ops/gate.hpp"
#include "action_ops/text_forms.hpp"
#include "app_driver/action_rules.hpp"
#include "app_driver/keyspec.hpp"
#include "app_driver/ui_journal.hpp"
#include "core/format.hpp"
#include "platform/keys.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::app_driver {

namespace {

using platform::PairAttr;
using platform::StrAttr;

constexpr size_t kPriorValueJournalBytes = 60;

constexpr std::array<std::string_view, 7> kStandardActions = {
    "AXPress", "AXIncrement", "AXDecrement", "AXShowMenu", "AXPick", "AXConfirm", "AXCancel"};
// A standard action the element offers under the same name.
constexpr const char* kProbableAction = "{} (probable)";

OJson opt_json(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

std::vector<std::string> probe_ax_actions(platform::AxElement& el) {
  std::vector<std::string> out;
  auto names = el.action_names();
  if (!names) return out;
  for (auto std_name : kStandardActions)
    for (const auto& n : *names)
      if (n == std_name) {
        out.push_back(core::format(kProbableAction, std_name));
        break;
      }
  return out;
}

// A failed call's text: the code, then what it means in words.
std::string failed_text(Pattern<int> text, int code) {
  const char* meaning = code == platform::kAxFailure                ? kCallRefusedMeaning
                        : code == platform::kAxActionUnsupported    ? kActionUnsupportedMeaning
                        : code == platform::kAxAttributeUnsupported ? kAttributeUnsupportedMeaning
                                                                    : kCallFailedMeaning;
  return core::format(text, code) + core::format(kCodeMeaningNote, meaning);
}

// A press with the pointer that was not made, or whose item's menu stayed open: its text, or
// nullopt for any other code.
std::optional<std::string> pointer_press_text(int code, const std::string& label) {
  switch (code) {
    case platform::kAxOffScreen:
      return core::format(kOffScreenText, label);
    case platform::kAxCovered:
      return core::format(kCoveredText, label);
    case platform::kAxNotShowing:
      return core::format(kNotShowingText, label);
    case platform::kAxMenuStayedOpen:
      return core::format(kMenuStayedOpenText, label);
    case platform::kAxWindowUnsure:
      return core::format(kWindowUnsureText, label);
    case platform::kAxMenuOpen:
      return core::format(kMenuOpenText, label);
    default:
      return std::nullopt;
  }
}

// A press or a value write: done, not supported by the element (then the actions it does offer are
// listed), or failed with another code.
void take_outcome(UiActionResult& r, platform::AxElement& el, const std::string& role, int code, int unsupported_code,
                  Pattern<std::string> unsupported_text, Pattern<int> failed_pattern) {
  if (code == platform::kAxSuccess) {
    r.ok = true;
  } else if (code == unsupported_code) {
    r.supported_patterns = probe_ax_actions(el);
    r.error = core::format(unsupported_text, role);
  } else {
    r.error = failed_text(failed_pattern, code);
  }
}

template <class Result>
void set_match(Result& r, const AxMatch& m) {
  r.matched_name = m.name;
  r.matched_role = m.role;
  r.matched_score = m.score;
}

// Whether the control now holds `text`. A secret field's content is never read: only its length
// is compared, when the application tells it.
bool holds_text(platform::AxElement& el, const std::string& text, bool secret) {
  if (secret) {
    const std::optional<size_t> length = el.text_length();
    return !length || *length == text::char_count(text);
  }
  StrAttr now = el.string_attr("AXValue");
  return now.state == StrAttr::State::Text && now.text == text;
}

// The same, read once (no waiting): whether the control holds `text` now. A secret field of
// unknown length is not taken to hold it.
bool holds_text_read(platform::AxElement& el, const std::string& text, bool secret) {
  if (secret) {
    const std::optional<size_t> length = el.text_length();
    return length && *length == text::char_count(text);
  }
  return holds_text(el, text, false);
}

struct KeyTyping {
  bool tried = false;  // the control takes the keyboard focus, so keys were attempted
  std::optional<std::string> error;
};

// Types `text` into a field through key synthesis: it is focused, everything in it selected
// (Ctrl+A) and replaced by the typed characters. A control that cannot take the focus is left alone.
KeyTyping type_with_keys(platform::Platform& p, platform::AxElement& el, const std::string& role,
                         const std::string& text, const std::function<bool()>& stop) {
  const std::optional<platform::AxStates> st = el.states();
  if (!st || !st->focusable) return {false, core::format(kTypeNotTextFieldText, role)};
  if (!st->focused) {
    el.focus();
    if (!read_back(p, [&] {
          auto now = el.states();
          return now && now->focused;
        }))
      return {true, std::string(kFocusRefusedText)};
  }
  std::vector<KeyEvent> events = {{KeyEvent::Kind::ModifierDown, 0x11, 0},
                                  {KeyEvent::Kind::Tap, 0x41, 0},
                                  {KeyEvent::Kind::ModifierUp, 0x11, 0}};
  for (size_t i = 0; i < text.size();) events.push_back({KeyEvent::Kind::Char, 0, text::next_code_point(text, i)});
  std::unique_ptr<platform::KeySink> sink = p.keys->make_sink();
  PostOutcome posted;
  if (Status opened = sink->open(); !opened) {
    posted.ok = false;
    posted.error = opened.error();
  } else {
    posted = post_key_events(events, kDefaultKeyDelayMs, *sink);
    // The field is read back once it has taken the keys, however long a busy application needs.
    if (posted.ok && sink->wait_taken(kKeysTakenLimit, stop) == platform::KeysTaken::NotTaken) {
      posted.ok = false;
      posted.error = core::format(kKeysNotTakenText, kKeysTakenLimit.count());
    }
  }
  sink->close();
  if (!posted.ok) return {true, posted.error.value_or(platform::kPostFailedText)};
  return {true, std::nullopt};
}

// The states a toggle changes.
bool same_switch_state(const platform::AxStates& a, const platform::AxStates& b) {
  return a.checked == b.checked && a.pressed == b.pressed && a.indeterminate == b.indeterminate;
}

// The frontmost application's element, waiting for one that is connected to the accessibility bus
// but still registering there (it may bring its window to the front first). Null with `error` set
// when there is none.
platform::AxElementPtr find_application(platform::Platform& p, const perception::ForegroundInfo& fg,
                                        const UiSearchControl& control, std::optional<std::string>& error) {
  const uint32_t pid = *fg.pid;
  platform::AxElementPtr app = p.accessibility->application(pid);
  bool joined = !app && p.accessibility->joined_bus(pid);
  for (int i = 0; joined && !app && i < kRegistrationPolls; ++i) {
    if (control.stop && control.stop()) {
      error = kStoppedByKillSwitchText;
      return nullptr;
    }
    p.clock->sleep_ms(kRegistrationPollMs);
    app = p.accessibility->application(pid);
    // A process that left the bus has ended, or will not register.
    if (!app) joined = p.accessibility->joined_bus(pid);
  }
  if (!app && joined) error = core::format(kNotRegisteredText, fg.app.value_or(kUnnamedApp), pid);
  if (!app && !joined) error = core::format(kNoAppText, pid);
  return app;
}

struct Located {
  AxMatch match;
  platform::AxElementPtr app;  // the application element
  std::string not_responding;  // the text to answer should the application stop answering
};

// Steps shared by the actions and the bounds query: permission, foreground pid, application,
// search. A failing step writes its text into `r.error` and answers nothing; the threshold test is
// left to the caller.
template <class Result>
std::optional<Located> locate(platform::Platform& p, const UiElementQuery& q, const UiSearchControl& control,
                              const char* untrusted_text, const char* switched_off_text, Result& r) {
  if (p.accessibility->switched_on() == false) {
    r.error = switched_off_text;
    return std::nullopt;
  }
  if (!p.accessibility->trusted()) {
    r.error = untrusted_text;
    return std::nullopt;
  }
  perception::ForegroundInfo fg = perception::probe_foreground_app(p);
  if (!fg.pid) {
    r.error = kNoPidText;
    return std::nullopt;
  }
  platform::AxElementPtr app = find_application(p, fg, control, r.error);
  if (!app) return std::nullopt;
  std::string not_responding = core::format(kNotRespondingText, fg.app.value_or(kUnnamedApp), *fg.pid);
  SearchLimits limits = ui_search_limits(*p.monotonic, kSearchNodeBudget, control.time_budget);
  limits.stop = control.stop;
  SearchOutcome found = search_application(app, q, fg.window_title, limits);
  if (found.stopped) {
    r.error = kStoppedByKillSwitchText;
    return std::nullopt;
  }
  // Calls that ran out of the search's time and nothing found: an application still busy answers
  // a call given the usual time, one that stopped does not.
  if (!found.best && found.calls_cut_short) (void)app->answers();
  if (app->not_responding()) {
    r.error = std::move(not_responding);
    return std::nullopt;
  }
  if (!found.best) {
    r.error = core::format(kNoMatchText, q.name, action_ops::debug_optional(q.role));
    if (found.cut) *r.error += core::format(kSearchCutNote, found.visited, found.elapsed_ms);
    if (found.grid_cells_unread > 0) *r.error += core::format(kGridUnreadNote, found.grid_cells_unread);
    return std::nullopt;
  }
  if (cut_short_before_full_match(found)) {
    set_match(r, *found.best);
    r.error = core::format(kSearchCutWorseText, found.visited, found.elapsed_ms, found.best->name, found.best->score,
                           found.best_possible);
    return std::nullopt;
  }
  if (bring_into_view(p, *found.best) == InView::Refused) {
    set_match(r, *found.best);
    r.error = found.best->element->not_responding() ? not_responding : core::format(kOutOfViewText, found.best->name);
    return std::nullopt;
  }
  if (control.stop && control.stop()) {
    r.error = kStoppedByKillSwitchText;
    return std::nullopt;
  }
  return Located{std::move(*found.best), std::move(app), std::move(not_responding)};
}

// The fields both answers begin with.
template <class Result>
OJson match_json(const Result& r) {
  OJson o = OJson::object();
  o["ok"] = r.ok;
  o["matched_name"] = opt_json(r.matched_name);
  o["matched_role"] = opt_json(r.matched_role);
  o["matched_score"] = r.matched_score;
  return o;
}

}  // namespace

OJson to_json(const UiActionResult& r) {
  OJson o = match_json(r);
  o["prior_value"] = opt_json(r.prior_value);
  o["supported_patterns"] = r.supported_patterns;
  o["duration_ms"] = r.duration_ms;
  o["error"] = opt_json(r.error);
  o["backend"] = kUiBackend;
  return o;
}

OJson to_json(const UiBoundsResult& r) {
  OJson o = match_json(r);
  o["x"] = r.x;
  o["y"] = r.y;
  o["width"] = r.width;
  o["height"] = r.height;
  o["error"] = opt_json(r.error);
  o["backend"] = kUiBackend;
  o["duration_ms"] = r.duration_ms;
  return o;
}

int32_t to_i32_coordinate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);  // truncates toward zero
}

namespace {

// Each element action on the element found, writing its outcome into `r`: each first consults the
// rules (action_rules.hpp) that keep it harmless. None of them answers ok without reading its
// effect back where the toolkit shows one. Those that press or select answer false when they
// refused a greyed-out control (that answer stands even should the application stop answering).

// The refusals every action consults first: a greyed-out control, a window behind a modal dialog.
std::optional<std::string> refusal_before_acting(platform::AxElement& app, platform::AxElement& el, const AxMatch& m) {
  if (auto refusal = greyed_out_refusal(el, m)) return refusal;
  return blocked_by_dialog_refusal(app, el, m);
}

bool click_element(platform::Platform& p, platform::AxElement& app, platform::AxElement& el, const AxMatch& m,
                   UiActionResult& r) {
  if (auto refusal = refusal_before_acting(app, el, m)) {
    r.error = std::move(refusal);
    return false;
  }
  const PressOutcome pressed = press(p, app, el);
  r.menu_closed = pressed.menu_closed;
  if (auto text = pointer_press_text(pressed.code, m.name)) {
    r.error = std::move(text);
    return true;
  }
  if (pressed.unconfirmed) {
    r.error = core::format(kPressUnconfirmedText, m.name);
    return true;
  }
  take_outcome(r, el, m.role, pressed.code, platform::kAxActionUnsupported, kPressUnsupportedText, kPressFailedText);
  return true;
}

void type_into_element(platform::Platform& p, platform::AxElement& app, platform::AxElement& el, const AxMatch& m,
                       const UiAction& action, const UiSearchControl& control, UiActionResult& r) {
  if (auto refusal = typing_refusal(el, m)) {
    r.supported_patterns = probe_ax_actions(el);
    r.error = std::move(refusal);
    return;
  }
  if (auto refusal = refusal_before_acting(app, el, m)) {
    r.error = std::move(refusal);
    return;
  }
  // A secret field's content is never read.
  const bool secret = el.is_secure_text();
  if (action.capture_prior && !secret) {
    StrAttr prior = el.string_attr("AXValue");
    if (prior.state == StrAttr::State::Text && !prior.text.empty()) r.prior_value = prior.text;
  }
  if (action.text.find('\0') != std::string::npos) {
    r.error = kNulTextText;
    return;
  }
  const int code = el.set_string("AXValue", action.text);
  if (code == platform::kAxSuccess && read_back(p, [&] { return holds_text(el, action.text, secret); })) {
    r.ok = true;
    return;
  }
  if (el.not_responding()) return;
  // The field refused editable text, or took it without changing: a field that takes the
  // keyboard focus is typed into key by key.
  if (KeyTyping keys = type_with_keys(p, el, m.role, action.text, control.stop); keys.error) {
    // What the field holds answers: a write that the application applied late has arrived all the
    // same. A field that cannot be read back (a secret one of unknown length) is not taken as done.
    if (holds_text_read(el, action.text, secret)) {
      r.ok = true;
      return;
    }
    // A control that takes no focus either keeps the answer of the refused write.
    const bool not_tried = !keys.tried;
    if (code == platform::kAxAttributeUnsupported && not_tried) {
      r.supported_patterns = probe_ax_actions(el);
      r.error = core::format(kValueUnsupportedText, m.role);
    } else if (code != platform::kAxSuccess && not_tried) {
      r.error = failed_text(kValueFailedText, code);
    } else {
      r.error = std::move(keys.error);
    }
    return;
  }
  r.typed_with_keys = true;
  if (read_back(p, [&] { return holds_text(el, action.text, secret); }))
    r.ok = true;
  else
    r.error = kTypeNoEffectText;
}

bool select_element(platform::Platform& p, platform::AxElement& app, platform::AxElement& el, const AxMatch& m,
                    UiActionResult& r) {
  if (auto refusal = refusal_before_acting(app, el, m)) {
    r.error = std::move(refusal);
    return false;
  }
  // The combo box itself, found by the value it shows: that choice holds already.
  if (m.role == "ComboBox" && combo_box_shows(el, m.name)) {
    r.ok = true;
    return true;
  }
  if (const platform::AxElementPtr combo = enclosing_combo_box(el)) {
    if (choose_in_combo_box(p, *combo, el, m.name)) {
      r.ok = true;
    } else {
      const std::optional<std::string> value = combo_box_value(*combo);
      r.error = value ? core::format(kComboNoEffectText, m.name, *value) : core::format(kComboUnreadText, m.name);
    }
    return true;
  }
  const int code = select_through_selection(el);
  if (code != platform::kAxSuccess) {
    r.error = failed_text(kSelectFailedText, code);
    return true;
  }
  // Only a selection read back is done.
  bool readable = false;
  const bool picked = read_back(p, [&] {
    const std::optional<bool> now = el.selection_holds();
    readable = readable || now.has_value();
    return now == true;
  });
  if (picked)
    r.ok = true;
  else
    r.error = readable ? kSelectNoEffectText : kSelectUnreadText;
  return true;
}

bool toggle_element(platform::Platform& p, platform::AxElement& app, platform::AxElement& el, const AxMatch& m,
                    UiActionResult& r) {
  if (auto refusal = refusal_before_acting(app, el, m)) {
    r.error = std::move(refusal);
    return false;
  }
  const std::optional<platform::AxStates> before = el.states();
  const PressOutcome pressed = press(p, app, el);
  r.menu_closed = pressed.menu_closed;
  if (auto text = pointer_press_text(pressed.code, m.name)) {
    r.error = std::move(text);
    return true;
  }
  if (pressed.code != platform::kAxSuccess) {
    r.error = failed_text(kToggleFailedText, pressed.code);
    return true;
  }
  // A control with no on/off state (a plain button) has nothing to read back but what the press
  // itself read back.
  if (!before || !(before->checkable || before->checked || before->pressed)) {
    if (pressed.unconfirmed)
      r.error = core::format(kPressUnconfirmedText, m.name);
    else
      r.ok = true;
    return true;
  }
  const bool flipped = read_back(p, [&] {
    auto now = el.states();
    return now && !same_switch_state(*now, *before);
  });
  if (flipped)
    r.ok = true;
  else
    r.error = core::format(kToggleNoEffectText, before->checked || before->pressed ? "on" : "off");
  return true;
}

}  // namespace

UiActionResult perform_ui_action(platform::Platform& p, const UiElementQuery& q, const UiAction& action,
                                 const UiSearchControl& control) {
  UiActionResult r;
  std::optional<Located> found = locate(p, q, control, kPermissionText, kSwitchOffText, r);
  if (!found) return r;
  AxMatch& m = found->match;
  set_match(r, m);
  if (m.score < kMinMatchScore) {
    r.error = core::format(kBelowThresholdText, m.score, kMinMatchScore);
    return r;
  }
  platform::AxElement& el = *m.element;
  bool acted = true;
  switch (action.kind) {
    case UiActionKind::Click:
      acted = click_element(p, *found->app, el, m, r);
      break;
    case UiActionKind::Type:
      type_into_element(p, *found->app, el, m, action, control, r);
      break;
    case UiActionKind::Select:
      acted = select_element(p, *found->app, el, m, r);
      break;
    case UiActionKind::Toggle:
      acted = toggle_element(p, *found->app, el, m, r);
      break;
  }
  if (acted && !r.ok && el.not_responding()) {
    r.supported_patterns.clear();
    r.error = found->not_responding;
  }
  if (r.menu_closed && r.error) *r.error += kMenuClosedNote;
  return r;
}

UiBoundsResult read_ui_bounds(platform::Platform& p, const UiElementQuery& q, const UiSearchControl& control) {
  UiBoundsResult r;
  std::optional<Located> found = locate(p, q, control, kPermissionShortText, kSwitchOffShortText, r);
  if (!found) return r;
  AxMatch& m = found->match;
  if (m.score < kMinMatchScore) {
    set_match(r, m);
    r.error = core::format(kBoundsBelowThresholdText, m.score, kMinMatchScore);
    return r;
  }
  PairAttr pos = m.element->position();
  if (pos.state != PairAttr::State::Value) {
    r.error = m.element->not_responding() ? found->not_responding
              : pos.state == PairAttr::State::Absent ? kNoPositionText
                                                     : kBadPositionText;
    return r;
  }
  PairAttr size = m.element->size();
  if (size.state != PairAttr::State::Value) {
    r.error = m.element->not_responding() ? found->not_responding
              : size.state == PairAttr::State::Absent ? kNoSizeText
                                                      : kBadSizeText;
    return r;
  }
  r.ok = true;
  set_match(r, m);
  r.x = to_i32_coordinate(pos.a);
  r.y = to_i32_coordinate(pos.b);
  r.width = to_i32_coordinate(size.a);
  r.height = to_i32_coordinate(size.b);
  return r;
}

OJson ui_action_command(platform::Platform& p, store::Store& store, const perception::KillSwitch& kill, action_ops::UiRateLimiter& limiter,
                        const UiElementQuery& q, const UiAction& action, const std::string& token,
                        const UiSearchSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  // Taken before the gate reads the switch: a switch turned on after that reading ends the search.
  const std::stop_token stop = kill.stop_token();
  action_ops::GateResult g = action_ops::ui_action_gate(store, kill, limiter, *p.monotonic, q.name, token);
  if (!g.passed) fail(g.refusal);
  UiActionResult r = perform_ui_action(p, q, action, {settings.time_budget, [stop] { return stop.stop_requested(); }});
  // Quitting ends the search as the switch does; the answer says which it was.
  if (r.error == kStoppedByKillSwitchText && kill.quitting()) r.error = kQuittingText;
  r.duration_ms = elapsed_ms(started);

  perception::ActionRecord row = ui_journal_row("WRITE", g, r.ok, r.duration_ms, r.error);
  row.target = action_ops::quoted_name(q.name);
  switch (action.kind) {
    case UiActionKind::Click:
      row.verb = "click";
      row.command = core::format(kClickCommand, action_ops::debug_optional(q.role), action_ops::debug_optional(q.klass));
      if (r.menu_closed && r.ok) *row.command += kMenuClosedNote;
      row.rollback = std::string(kClickRollback);
      break;
    case UiActionKind::Type:
      row.verb = "type";
      row.command = core::format(kTypeCommand, text::char_count(action.text), action_ops::debug_optional(q.role));
      if (r.typed_with_keys) *row.command += kTypedWithKeysNote;
      if (r.prior_value)
        row.rollback = core::format(kTypeRollback, text::char_count(*r.prior_value),
                                    text::cut_utf8(*r.prior_value, kPriorValueJournalBytes));
      break;
    case UiActionKind::Select:
      row.verb = "select";
      row.command = core::format(kRoleCommand, action_ops::debug_optional(q.role));
      row.rollback = std::string(kSelectRollback);
      break;
    case UiActionKind::Toggle:
      row.verb = "toggle";
      row.command = core::format(kRoleCommand, action_ops::debug_optional(q.role));
      if (r.menu_closed && r.ok) *row.command += kMenuClosedNote;
      row.rollback = std::string(kToggleRollback);
      break;
  }
  perception::journal_insert_action(store, row);
  return to_json(r);
}

OJson ui_bounds_command(platform::Platform& p, store::Store& store, const perception::KillSwitch& kill, action_ops::UiRateLimiter& limiter,
                        const UiElementQuery& q, const std::string& token, const UiSearchSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  const std::stop_token stop = kill.stop_token();
  action_ops::GateResult g = action_ops::ui_action_gate(store, kill, limiter, *p.monotonic, q.name, token);
  if (!g.passed) fail(g.refusal);
  UiBoundsResult r = read_ui_bounds(p, q, {settings.time_budget, [stop] { return stop.stop_requested(); }});
  // Quitting ends the search as the switch does; the answer says which it was.
  if (r.error == kStoppedByKillSwitchText && kill.quitting()) r.error = kQuittingText;
  r.duration_ms = elapsed_ms(started);

  perception::ActionRecord row = ui_journal_row("READ", g, r.ok, r.duration_ms, r.error);
  row.verb = "get_bounds";
  row.target = action_ops::quoted_name(q.name);
  perception::journal_insert_action(store, row);
  return to_json(r);
}

OJson highlight_bounds(const HighlightArgs& a) {
  uint64_t duration = a.duration_ms ? std::clamp<uint64_t>(*a.duration_ms, 30, 5000) : 200;
  int32_t thickness = a.thickness_px ? std::clamp<int32_t>(*a.thickness_px, 1, 12) : 3;
  auto side = [](int32_t v) { return std::max<int64_t>(std::max<int64_t>(v, 0) + 2, 4); };
  OJson rect = OJson::object();
  rect["x"] = static_cast<int64_t>(a.x) - 1;
  rect["y"] = static_cast<int64_t>(a.y) - 1;
  rect["w"] = side(a.w);
  rect["h"] = side(a.h);
  OJson o = OJson::object();
  o["ok"] = false;
  o["duration_ms"] = duration;
  o["thickness_px"] = thickness;
  o["rect"] = rect;
  o["error"] = kHighlightText;
  o["backend"] = kHighlightBackend;
  return o;
}

}  // namespace velmo::app_driver
