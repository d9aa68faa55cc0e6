#pragma once
// Driving one control of the frontmost application by its label: press, set text, select,
// toggle, read its screen rectangle. Each passes the UI gate and writes one journal row.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_driver/ax_search.hpp"
#include "core/json.hpp"

namespace velmo::platform {
struct Platform;
}  // namespace velmo::platform

namespace velmo::action_ops {
class UiRateLimiter;
}  // namespace velmo::action_ops
namespace velmo::perception {
class KillSwitch;
}  // namespace velmo::perception
namespace velmo::store {
class Store;
}  // namespace velmo::store

namespace velmo::app_driver {

inline constexpr const char* kUiBackend = "atspi";
inline constexpr const char* kPermissionText =
    "Accessibility permission not granted. Open your desktop's Settings → Accessibility and turn on "
    "assistive technologies, so the AT-SPI bus runs for Velmo Agent.";
inline constexpr const char* kPermissionShortText = "Accessibility permission not granted";
// The desktop's accessibility switch is off: applications such as Chromium then hide their controls.
// Only the user turns it on; it is never changed for them.
inline constexpr const char* kSwitchOffText =
    "Accessibility permission not granted. The desktop's accessibility switch (org.a11y.Status IsEnabled) is "
    "off: open your desktop's Settings → Accessibility and turn on assistive technologies (or run gsettings set "
    "org.gnome.desktop.interface toolkit-accessibility true), then restart the application, so it shows its "
    "controls to Velmo Agent.";
inline constexpr const char* kSwitchOffShortText =
    "Accessibility permission not granted: the desktop's accessibility switch (org.a11y.Status IsEnabled) is off";
// The application did not answer an accessibility call within its time-out: the application's
// name (or "application") and its pid.
inline constexpr const char* kNotRespondingText = "{} (pid {}) is not responding";
inline constexpr const char* kUnnamedApp = "application";
inline constexpr const char* kNoPidText = "no foreground pid available";
inline constexpr const char* kNoAppText = "AXUIElementCreateApplication({}) returned null";
// The application is connected to the accessibility bus but has not registered there within the
// wait: its name (or "application") and its pid.
inline constexpr const char* kNotRegisteredText =
    "{} (pid {}) is connected to the accessibility bus but has not registered its controls there yet (an "
    "application does so moments after it starts): try again in a moment, or restart the application if this "
    "persists";
// How long a query waits for the frontmost application to register with the accessibility bus once
// it is connected (Chromium takes up to about a second after its window shows), in polls.
inline constexpr int kRegistrationPolls = 100;
inline constexpr int64_t kRegistrationPollMs = 50;
inline constexpr const char* kNoMatchText = "no matching AX element for name='{}' role={}";
inline constexpr const char* kBelowThresholdText =
    "best match score {:.2f} below MIN_MATCH_SCORE {:.2f} · refusing to drive";
inline constexpr const char* kBoundsBelowThresholdText = "best score {:.2f} below MIN {:.2f}";
inline constexpr const char* kPressUnsupportedText = "AXPress unsupported for role={}";
inline constexpr const char* kPressFailedText = "AXPress failed: err={}";
inline constexpr const char* kValueUnsupportedText = "AXValue not settable for role={}";
inline constexpr const char* kValueFailedText = "SetAttributeValue AXValue failed: err={}";
inline constexpr const char* kSelectFailedText = "AXSelected=true failed: err={}";
inline constexpr const char* kToggleFailedText = "AXPress (toggle) failed: err={}";
// What a failed accessibility call's code means, after the code in the texts above.
inline constexpr const char* kCodeMeaningNote = " · {}";
inline constexpr const char* kCallRefusedMeaning =
    "the application did not carry the action out: it refused the call or answered it with an error";
inline constexpr const char* kActionUnsupportedMeaning = "the control offers no such action";
inline constexpr const char* kAttributeUnsupportedMeaning = "the control does not take that value";
inline constexpr const char* kCallFailedMeaning = "the accessibility call failed";
// A press with the pointer that was not made: the control's label.
inline constexpr const char* kOffScreenText =
    "'{}' is out of view: its place lies outside the screen · refusing to drive: a click there would land on "
    "whatever lies at the screen's edge; move or resize its window so the control shows on the screen first";
inline constexpr const char* kCoveredText =
    "'{}' is out of view: another window lies over its place · refusing to drive: bring its window to the front "
    "first";
inline constexpr const char* kNotShowingText =
    "'{}' does not show on the screen (nor does a menu that leads to it, once opened) · refusing to drive: nothing "
    "was clicked; open what holds it first";
inline constexpr const char* kMenuStayedOpenText =
    "'{}' was clicked, but its menu stayed open: the item was not chosen";
inline constexpr const char* kWindowUnsureText =
    "'{}' is out of view: another window of the application with the same title lies at its place, and the two "
    "cannot be told apart · refusing to drive: nothing was clicked; close or move the other window first";
inline constexpr const char* kMenuOpenText =
    "a menu of the application was open and did not close with Escape · refusing to drive: '{}' was not clicked (the "
    "click would only have closed the menu); close the menu first";
// A press that first closed an open menu of the application with Escape says so.
inline constexpr const char* kMenuClosedNote = " · a menu of the application was open: it was closed first (Escape)";
// A press with the pointer whose effect could not be read back: the control's label.
inline constexpr const char* kPressUnconfirmedText =
    "the click on '{}' was sent with the pointer but could not be confirmed: nothing readable changed (its states, "
    "the texts, values and states in its window, the application's windows and their titles); check the "
    "application before pressing again";
// The control's window is blocked by a modal dialog: the control's label and the dialog's title.
inline constexpr const char* kBlockedByDialogText =
    "'{}' is in a window blocked by the dialog '{}' · refusing to drive: the application takes no input there while "
    "the dialog is open; answer or close the dialog first";
inline constexpr const char* kUntitledDialog = "(untitled)";
// A search cut short by its budgets: what it read, and how to narrow it.
inline constexpr const char* kSearchCutNote =
    " · search cut short after {} elements in {} ms: narrow it with a role, or bring the control's window to "
    "the front";
// A grid too big to read (a spreadsheet's) was passed over: its number of cells.
inline constexpr const char* kGridUnreadNote =
    " · a grid of {} cells was not read (its cells cannot be addressed by name)";
// The best match is scrolled out of view and would not come into view: the element's label.
inline constexpr const char* kOutOfViewText =
    "'{}' is out of view and could not be scrolled into view · refusing to drive: scroll it into view first";
// The kill switch was turned on while the command searched or was about to act.
inline constexpr const char* kStoppedByKillSwitchText =
    "stopped by the kill switch before acting: Orvu paused (kill switch) — un-pause in Permission Center to allow "
    "UI driving";
inline constexpr const char* kSearchCutWorseText =
    "search cut short after {} elements in {} ms before a full match was found (best so far '{}' scoring {:.2f}, "
    "a full match scores {:.2f}) · refusing to drive: narrow it with a role, or bring the control's window to the "
    "front";
// The action was taken but reading the control back shows it did not happen.
inline constexpr const char* kTypeNoEffectText =
    "typing changed nothing: the control does not read back the typed text afterwards";
inline constexpr const char* kTypeNotTextFieldText =
    "typing changed nothing: the control (role={}) takes neither text nor the keyboard focus; address the text "
    "field itself, for example with role \"Edit\"";
inline constexpr const char* kFocusRefusedText =
    "typing changed nothing: the text field did not take the keyboard focus, so no key was sent";
// The control is greyed out (neither sensitive nor enabled): its label and control type. Typing is
// refused with it too.
inline constexpr const char* kDisabledText =
    "'{}' (role={}) is disabled (not sensitive, not enabled) · refusing to drive: the application does not take "
    "it now; do what enables it first";
inline constexpr const char* kToggleNoEffectText = "toggling changed nothing: the control is still {} afterwards";
inline constexpr const char* kSelectNoEffectText = "selecting changed nothing: the item is still not selected afterwards";
// A combo box's choice that did not take: the item's label and what the combo box still shows.
inline constexpr const char* kComboNoEffectText =
    "choosing '{}' changed nothing: the combo box still shows '{}' afterwards";
// A combo box's choice whose value cannot be read back (no selection, text, number or selected
// item): the item's label.
inline constexpr const char* kComboUnreadText =
    "choosing '{}' could not be checked: the combo box's value cannot be read back, so whether it holds the item is "
    "unknown; check the application before choosing again";
inline constexpr const char* kSelectUnreadText =
    "selecting could not be checked: the item's state cannot be read back, so whether it is selected is unknown";
// The type row's note when the text went in through key synthesis.
inline constexpr const char* kTypedWithKeysNote = " · via=key synthesis";
inline constexpr const char* kNulTextText = "text contains a NUL character and cannot be typed";
inline constexpr const char* kNoPositionText = "element has no AXPosition attribute";
inline constexpr const char* kBadPositionText = "AXValueGetValue failed for AXPosition (unexpected type)";
inline constexpr const char* kNoSizeText = "element has no AXSize attribute";
inline constexpr const char* kBadSizeText = "AXValueGetValue failed for AXSize (unexpected type)";

// The journal's record of an action: the element's role and class, or the length of the text typed.
inline constexpr const char* kClickCommand = "role={} class={}";
inline constexpr const char* kTypeCommand = "text_len={} · role={}";
inline constexpr const char* kRoleCommand = "role={}";
inline constexpr const char* kClickRollback = "No automatic rollback for clicks — undo depends on the app.";
inline constexpr const char* kTypeRollback = "Restore prior value ({} chars). Was: {}";
inline constexpr const char* kSelectRollback =
    "Reverse: select the previous item / call ui_select on the prior label.";
inline constexpr const char* kToggleRollback = "Reverse: call ui_toggle on the same element again.";

inline constexpr const char* kHighlightBackend = "not-implemented-linux";
inline constexpr const char* kHighlightText =
    "visual highlight not implemented on Linux yet (it needs a borderless, click-through transparent "
    "overlay window). Actions still perform correctly, only the pre-flash preview is skipped.";

enum class UiActionKind { Click, Type, Select, Toggle };
struct UiAction {
  UiActionKind kind = UiActionKind::Click;
  std::string text;           // Type
  bool capture_prior = true;  // Type
};

struct UiActionResult {
  bool ok = false;
  std::optional<std::string> matched_name;
  std::optional<std::string> matched_role;
  double matched_score = 0.0;
  std::optional<std::string> prior_value;
  std::vector<std::string> supported_patterns;
  uint64_t duration_ms = 0;
  std::optional<std::string> error;
  bool typed_with_keys = false;  // the text was typed as keys into the focused field (journal only)
  bool menu_closed = false;      // an open menu was closed with Escape before the press
};
core::OJson to_json(const UiActionResult& r);

struct UiBoundsResult {
  bool ok = false;
  std::optional<std::string> matched_name;
  std::optional<std::string> matched_role;
  double matched_score = 0.0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  std::optional<std::string> error;
  uint64_t duration_ms = 0;
};
core::OJson to_json(const UiBoundsResult& r);

// How one command searches: its time budget, and what ends it at once (the kill switch).
struct UiSearchControl {
  std::chrono::nanoseconds time_budget = kSearchTimeBudget;
  std::function<bool()> stop;
};

// Everything after the gate for click, type, select and toggle (duration_ms left 0).
UiActionResult perform_ui_action(platform::Platform& p, const UiElementQuery& q, const UiAction& action,
                                 const UiSearchControl& control = {});
// Everything after the gate for the bounds query (duration_ms left 0).
UiBoundsResult read_ui_bounds(platform::Platform& p, const UiElementQuery& q, const UiSearchControl& control = {});

// Gate, action, journal row; throws CommandError with the gate's refusal. The kill switch also ends
// the search; `settings` holds the search's budget.
core::OJson ui_action_command(platform::Platform& p, store::Store& store, const perception::KillSwitch& kill, action_ops::UiRateLimiter& limiter,
                              const UiElementQuery& q, const UiAction& action, const std::string& token,
                              const UiSearchSettings& settings = {});
core::OJson ui_bounds_command(platform::Platform& p, store::Store& store, const perception::KillSwitch& kill, action_ops::UiRateLimiter& limiter,
                              const UiElementQuery& q, const std::string& token, const UiSearchSettings& settings = {});

struct HighlightArgs {
  int32_t x = 0, y = 0, w = 0, h = 0;
  std::optional<uint64_t> duration_ms;
  std::optional<int32_t> thickness_px;
};
core::OJson highlight_bounds(const HighlightArgs& a);

// A screen coordinate as a signed 32-bit number: truncated toward zero, clamped, NaN as 0.
int32_t to_i32_coordinate(double v);

}  // namespace velmo::app_driver
