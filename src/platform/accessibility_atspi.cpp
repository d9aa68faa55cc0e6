// AT-SPI (libatspi) behind the accessibility interface.
//
// libatspi is not thread-safe and aborts the process when it is used without a reachable
// accessibility bus, so every call goes through one lock and nothing is called before a bus is
// known to be there. Calls into an application time out after a short while, so a hung
// application costs seconds, not the program: the first call that goes unanswered marks the whole
// application as not responding, and no further call is made into it.
#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/atspi_roles.hpp"
#include "core/glib_ptr.hpp"
#include "platform/accessibility.hpp"
#include "platform/accessibility_x11.hpp"
#include "platform/atspi_names.hpp"
#include "platform/atspi_ptr.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::platform {

std::recursive_mutex& atspi_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

namespace {

constexpr int kCallTimeoutMs = 2000;
// A failed call that took this long ran into its time-out, whatever error text it carries.
constexpr auto kHungAfter = std::chrono::milliseconds(kCallTimeoutMs * 9 / 10);
// How long the question that tells a slow application from one that stopped may take.
constexpr int kProbeTimeoutMs = 500;
// How long reading the desktop's accessibility switch may take.
constexpr int kSwitchTimeoutMs = 1000;
constexpr int kMaxParentSteps = 64;
// Children of a top-level window read at most when looking for an open popover among them.
constexpr gint kPopoverSlots = 64;
// Levels above an element that selecting looks through for its list or table.
constexpr int kMaxSelectionSteps = 6;
// How long an action call's reply is waited for, and the step of the waits for a menu to show.
constexpr int kActionReplyMs = 300;
constexpr int kActionWindowPollMs = 50;
// How long (polls of kActionWindowPollMs) a menu opened with the pointer is waited for.
constexpr int kPointerShowPolls = 60;
// Kept from a limited call's time for what follows it.
constexpr int64_t kTimeoutSlackMs = 10;

using Steady = std::chrono::steady_clock;

// What the elements of one application share: whether it has stopped answering, and the X display
// its windows are on (window-relative bounds are moved by the window's place on that display).
struct AppLink {
  std::atomic<bool> hung{false};
  // While a search runs: when its time ends (steady clock, ns; 0 when no search bounds the calls),
  // and whether a call ran out of that time.
  std::atomic<int64_t> bound_until_ns{0};
  std::atomic<bool> cut_short{false};
  AtspiPtr<AtspiAccessible> app;  // the application element
  uint32_t pid = 0;
  std::string display;
  // How far each top-level window moves the positions read in it, decided once per command.
  std::vector<std::pair<AtspiPtr<AtspiAccessible>, std::pair<double, double>>> window_offsets;
  // The accessibility bus's address (for reading ahead over connections of our own; empty without
  // one) and the application's name on it.
  std::string bus_address;
  std::string bus_name;
  // Whether the application is a GTK 2 or 3 one (its menu items are pressed with the pointer), and
  // a GTK 2 one.
  std::optional<bool> old_gtk;
  bool gtk2 = false;
  std::optional<bool> qt;  // whether it is a Qt application
};

bool is_timeout(const GError* e) {
  if (!e) return false;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    return true;
  // libatspi passes D-Bus errors on under its own domain, with the D-Bus text.
  const char* m = e->message ? e->message : "";
  return std::strstr(m, "NoReply") || std::strstr(m, "Timeout") || std::strstr(m, "timeout") ||
         std::strstr(m, "Did not receive a reply");
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// Whether the application answers a cheap question (its number of windows) within a short time.
bool answers_probe(AppLink& link) {
  if (!link.app) return false;
  atspi_set_timeout(kProbeTimeoutMs, -1);
  GErrorPtr err;
  const auto t0 = Steady::now();
  const gint n = atspi_accessible_get_child_count(link.app.get(), err.out());
  atspi_set_timeout(kCallTimeoutMs, -1);
  return !err && n >= 0 && Steady::now() - t0 < std::chrono::milliseconds(kProbeTimeoutMs);
}

// Watches one call into an application: a time-out, or a call that took about as long as one
// (libatspi does not always report it as an error), marks the application hung.
//
// While a search bounds the calls (or the caller gives a shorter `limit_ms`), the call is given
// only the time left, and running out of it is no sign of a hung application: a large tree takes
// a while to search, and an application still busy with a search given up earlier answers late.
// libatspi waits for a reply in slices each as long as the whole time-out and looks at the clock
// only between them, so a call can end up to twice its time-out: half the time left is given (less
// a little for the answer).
class CallWatch {
 public:
  explicit CallWatch(AppLink& link, int64_t limit_ms = 0) : link_(link) {
    int64_t left = -1;
    if (const int64_t until = link.bound_until_ns.load(); until != 0) left = std::max<int64_t>((until - steady_ns()) / 1'000'000, 0);
    if (limit_ms > 0 && (left < 0 || limit_ms < left)) left = limit_ms;
    if (left >= 0 && left < kCallTimeoutMs) {
      limited_ = true;
      left_ = std::chrono::milliseconds(left);
      given_ = std::chrono::milliseconds(std::max<int64_t>((left - kTimeoutSlackMs) / 2, 1));
      atspi_set_timeout(static_cast<gint>(given_.count()), -1);
    }
  }
  ~CallWatch() {
    if (limited_) atspi_set_timeout(kCallTimeoutMs, -1);
  }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // No time is left for the call: the caller skips it (and the call counts as cut short).
  bool no_time_left() {
    if (!limited_ || left_.count() > kTimeoutSlackMs) return false;
    link_.cut_short.store(true);
    return true;
  }
  // Looks at how the call ended; true when it ran out of its time.
  bool check(const GErrorPtr& err) {
    const bool timed_out = err && is_timeout(err.get());
    const auto took = Steady::now() - t0_;
    if (limited_) {
      if (!timed_out && took < given_) return false;
      link_.cut_short.store(true);
      return true;
    }
    if (!timed_out && took < kHungAfter) return false;
    // One slow answer (an application building the tree of a window it just opened) is no hang:
    // only one that does not answer a quick question either is not responding.
    if (!answers_probe(link_)) link_.hung.store(true);
    return true;
  }

 private:
  AppLink& link_;
  Steady::time_point t0_ = Steady::now();
  bool limited_ = false;
  std::chrono::milliseconds left_{0};
  std::chrono::milliseconds given_{0};  // the time-out the call was given
};

bool env_set(const Environment& env, const char* name) {
  const auto v = env.get(name);
  return v && !v->empty();
}

// Whether the X display advertises an accessibility bus (the AT_SPI_BUS root-window property).
bool x11_advertises_bus(const Environment& env) {
  if (!env_set(env, "DISPLAY") || env_set(env, "WAYLAND_DISPLAY")) return false;
  return x11_advertises_atspi_bus(*env.get("DISPLAY"));
}

// libatspi finds its bus through AT_SPI_BUS_ADDRESS, the X root window, or the session bus.
// Without any of them it would try to start a session bus of its own (or abort later), so it is
// only initialised when one of them is there.
bool bus_known(const Environment& env) {
  return env_set(env, "AT_SPI_BUS_ADDRESS") || env_set(env, "DBUS_SESSION_BUS_ADDRESS") || x11_advertises_bus(env);
}

bool g_inited = false;

bool ensure_init(const Environment& env) {
  if (g_inited) return true;
  if (!bus_known(env)) return false;
  atspi_set_timeout(kCallTimeoutMs, -1);
  int rc = atspi_init();
  if (rc == 0 || rc == 1) {
    g_inited = true;
    return true;
  }
  // A failed start leaves libatspi marked as started; undo that so a later call may retry.
  atspi_exit();
  return false;
}


std::optional<std::string> take_string(gchar* s) {
  GCharPtr owned(s);
  if (!owned) return std::nullopt;
  return std::string(owned.get());
}

// ---- elements ---------------------------------------------------------------------------------

// The states the controls are judged by, from `has` (whether the element has a state); a defunct
// element has none.
template <class Has>
AxStates states_from(const Has& has) {
  if (has(ATSPI_STATE_DEFUNCT)) return AxStates{};
  AxStates out;
  out.showing = has(ATSPI_STATE_SHOWING);
  out.visible = has(ATSPI_STATE_VISIBLE);
  out.focusable = has(ATSPI_STATE_FOCUSABLE);
  out.focused = has(ATSPI_STATE_FOCUSED);
  out.editable = has(ATSPI_STATE_EDITABLE);
  out.checkable = has(ATSPI_STATE_CHECKABLE);
  out.checked = has(ATSPI_STATE_CHECKED);
  out.pressed = has(ATSPI_STATE_PRESSED);
  out.indeterminate = has(ATSPI_STATE_INDETERMINATE);
  out.selectable = has(ATSPI_STATE_SELECTABLE);
  out.selected = has(ATSPI_STATE_SELECTED);
  out.expanded = has(ATSPI_STATE_EXPANDED);
  out.modal = has(ATSPI_STATE_MODAL);
  out.active = has(ATSPI_STATE_ACTIVE);
  out.sensitive = has(ATSPI_STATE_SENSITIVE);
  out.enabled = has(ATSPI_STATE_ENABLED);
  for (int t = ATSPI_STATE_INVALID + 1; t < ATSPI_STATE_LAST_DEFINED && !out.answered; ++t)
    out.answered = has(static_cast<AtspiStateType>(t));
  return out;
}

class AtspiElement final : public AxElement {
 public:
  AtspiElement(AtspiPtr<AtspiAccessible> acc, std::shared_ptr<AppLink> link)
      : acc_(std::move(acc)), link_(std::move(link)) {}

  StrAttr string_attr(std::string_view name) override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return StrAttr::absent();
    GErrorPtr err;
    if (name == "AXTitle" || name == "AXDescription") {
      CallWatch w(*link_);
      auto s = take_string(name == "AXTitle" ? atspi_accessible_get_name(acc(), err.out())
                                             : atspi_accessible_get_description(acc(), err.out()));
      w.check(err);
      // AT-SPI answers "" for a label that was never set: that is an absent one.
      if (err || !s || s->empty()) return StrAttr::absent();
      if (name == "AXTitle") *s = name_without_label_echo(acc(), std::move(*s));
      return StrAttr::of(std::move(*s));
    }
    if (name == "AXRole") {
      auto role = role_name();
      if (!role) return StrAttr::absent();
      return StrAttr::of(ax_role_for_atspi_role(*role));
    }
    if (name == "AXValue") {
      AtspiPtr<AtspiText> text(atspi_accessible_get_text_iface(acc()));
      if (!text) return StrAttr::absent();
      CallWatch w(*link_);
      auto s = take_string(atspi_text_get_text(text.get(), 0, -1, err.out()));
      w.check(err);
      if (err || !s) return StrAttr::absent();
      // GTK 4 answers "up to the end" (-1) with nothing at all: a text that comes back empty is
      // asked again up to its length, when it has one.
      if (s->empty()) {
        GErrorPtr count_err;
        CallWatch cw(*link_);
        const gint n = atspi_text_get_character_count(text.get(), count_err.out());
        cw.check(count_err);
        if (!count_err && n > 0) {
          GErrorPtr again_err;
          CallWatch aw(*link_);
          auto again = take_string(atspi_text_get_text(text.get(), 0, n, again_err.out()));
          aw.check(again_err);
          if (!again_err && again) *s = std::move(*again);
        }
      }
      return StrAttr::of(std::move(*s));
    }
    return StrAttr::absent();
  }

  ChildrenAttr children() override {
    std::lock_guard lk(atspi_mutex());
    ChildrenAttr out;
    if (hung()) return out;
    GErrorPtr err;
    CallWatch w(*link_);
    gint n = atspi_accessible_get_child_count(acc(), err.out());
    w.check(err);
    if (err || n < 0) return out;
    out.state = ChildrenAttr::State::Array;
    out.items.reserve(static_cast<size_t>(n));
    for (gint i = 0; i < n && !hung(); ++i) {
      GErrorPtr child_err;
      CallWatch cw(*link_);
      AtspiPtr<AtspiAccessible> c(atspi_accessible_get_child_at_index(acc(), i, child_err.out()));
      cw.check(child_err);
      out.items.push_back(c ? std::make_shared<AtspiElement>(std::move(c), link_) : nullptr);
    }
    return out;
  }

  std::optional<size_t> child_count() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return std::nullopt;
    GErrorPtr err;
    CallWatch w(*link_);
    gint n = atspi_accessible_get_child_count(acc(), err.out());
    w.check(err);
    if (err || n < 0) return std::nullopt;
    return static_cast<size_t>(n);
  }

  AxElementPtr child_at(size_t i) override {
    std::lock_guard lk(atspi_mutex());
    if (hung() || i > static_cast<size_t>(G_MAXINT)) return nullptr;
    GErrorPtr err;
    CallWatch w(*link_);
    AtspiPtr<AtspiAccessible> c(atspi_accessible_get_child_at_index(acc(), static_cast<gint>(i), err.out()));
    w.check(err);
    if (!c) return nullptr;
    return std::make_shared<AtspiElement>(std::move(c), link_);
  }

  std::optional<size_t> text_length() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return std::nullopt;
    AtspiPtr<AtspiText> text(atspi_accessible_get_text_iface(acc()));
    if (!text) return std::nullopt;
    GErrorPtr err;
    CallWatch w(*link_);
    gint n = atspi_text_get_character_count(text.get(), err.out());
    w.check(err);
    if (err || n < 0) return std::nullopt;
    return static_cast<size_t>(n);
  }

  std::optional<AxStates> states() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return std::nullopt;
    CallWatch w(*link_);
    AtspiPtr<AtspiStateSet> set(atspi_accessible_get_state_set(acc()));
    w.check(GErrorPtr{});
    if (!set) return std::nullopt;
    auto has = [&](AtspiStateType t) { return atspi_state_set_contains(set.get(), t) != FALSE; };
    AxStates out = states_from(has);
    // An empty set (ATSPI_STATE_INVALID aside) is also what libatspi answers when the call failed:
    // it is the application's own answer only when the application answers the next question.
    if (!out.answered && !has(ATSPI_STATE_DEFUNCT)) {
      GErrorPtr err;
      CallWatch rw(*link_);
      (void)atspi_accessible_get_role(acc(), err.out());
      rw.check(err);
      out.answered = !err && !hung();
    }
    return out;
  }

  std::optional<AxRect> extents() override {
    std::lock_guard lk(atspi_mutex());
    auto r = screen_extents(acc());
    if (!r) return std::nullopt;
    return AxRect{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                  static_cast<double>(r->height)};
  }

  bool takes_text() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return false;
    AtspiPtr<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(acc()));
    return et != nullptr;
  }

  int scroll_into_view() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return kAxFailure;
    AtspiPtr<AtspiComponent> comp(atspi_accessible_get_component_iface(acc()));
    if (!comp) return kAxActionUnsupported;
    GErrorPtr err;
    CallWatch w(*link_);
    gboolean ok = atspi_component_scroll_to(comp.get(), ATSPI_SCROLL_ANYWHERE, err.out());
    w.check(err);
    return (ok && !err) ? kAxSuccess : kAxFailure;
  }

  int focus() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return kAxFailure;
    AtspiPtr<AtspiComponent> comp(atspi_accessible_get_component_iface(acc()));
    if (!comp) return kAxActionUnsupported;
    GErrorPtr err;
    CallWatch w(*link_);
    gboolean ok = atspi_component_grab_focus(comp.get(), err.out());
    w.check(err);
    return (ok && !err) ? kAxSuccess : kAxFailure;
  }

  int perform_action(std::string_view action) override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return kAxFailure;
    AtspiPtr<AtspiAction> act(atspi_accessible_get_action_iface(acc()));
    if (!act) return kAxActionUnsupported;
    GErrorPtr err;
    CallWatch w(*link_);
    gint n = atspi_action_get_n_actions(act.get(), err.out());
    w.check(err);
    if (err) return kAxFailure;
    std::vector<std::string> names;
    for (gint i = 0; i < n; ++i) {
      GErrorPtr name_err;
      CallWatch nw(*link_);
      auto name = take_string(atspi_action_get_action_name(act.get(), i, name_err.out()));
      nw.check(name_err);
      if (hung()) return kAxFailure;
      names.push_back(name.value_or(""));
    }
    const auto index = pick_atspi_action(action, names);
    if (!index) return kAxActionUnsupported;
    if (action == "AXPress") switch (pressed_by_pointer()) {
        case PressWay::PointerMenuItem:
          return press_menu_item_with_pointer();
        case PressWay::PointerButton: {
          const auto centre = showing_centre(*this);
          return centre ? click_at(centre->first, centre->second, false) : kAxNotShowing;
        }
        case PressWay::Action:
          break;
      }
    GErrorPtr do_err;
    const auto started = Steady::now();
    // The reply is waited for only briefly: a toolkit that runs a modal dialog from the action
    // (Qt, GTK applications that call gtk_dialog_run) answers it only once the dialog closes, and a
    // client blocked on that reply meanwhile can leave both stuck.
    atspi_set_timeout(kActionReplyMs, -1);
    gboolean ok = atspi_action_do_action(act.get(), static_cast<gint>(*index), do_err.out());
    atspi_set_timeout(kCallTimeoutMs, -1);
    if (ok && !do_err) return kAxSuccess;
    if (!is_timeout(do_err.get()) && Steady::now() - started < std::chrono::milliseconds(kActionReplyMs * 9 / 10))
      return kAxFailure;
    // Unanswered so far: the toolkit took the call and answers it once the action has run (Qt runs
    // a modal dialog, or a slow slot on a busy machine, before it answers). An application that
    // still answers another call is carrying it out; one that does not is not responding.
    if (!window_count()) {
      link_->hung.store(true);
      return kAxFailure;
    }
    return kAxSuccess;
  }

  // GTK 2 and 3 carry out a menu item's or a button's action inside their accessibility bridge's
  // handling of the call: a modal dialog it runs (gtk_dialog_run) then waits on the bridge's own
  // connection, and the application never answers again. Their menu items and buttons are pressed
  // with the pointer instead, the way a person does: a menu item's menus opened one by one, then
  // the item or button clicked.
  PressWay press_way() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return PressWay::Action;
    return pressed_by_pointer();
  }

  PressWay pressed_by_pointer() {
    GErrorPtr err;
    CallWatch w(*link_);
    const AtspiRole role = atspi_accessible_get_role(acc(), err.out());
    w.check(err);
    if (err) return PressWay::Action;
    const bool item = role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM;
    if (!item && role != ATSPI_ROLE_PUSH_BUTTON) return PressWay::Action;
    if (!link_->old_gtk) {
      GErrorPtr name_err, version_err;
      std::string name = take_string(atspi_accessible_get_toolkit_name(acc(), name_err.out())).value_or("");
      const std::string version = take_string(atspi_accessible_get_toolkit_version(acc(), version_err.out())).value_or("");
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      link_->old_gtk = (name.find("gtk") != std::string::npos || name.find("gail") != std::string::npos) &&
                       !version.empty() && (version[0] == '2' || version[0] == '3');
      link_->gtk2 = *link_->old_gtk && version[0] == '2';
    }
    if (!*link_->old_gtk) return PressWay::Action;
    return item ? PressWay::PointerMenuItem : PressWay::PointerButton;
  }

  int click_at(int x, int y, bool in_popup) override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return kAxFailure;
    // The window in front at the point must be the element's own top-level window, or for an
    // element in a popup, one of the application's popups.
    if (in_popup) return click_code(x11_click_at(link_->display, link_->pid, {}, x, y, ClickInto::Popup));
    return click_code(x11_click_at(link_->display, link_->pid, window_identity(), x, y, ClickInto::OwnWindow));
  }

  std::optional<OpenPopup> open_popup() override {
    std::lock_guard lk(atspi_mutex());
    const std::optional<OpenPopups> open = x11_open_popups(link_->display, link_->pid);
    if (open && open->menus > 0) return OpenPopup::Menu;
    if (open_popover_in_own_window()) return OpenPopup::Popover;
    if (!open) return std::nullopt;
    return open->tool_tips > 0 ? OpenPopup::ToolTip : OpenPopup::Nothing;
  }

  // Whether a popover that takes the next click for itself is open in the element's own window. GTK 3
  // draws its popovers inside their window (no window of their own for the X server) and lists them
  // among the window's children, after its content: a child that shows, is modal (it holds a grab,
  // so a click anywhere else in the application only closes it) and pops up for a control. The
  // popover that holds the element is its own place, not in the way. Only the window's children are
  // read, at most kPopoverSlots of them.
  bool open_popover_in_own_window() {
    if (hung()) return false;
    AtspiPtr<AtspiAccessible> branch;
    const AtspiPtr<AtspiAccessible> top = top_window_of(&branch);
    if (!top) return false;
    GErrorPtr err;
    CallWatch w(*link_);
    const gint n = atspi_accessible_get_child_count(top.get(), err.out());
    w.check(err);
    if (err || n <= 0) return false;
    for (gint i = 0; i < std::min<gint>(n, kPopoverSlots) && !hung(); ++i) {
      GErrorPtr child_err;
      CallWatch cw(*link_);
      AtspiPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(top.get(), i, child_err.out()));
      cw.check(child_err);
      if (!child || (branch && same_object(child.get(), branch.get()))) continue;
      CallWatch sw(*link_);
      AtspiPtr<AtspiStateSet> set(atspi_accessible_get_state_set(child.get()));
      sw.check(GErrorPtr{});
      if (!set || !atspi_state_set_contains(set.get(), ATSPI_STATE_SHOWING) ||
          !atspi_state_set_contains(set.get(), ATSPI_STATE_MODAL))
        continue;
      if (popup_for(child.get())) return true;
    }
    return false;
  }

  // What tells the element's top-level window from the application's others: its title, its place
  // and whether it holds the focus.
  WindowIdentity window_identity() {
    WindowIdentity out;
    AtspiPtr<AtspiAccessible> top = top_window_of();
    if (!top) return out;
    GErrorPtr err;
    CallWatch w(*link_);
    out.title = take_string(atspi_accessible_get_name(top.get(), err.out())).value_or("");
    w.check(err);
    if (auto r = screen_extents(top.get()); r && r->width > 0 && r->height > 0)
      out.place = AxRect{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                         static_cast<double>(r->height)};
    CallWatch sw(*link_);
    if (AtspiPtr<AtspiStateSet> set(atspi_accessible_get_state_set(top.get())); set && !atspi_state_set_is_empty(set.get()))
      out.active = atspi_state_set_contains(set.get(), ATSPI_STATE_ACTIVE) != FALSE;
    sw.check(GErrorPtr{});
    return out;
  }

  int reveal() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return kAxFailure;
    if (showing_centre(*this)) return kAxSuccess;
    // The popover that holds it, and the control that the popover pops up for.
    AtspiPtr<AtspiAccessible> node(static_cast<AtspiAccessible*>(g_object_ref(acc())));
    for (int step = 0; step < kMaxParentSteps && !hung(); ++step) {
      GErrorPtr err;
      CallWatch w(*link_);
      AtspiPtr<AtspiAccessible> up(atspi_accessible_get_parent(node.get(), err.out()));
      w.check(err);
      if (!up) break;
      GErrorPtr role_err;
      const AtspiRole role = atspi_accessible_get_role(up.get(), role_err.out());
      if (role_err || role == ATSPI_ROLE_APPLICATION || role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG ||
          role == ATSPI_ROLE_WINDOW)
        break;
      if (AtspiPtr<AtspiAccessible> opener = popup_for(up.get()); opener) {
        AtspiElement owner(std::move(opener), link_);
        const auto centre = showing_centre(owner);
        if (!centre) return kAxNotShowing;
        if (const int code = owner.click_at(centre->first, centre->second, false); code != kAxSuccess) return code;
        return wait_settled(*this) ? kAxSuccess : hung() ? kAxFailure : kAxNotShowing;
      }
      node = std::move(up);
    }
    return hung() ? kAxFailure : kAxNotShowing;
  }

  AxElementPtr parent() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return nullptr;
    GErrorPtr err;
    CallWatch w(*link_);
    AtspiPtr<AtspiAccessible> up(atspi_accessible_get_parent(acc(), err.out()));
    w.check(err);
    if (err || !up) return nullptr;
    return std::make_shared<AtspiElement>(std::move(up), link_);
  }

  std::optional<size_t> index_in_parent() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return std::nullopt;
    GErrorPtr err;
    CallWatch w(*link_);
    const gint index = atspi_accessible_get_index_in_parent(acc(), err.out());
    w.check(err);
    if (err || index < 0) return std::nullopt;
    return static_cast<size_t>(index);
  }

  int select_child(size_t index) override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return kAxFailure;
    AtspiPtr<AtspiSelection> sel(atspi_accessible_get_selection_iface(acc()));
    if (!sel) return kAxAttributeUnsupported;
    if (index > static_cast<size_t>(G_MAXINT)) return kAxFailure;
    GErrorPtr err;
    CallWatch w(*link_);
    const gboolean ok = atspi_selection_select_child(sel.get(), static_cast<gint>(index), err.out());
    w.check(err);
    return (ok && !err) ? kAxSuccess : kAxFailure;
  }

  AxElementPtr top_window() override {
    std::lock_guard lk(atspi_mutex());
    AtspiPtr<AtspiAccessible> top = top_window_of();
    if (!top) return nullptr;
    return std::make_shared<AtspiElement>(std::move(top), link_);
  }

  bool same_as(AxElement& other) override {
    auto* o = dynamic_cast<AtspiElement*>(&other);
    return o && same_object(acc(), o->acc());
  }

  static bool same_object(AtspiAccessible* x, AtspiAccessible* y) {
    if (x == y) return true;
    const AtspiObject *a = ATSPI_OBJECT(x), *b = ATSPI_OBJECT(y);
    return a->app == b->app && a->path && b->path && std::strcmp(a->path, b->path) == 0;
  }

  static int click_code(ClickAt c) {
    switch (c) {
      case ClickAt::Sent:
        return kAxSuccess;
      case ClickAt::OffScreen:
        return kAxOffScreen;
      case ClickAt::Covered:
        return kAxCovered;
      case ClickAt::Unsure:
        return kAxWindowUnsure;
      case ClickAt::Failed:
        break;
    }
    return kAxFailure;
  }

  // The centre of an element that shows, in screen coordinates; nullopt while it does not show.
  // GTK 2 never sets "showing" on the items of an open menu, and keeps their last place once the
  // menu has closed: there an item that is visible shows while one of the application's popups (its
  // menu) is in front at its centre.
  static std::optional<std::pair<int, int>> showing_centre(AtspiElement& e) {
    const std::optional<AxStates> st = e.states();
    if (!st || !(st->showing || (e.link_->gtk2 && st->visible))) return std::nullopt;
    const PairAttr pos = e.position(), size = e.size();
    if (pos.state != PairAttr::State::Value || size.state != PairAttr::State::Value || size.a <= 0 || size.b <= 0 ||
        pos.a <= -1e9 || pos.b <= -1e9)
      return std::nullopt;
    const auto centre = std::make_pair(static_cast<int>(pos.a + size.a / 2), static_cast<int>(pos.b + size.b / 2));
    if (!st->showing && !x11_popup_at(e.link_->display, e.link_->pid, centre.first, centre.second)) return std::nullopt;
    return centre;
  }

  // Waits (bounded) until the element shows; its centre then.
  std::optional<std::pair<int, int>> wait_showing(AtspiElement& e) {
    for (int poll = 0; poll < kPointerShowPolls && !hung(); ++poll) {
      if (auto c = showing_centre(e)) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(kActionWindowPollMs));
    }
    return std::nullopt;
  }

  // Waits (bounded) until the element shows at the same place on two reads in a row: a popover
  // slides into place as it opens, and a click before it has settled lands beside the element.
  bool wait_settled(AtspiElement& e) {
    bool seen = false;
    std::pair<int, int> last{0, 0};
    for (int poll = 0; poll < kPointerShowPolls && !hung(); ++poll) {
      const auto now = showing_centre(e);
      if (now && seen && now->first == last.first && now->second == last.second) return true;
      seen = now.has_value();
      if (now) last = *now;
      std::this_thread::sleep_for(std::chrono::milliseconds(kActionWindowPollMs));
    }
    return false;
  }

  // Whether the element is a menu item that can be pressed (an item that opens a submenu), rather
  // than the popup menu that holds items (GTK 3 gives both the role "menu").
  bool is_pressable() {
    AtspiPtr<AtspiAction> act(atspi_accessible_get_action_iface(acc()));
    return act != nullptr;
  }

  // Clicks a menu item at (x, y): in front there must be one of the application's menus, or the
  // item's own window (an item of its menu bar).
  int click_item(int x, int y) {
    return click_code(x11_click_at(link_->display, link_->pid, window_identity(), x, y, ClickInto::OwnWindowOrPopup));
  }

  int press_menu_item_with_pointer() {
    // The items that open the menus above this one, outermost last (up to the menu bar or the
    // popup that holds them); the popup menus between them are passed over, since a press at a
    // popup's centre would choose whichever item lies there.
    std::vector<std::shared_ptr<AtspiElement>> path{std::make_shared<AtspiElement>(
        AtspiPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(acc()))), link_)};
    AtspiPtr<AtspiAccessible> node(static_cast<AtspiAccessible*>(g_object_ref(acc())));
    bool in_popup = false;  // the item sits in a popup menu (not in the bar itself)
    for (int step = 0; step < kMaxParentSteps && !hung(); ++step) {
      GErrorPtr err;
      CallWatch w(*link_);
      AtspiPtr<AtspiAccessible> parent(atspi_accessible_get_parent(node.get(), err.out()));
      w.check(err);
      if (!parent) break;
      GErrorPtr role_err;
      const AtspiRole role = atspi_accessible_get_role(parent.get(), role_err.out());
      if (role_err || role != ATSPI_ROLE_MENU) break;
      if (step == 0) in_popup = true;
      auto opener = std::make_shared<AtspiElement>(
          AtspiPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(parent.get()))), link_);
      if (opener->is_pressable()) path.push_back(std::move(opener));
      node = std::move(parent);
    }
    if (hung()) return kAxFailure;
    // From the outermost menu in: each is clicked open unless what it holds shows already, and what
    // it holds is waited for before the next click.
    for (size_t j = path.size() - 1; j > 0; --j) {
      if (showing_centre(*path[j - 1])) continue;
      const auto centre = wait_showing(*path[j]);
      if (!centre) return hung() ? kAxFailure : kAxNotShowing;
      if (const int code = path[j]->click_item(centre->first, centre->second); code != kAxSuccess) return code;
    }
    const auto centre = wait_showing(*path.front());
    if (!centre) return hung() ? kAxFailure : kAxNotShowing;
    if (const int code = path.front()->click_item(centre->first, centre->second); code != kAxSuccess) return code;
    // A chosen item closes its menu; one still showing was not chosen. An item of the bar itself
    // stays in view whatever happened.
    if (!in_popup) return kAxSuccess;
    for (int poll = 0; poll < kPointerShowPolls && !hung(); ++poll) {
      if (!showing_centre(*path.front())) return kAxSuccess;
      std::this_thread::sleep_for(std::chrono::milliseconds(kActionWindowPollMs));
    }
    return hung() ? kAxFailure : kAxMenuStayedOpen;
  }

  // The number of the application's windows; nullopt when it does not answer (then it is marked
  // as not responding).
  std::optional<int> window_count() {
    if (hung() || !link_->app) return std::nullopt;
    GErrorPtr err;
    CallWatch w(*link_);
    const gint n = atspi_accessible_get_child_count(link_->app.get(), err.out());
    w.check(err);
    if (err || n < 0) return std::nullopt;
    return n;
  }

  int set_string(std::string_view attr, std::string_view value) override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return kAxFailure;
    if (attr != "AXValue") return kAxAttributeUnsupported;
    AtspiPtr<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(acc()));
    if (!et) return kAxAttributeUnsupported;
    GErrorPtr err;
    std::string v(value);
    CallWatch w(*link_);
    gboolean ok = atspi_editable_text_set_text_contents(et.get(), v.c_str(), err.out());
    w.check(err);
    return (ok && !err) ? kAxSuccess : kAxFailure;
  }

  int set_bool(std::string_view attr, bool value) override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return kAxFailure;
    if (attr != "AXSelected" || !value) return kAxAttributeUnsupported;
    // A cell of a table (a file list, a spreadsheet) is selected by selecting its row.
    if (const int by_cell = select_own_row(); by_cell != kAxAttributeUnsupported) return by_cell;
    // The nearest enclosing selection container or table selects: a row's cells may sit inside a
    // cell of their own (a file name beside its icon), several levels below the list.
    AtspiPtr<AtspiAccessible> node(static_cast<AtspiAccessible*>(g_object_ref(acc())));
    int outcome = kAxAttributeUnsupported;
    for (int step = 0; step < kMaxSelectionSteps && !hung(); ++step) {
      GErrorPtr parent_err;
      CallWatch pw(*link_);
      AtspiPtr<AtspiAccessible> parent(atspi_accessible_get_parent(node.get(), parent_err.out()));
      pw.check(parent_err);
      if (!parent || stops_selection_walk(parent.get())) break;
      GErrorPtr err;
      CallWatch iw(*link_);
      const gint index = atspi_accessible_get_index_in_parent(node.get(), err.out());
      iw.check(err);
      if (err || index < 0) return kAxFailure;
      if (AtspiPtr<AtspiSelection> sel(atspi_accessible_get_selection_iface(parent.get())); sel) {
        GErrorPtr select_err;
        CallWatch sw(*link_);
        gboolean ok = atspi_selection_select_child(sel.get(), index, select_err.out());
        sw.check(select_err);
        if (ok && !select_err) return kAxSuccess;
        if (hung()) return kAxFailure;
        outcome = kAxFailure;
      }
      // A tree view's selection refuses its cells: the row is selected through the table.
      if (AtspiPtr<AtspiTable> table(atspi_accessible_get_table_iface(parent.get())); table) {
        GErrorPtr row_err;
        CallWatch rw(*link_);
        const gint row = atspi_table_get_row_at_index(table.get(), index, row_err.out());
        rw.check(row_err);
        if (!row_err && row >= 0) return add_row(table.get(), row);
        outcome = kAxFailure;
      }
      if (outcome != kAxAttributeUnsupported) return outcome;
      node = std::move(parent);
    }
    return hung() ? kAxFailure : outcome;
  }

  std::optional<std::vector<std::string>> action_names() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return std::nullopt;
    AtspiPtr<AtspiAction> act(atspi_accessible_get_action_iface(acc()));
    if (!act) return std::vector<std::string>{};
    GErrorPtr err;
    CallWatch w(*link_);
    gint n = atspi_action_get_n_actions(act.get(), err.out());
    w.check(err);
    if (err) return std::nullopt;
    std::vector<std::string> out;
    for (gint i = 0; i < n && !hung(); ++i) {
      GErrorPtr name_err;
      CallWatch nw(*link_);
      auto name = take_string(atspi_action_get_action_name(act.get(), i, name_err.out()));
      nw.check(name_err);
      if (!name) continue;
      auto ax = ax_action_for_atspi_action(*name);
      out.push_back(ax ? *ax : *name);
    }
    return out;
  }

  PairAttr position() override {
    std::lock_guard lk(atspi_mutex());
    PairAttr p = extent(true);
    if (p.state == PairAttr::State::Value) {
      const auto [dx, dy] = window_offset();
      p.a += dx;
      p.b += dy;
    }
    return p;
  }
  PairAttr size() override {
    std::lock_guard lk(atspi_mutex());
    return extent(false);
  }

  bool is_secure_text() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return false;
    GErrorPtr err;
    CallWatch w(*link_);
    AtspiRole r = atspi_accessible_get_role(acc(), err.out());
    w.check(err);
    return !err && r == ATSPI_ROLE_PASSWORD_TEXT;
  }

  bool is_active() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return false;
    AtspiPtr<AtspiStateSet> states(atspi_accessible_get_state_set(acc()));
    return states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE);
  }

  bool is_dialog() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return false;
    GErrorPtr err;
    CallWatch w(*link_);
    const AtspiRole r = atspi_accessible_get_role(acc(), err.out());
    w.check(err);
    return !err && (r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_ALERT || r == ATSPI_ROLE_FILE_CHOOSER);
  }

  std::optional<WindowHints> window_hints() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return std::nullopt;
    GErrorPtr err;
    CallWatch w(*link_);
    const std::string title = take_string(atspi_accessible_get_name(acc(), err.out())).value_or("");
    w.check(err);
    if (err) return std::nullopt;
    return x11_window_hints(link_->display, link_->pid, title);
  }

  bool reports_modal_state() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return true;
    return !is_qt();
  }

  bool names_combo_by_value() override {
    std::lock_guard lk(atspi_mutex());
    return !hung() && is_qt();
  }

  AxElementPtr selected_child(size_t i) override {
    std::lock_guard lk(atspi_mutex());
    if (hung() || i > static_cast<size_t>(G_MAXINT)) return nullptr;
    AtspiPtr<AtspiSelection> sel(atspi_accessible_get_selection_iface(acc()));
    if (!sel) return nullptr;
    GErrorPtr err;
    CallWatch w(*link_);
    AtspiPtr<AtspiAccessible> c(atspi_selection_get_selected_child(sel.get(), static_cast<gint>(i), err.out()));
    w.check(err);
    if (err || !c) return nullptr;
    return std::make_shared<AtspiElement>(std::move(c), link_);
  }

  std::optional<std::string> numeric_value() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return std::nullopt;
    AtspiPtr<AtspiValue> v(atspi_accessible_get_value_iface(acc()));
    if (!v) return std::nullopt;
    GErrorPtr err;
    CallWatch w(*link_);
    const gdouble now = atspi_value_get_current_value(v.get(), err.out());
    w.check(err);
    if (err) return std::nullopt;
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    return std::string(g_ascii_dtostr(buf, sizeof buf, now));
  }

  std::optional<bool> selection_holds() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return std::nullopt;
    std::optional<bool> own;
    {
      CallWatch w(*link_);
      AtspiPtr<AtspiStateSet> set(atspi_accessible_get_state_set(acc()));
      w.check(GErrorPtr{});
      if (set && !atspi_state_set_is_empty(set.get()))
        own = atspi_state_set_contains(set.get(), ATSPI_STATE_SELECTED) != FALSE;
    }
    if (own == true) return own;
    // The container that selected, as set_bool finds it: the nearest one up that offers a
    // selection, asked about its child on the way to this element (GTK 4 marks the row, not the
    // label in it).
    AtspiPtr<AtspiAccessible> node(static_cast<AtspiAccessible*>(g_object_ref(acc())));
    for (int step = 0; step < kMaxSelectionSteps && !hung(); ++step) {
      GErrorPtr parent_err;
      CallWatch pw(*link_);
      AtspiPtr<AtspiAccessible> parent(atspi_accessible_get_parent(node.get(), parent_err.out()));
      pw.check(parent_err);
      if (!parent || stops_selection_walk(parent.get())) break;
      if (AtspiPtr<AtspiSelection> sel(atspi_accessible_get_selection_iface(parent.get())); sel) {
        GErrorPtr err;
        CallWatch iw(*link_);
        const gint index = atspi_accessible_get_index_in_parent(node.get(), err.out());
        iw.check(err);
        if (err || index < 0) return own;
        GErrorPtr sel_err;
        CallWatch sw(*link_);
        const gboolean picked = atspi_selection_is_child_selected(sel.get(), index, sel_err.out());
        sw.check(sel_err);
        if (sel_err) return own;
        return picked != FALSE;
      }
      // A row's own state says it too (a list that offers no selection interface).
      if (AtspiPtr<AtspiStateSet> set(atspi_accessible_get_state_set(parent.get()));
          set && atspi_state_set_contains(set.get(), ATSPI_STATE_SELECTED))
        return true;
      node = std::move(parent);
    }
    return own;
  }

  bool not_responding() override { return hung(); }

  AxElementPtr read_ahead(AxReadAheadWants wants) override;

  void bound_calls(int64_t ms) override {
    if (ms <= 0) link_->cut_short.store(false);
    link_->bound_until_ns.store(ms > 0 ? steady_ns() + ms * 1'000'000 : 0);
  }
  bool calls_cut_short() override { return link_->cut_short.load(); }

  bool answers() override {
    std::lock_guard lk(atspi_mutex());
    if (hung()) return false;
    // This call is the question itself: unanswered in its time, the application is not responding.
    GErrorPtr err;
    const auto t0 = Steady::now();
    atspi_accessible_get_child_count(acc(), err.out());
    if ((err && is_timeout(err.get())) || Steady::now() - t0 >= kHungAfter) link_->hung.store(true);
    return !hung();
  }

 private:
  AtspiAccessible* acc() const { return acc_.get(); }
  bool hung() const { return link_->hung.load(); }

  // Whether the element's application is a Qt one (its toolkit's name).
  bool is_qt() {
    if (!link_->qt) {
      GErrorPtr err;
      CallWatch w(*link_);
      std::string name = take_string(atspi_accessible_get_toolkit_name(acc(), err.out())).value_or("");
      w.check(err);
      if (err) return false;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      link_->qt = name == "qt";
    }
    return *link_->qt;
  }

  // Where a walk up to the container that selects stops: at a window or above.
  static bool stops_selection_walk(AtspiAccessible* a) {
    GErrorPtr role_err;
    const AtspiRole role = atspi_accessible_get_role(a, role_err.out());
    return role_err || role == ATSPI_ROLE_APPLICATION || role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DESKTOP_FRAME;
  }

  std::optional<std::string> role_name() {
    GErrorPtr err;
    CallWatch w(*link_);
    AtspiRole r = atspi_accessible_get_role(acc(), err.out());
    w.check(err);
    if (err) return std::nullopt;
    return take_string(atspi_role_get_name(r));
  }

  // The control that `a` pops up for (its "popup for" relation), or null.
  AtspiPtr<AtspiAccessible> popup_for(AtspiAccessible* a) {
    GErrorPtr err;
    CallWatch w(*link_);
    GArray* rels = atspi_accessible_get_relation_set(a, err.out());
    w.check(err);
    AtspiPtr<AtspiAccessible> target;
    if (!rels) return target;
    for (guint i = 0; i < rels->len; ++i) {
      AtspiRelation* rel = g_array_index(rels, AtspiRelation*, i);
      if (!target && rel && atspi_relation_get_relation_type(rel) == ATSPI_RELATION_POPUP_FOR &&
          atspi_relation_get_n_targets(rel) > 0)
        target.reset(atspi_relation_get_target(rel, 0));
      if (rel) g_object_unref(rel);
    }
    g_array_free(rels, TRUE);
    return target;
  }

  // Selects the row of this element when it is a table cell that knows its table and row.
  int select_own_row() {
    AtspiPtr<AtspiTableCell> cell(atspi_accessible_get_table_cell(acc()));
    if (!cell) return kAxAttributeUnsupported;
    gint row = -1, column = -1;
    AtspiPtr<AtspiTable> table;
    GErrorPtr err;
    CallWatch w(*link_);
    if (atspi_table_cell_get_position(cell.get(), &row, &column, err.out()) && !err) {
      GErrorPtr table_err;
      AtspiPtr<AtspiAccessible> owner(atspi_table_cell_get_table(cell.get(), table_err.out()));
      if (owner) table.reset(atspi_accessible_get_table_iface(owner.get()));
    }
    w.check(err);
    if (!table || row < 0) return kAxAttributeUnsupported;
    return add_row(table.get(), row);
  }

  int add_row(AtspiTable* table, gint row) {
    GErrorPtr err;
    CallWatch w(*link_);
    gboolean ok = atspi_table_add_row_selection(table, row, err.out());
    w.check(err);
    return (ok && !err) ? kAxSuccess : kAxFailure;
  }

  std::optional<AtspiRect> screen_extents(AtspiAccessible* a) { return extents_in(a, ATSPI_COORD_TYPE_SCREEN); }

  PairAttr extent(bool position) {
    PairAttr out;
    auto r = screen_extents(acc());
    if (!r) return out;
    out.state = PairAttr::State::Value;
    out.a = position ? r->x : r->width;
    out.b = position ? r->y : r->height;
    return out;
  }

  std::optional<AtspiRect> extents_in(AtspiAccessible* a, AtspiCoordType type) {
    if (hung()) return std::nullopt;
    AtspiPtr<AtspiComponent> comp(atspi_accessible_get_component_iface(a));
    if (!comp) return std::nullopt;
    GErrorPtr err;
    CallWatch w(*link_);
    GPtr<AtspiRect, g_free> r(atspi_component_get_extents(comp.get(), type, err.out()));
    w.check(err);
    if (err || !r) return std::nullopt;
    return *r;
  }

  // The top-level window holding this element (the element itself when it is one); null when it
  // cannot be found. With `branch`, also the window's child that holds the element (null when the
  // element is the window).
  AtspiPtr<AtspiAccessible> top_window_of(AtspiPtr<AtspiAccessible>* branch = nullptr) {
    AtspiPtr<AtspiAccessible> top(static_cast<AtspiAccessible*>(g_object_ref(acc()))), below;
    for (int step = 0; step < kMaxParentSteps && !hung(); ++step) {
      GErrorPtr err;
      CallWatch w(*link_);
      AtspiPtr<AtspiAccessible> parent(atspi_accessible_get_parent(top.get(), err.out()));
      w.check(err);
      if (!parent) return {};
      GErrorPtr role_err;
      const AtspiRole role = atspi_accessible_get_role(parent.get(), role_err.out());
      if (role_err) return {};
      if (role == ATSPI_ROLE_APPLICATION) {
        if (branch) *branch = std::move(below);
        return top;
      }
      if (role == ATSPI_ROLE_DESKTOP_FRAME) return {};
      below = std::move(top);
      top = std::move(parent);
    }
    return {};
  }

  // Some toolkits (GTK 4) cannot know where their window is and answer positions relative to it,
  // so their top-level window reports 0,0; others (GTK 3, office) report the window's frame, which
  // is at 0,0 just as legitimately when the window sits in the screen's corner or is maximized.
  // What tells them apart is what the application answers itself: a toolkit that knows screen
  // positions gives something inside the window different positions in screen and in window
  // coordinates (unless the window's content starts at the screen's origin, where the two agree
  // and nothing needs moving), while one that does not gives the same. Only then is the window's
  // place taken from the X server. Decided once per window and command.
  std::pair<double, double> window_offset() {
    AtspiPtr<AtspiAccessible> top = top_window_of();
    if (!top) return {0, 0};
    for (const auto& [win, offset] : link_->window_offsets)
      if (win.get() == top.get()) return offset;
    const std::pair<double, double> offset = decide_window_offset(top.get());
    link_->window_offsets.emplace_back(AtspiPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(top.get()))),
                                       offset);
    return offset;
  }

  std::pair<double, double> decide_window_offset(AtspiAccessible* top) {
    auto win = extents_in(top, ATSPI_COORD_TYPE_SCREEN);
    if (!win || win->x != 0 || win->y != 0) return {0, 0};
    // GTK 3 answers its frame in window coordinates from the content's origin (-1,-20 under a
    // title bar): a toolkit that tells the two apart knows where it is on the screen.
    auto win_in_window = extents_in(top, ATSPI_COORD_TYPE_WINDOW);
    if (win_in_window && (win_in_window->x != 0 || win_in_window->y != 0)) return {0, 0};
    // Something inside the window with a place of its own: this element, or when it is the
    // window itself, the window's first child.
    AtspiPtr<AtspiAccessible> probe;
    if (top != acc()) {
      probe.reset(static_cast<AtspiAccessible*>(g_object_ref(acc())));
    } else {
      GErrorPtr err;
      CallWatch w(*link_);
      probe.reset(atspi_accessible_get_child_at_index(top, 0, err.out()));
      w.check(err);
    }
    if (probe) {
      auto in_screen = extents_in(probe.get(), ATSPI_COORD_TYPE_SCREEN);
      auto in_window = extents_in(probe.get(), ATSPI_COORD_TYPE_WINDOW);
      if (in_screen && in_window && (in_screen->x != in_window->x || in_screen->y != in_window->y)) return {0, 0};
    }
    GErrorPtr name_err;
    auto title = take_string(atspi_accessible_get_name(top, name_err.out())).value_or("");
    auto origin = x11_content_origin(link_->display, link_->pid, title);
    if (!origin) return {0, 0};
    return {origin->first, origin->second};
  }

  AtspiPtr<AtspiAccessible> acc_;
  std::shared_ptr<AppLink> link_;
};

// ---- reading ahead ----------------------------------------------------------------------------
//
// A walk over an application's tree asks one question at a time and waits for each answer. The
// reader below asks over a connection of its own to the accessibility bus, with up to
// kReadAheadWindow elements' questions in flight at once, in the order a walk visits them: the role,
// name and number of children of each element, then its children in one list. Answers arrive while
// the walk waits for the one it needs; nothing runs between two waits, and the reader ends with
// the walk. A container with more children than kReadAheadMaxChildren is never asked for its list
// (a spreadsheet's grid would build its cells): its children are read one at a time as the walk
// asks, as they always were.

constexpr int kReadAheadWindow = 32;
// At first fewer: one more for each kReadAheadRamp elements the walk has come to. An application
// answers questions in the order they come, so every question asked ahead of the walk's next one
// delays it: a match a few elements into the tree (a GTK 4 header bar's button, 9 levels down) is
// then not kept waiting behind questions about the rest of its window, and a walk over a big tree
// soon has the whole window in flight (measured: element_search_bench).
constexpr size_t kReadAheadRamp = 4;
// The toolkits whose applications are read ahead (AT-SPI's ToolkitName, in any case: GTK 3 says
// "gtk", GTK 4 "GTK").
constexpr std::string_view kReadAheadToolkits[] = {"qt", "gtk"};
// GTK 3's bridge (at-spi2-atk) names its toolkit "gtk".
constexpr std::string_view kAtkBridgeToolkit = "gtk";
// Applications whose toolkit is remembered, at most.
constexpr size_t kToolkitsKept = 256;
constexpr size_t kReadAheadMaxChildren = 4096;
// Elements listed at most by one reader; a walk reads no more than its node budget.
constexpr size_t kReadAheadMaxElements = 6000;
constexpr int kReadAheadMaxDepth = kMaxTreeDepth;
constexpr const char* kAccessibleIface = "org.a11y.atspi.Accessible";
constexpr const char* kComponentIface = "org.a11y.atspi.Component";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
// The AT-SPI role name of the element a read-ahead walk starts from.
constexpr const char* kApplicationRole = "application";

// The accessibility bus's address, found once and kept (empty when it cannot be reached).
std::string a11y_bus_address(const Environment& env) {
  static std::mutex mu;
  static std::string known;
  std::lock_guard lk(mu);
  if (!known.empty()) return known;
  std::string address = env.get("AT_SPI_BUS_ADDRESS").value_or("");
  if (address.empty()) {
    const auto session = env.get("DBUS_SESSION_BUS_ADDRESS");
    if (!session || session->empty()) return {};
    GErrorPtr err;
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        session->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out()));
    if (!bus) return {};
    GErrorPtr call_err;
    GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kSwitchTimeoutMs, nullptr, call_err.out()));
    if (!reply) return {};
    const gchar* a = nullptr;
    g_variant_get(reply.get(), "(&s)", &a);
    address = a ? a : "";
  }
  known = address;
  return known;
}

// The accessibility bus for questions to the bus itself (who is connected), opened once and kept
// (null when it cannot be reached).
GDBusConnection* a11y_bus(const Environment& env) {
  static std::mutex mu;
  static GObjectPtr<GDBusConnection> conn;
  std::lock_guard lk(mu);
  if (conn && !g_dbus_connection_is_closed(conn.get())) return conn.get();
  conn.reset();
  const std::string address = a11y_bus_address(env);
  if (address.empty()) return nullptr;
  GErrorPtr err;
  conn.reset(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out()));
  if (conn) g_dbus_connection_set_exit_on_close(conn.get(), FALSE);
  return conn.get();
}

// Connections of our own to the accessibility bus, each lent to one reader at a time. The reader
// sends and reads its answers on its own thread (libdbus, no worker thread between it and the
// socket): on a loaded machine every hand-over between threads waits for the scheduler, and a
// walk waits for many answers one after another. Idle connections are kept for the next reader.
constexpr size_t kIdleConnectionsKept = 4;

struct ConnectionPool {
  std::mutex mu;
  std::string address;  // of the connections kept
  std::vector<DBusConnection*> idle;
};

ConnectionPool& connection_pool() {
  static ConnectionPool* pool = new ConnectionPool;  // kept to the end: readers may end late
  return *pool;
}

void close_connection(DBusConnection* c) {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

// A connection to the bus at `address` for one reader; null when none can be opened.
DBusConnection* borrow_connection(const std::string& address) {
  ConnectionPool& pool = connection_pool();
  {
    std::lock_guard lk(pool.mu);
    while (pool.address == address && !pool.idle.empty()) {
      DBusConnection* c = pool.idle.back();
      pool.idle.pop_back();
      if (dbus_connection_get_is_connected(c)) return c;
      close_connection(c);
    }
  }
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (!c) {
    dbus_error_free(&err);
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (!dbus_bus_register(c, &err)) {
    dbus_error_free(&err);
    close_connection(c);
    return nullptr;
  }
  return c;
}

void return_connection(const std::string& address, DBusConnection* c) {
  ConnectionPool& pool = connection_pool();
  std::lock_guard lk(pool.mu);
  if (pool.address != address) {
    for (DBusConnection* old : pool.idle) close_connection(old);
    pool.idle.clear();
    pool.address = address;
  }
  if (dbus_connection_get_is_connected(c) && pool.idle.size() < kIdleConnectionsKept)
    pool.idle.push_back(c);
  else
    close_connection(c);
}

// A value read from a D-Bus message as a GVariant; null for a type that is never answered here.
GVariant* variant_from(DBusMessageIter* it) {
  const int type = dbus_message_iter_get_arg_type(it);
  auto basic = [it](auto v) {
    dbus_message_iter_get_basic(it, &v);
    return v;
  };
  switch (type) {
    case DBUS_TYPE_STRING:
      return g_variant_new_string(basic(static_cast<const char*>(nullptr)));
    case DBUS_TYPE_OBJECT_PATH:
      return g_variant_new_object_path(basic(static_cast<const char*>(nullptr)));
    case DBUS_TYPE_SIGNATURE:
      return g_variant_new_signature(basic(static_cast<const char*>(nullptr)));
    case DBUS_TYPE_BOOLEAN:
      return g_variant_new_boolean(basic(dbus_bool_t{}) != 0);
    case DBUS_TYPE_BYTE:
      return g_variant_new_byte(basic(static_cast<unsigned char>(0)));
    case DBUS_TYPE_INT16:
      return g_variant_new_int16(basic(dbus_int16_t{}));
    case DBUS_TYPE_UINT16:
      return g_variant_new_uint16(basic(dbus_uint16_t{}));
    case DBUS_TYPE_INT32:
      return g_variant_new_int32(basic(dbus_int32_t{}));
    case DBUS_TYPE_UINT32:
      return g_variant_new_uint32(basic(dbus_uint32_t{}));
    case DBUS_TYPE_INT64:
      return g_variant_new_int64(basic(dbus_int64_t{}));
    case DBUS_TYPE_UINT64:
      return g_variant_new_uint64(basic(dbus_uint64_t{}));
    case DBUS_TYPE_DOUBLE:
      return g_variant_new_double(basic(0.0));
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      GVariant* inner = variant_from(&sub);
      return inner ? g_variant_new_variant(inner) : nullptr;
    }
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY:
    case DBUS_TYPE_ARRAY: {
      const GVariantType* element = nullptr;
      char* sig = nullptr;
      if (type == DBUS_TYPE_ARRAY) {
        sig = dbus_message_iter_get_signature(it);
        if (!sig || !g_variant_type_string_is_valid(sig + 1)) {
          dbus_free(sig);
          return nullptr;
        }
        element = G_VARIANT_TYPE(sig + 1);
      }
      std::vector<GVariant*> items;
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      bool ok = true;
      while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        GVariant* v = variant_from(&sub);
        if (!v) {
          ok = false;
          break;
        }
        items.push_back(g_variant_ref_sink(v));
        dbus_message_iter_next(&sub);
      }
      GVariant* out = nullptr;
      if (ok) {
        if (type == DBUS_TYPE_ARRAY)
          out = g_variant_new_array(element, items.data(), items.size());
        else if (type == DBUS_TYPE_STRUCT)
          out = g_variant_new_tuple(items.data(), items.size());
        else if (items.size() == 2)
          out = g_variant_new_dict_entry(items[0], items[1]);
      }
      for (GVariant* v : items) g_variant_unref(v);
      dbus_free(sig);
      return out;
    }
    default:
      return nullptr;
  }
}

// The body of a method's answer as a tuple of type `type`; null for an error or another type.
GVariant* reply_body(DBusMessage* reply, const GVariantType* type) {
  if (!reply || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return nullptr;
  std::vector<GVariant*> args;
  DBusMessageIter it;
  bool ok = true;
  if (dbus_message_iter_init(reply, &it)) do {
      GVariant* v = variant_from(&it);
      if (!v) {
        ok = false;
        break;
      }
      args.push_back(g_variant_ref_sink(v));
    } while (dbus_message_iter_next(&it));
  GVariant* out = ok ? g_variant_ref_sink(g_variant_new_tuple(args.data(), args.size())) : nullptr;
  for (GVariant* v : args) g_variant_unref(v);
  if (out && !g_variant_is_of_type(out, type)) {
    g_variant_unref(out);
    out = nullptr;
  }
  return out;
}

// Appends the arguments of a question (a tuple of strings and unsigned numbers) to its message.
bool append_args(DBusMessage* m, GVariant* params) {
  if (!params) return true;
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  const gsize n = g_variant_n_children(params);
  for (gsize i = 0; i < n; ++i) {
    GPtr<GVariant, g_variant_unref> v(g_variant_get_child_value(params, i));
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) {
      const char* str = g_variant_get_string(v.get(), nullptr);
      if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &str)) return false;
    } else if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) {
      const dbus_uint32_t u = g_variant_get_uint32(v.get());
      if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &u)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The roles of elements met by earlier walks over an application, by path. An element whose role
// never holds many children has them listed beside its role, rather than once the role is in (one
// wait per level of the tree instead of two), and its label is asked at once where the walk reads
// labels of that role. Only when a question is asked depends on it: every answer is read afresh.
constexpr size_t kRolesKept = kReadAheadMaxElements;

class RoleMemo {
 public:
  std::optional<guint32> role_of(const std::string& path) {
    std::lock_guard lk(mu_);
    const auto it = roles_.find(path);
    if (it == roles_.end()) return std::nullopt;
    return it->second;
  }
  void remember(const std::string& path, guint32 role) {
    std::lock_guard lk(mu_);
    if (roles_.size() >= kRolesKept && roles_.find(path) == roles_.end()) roles_.clear();
    roles_[path] = role;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, guint32> roles_;
};

// The memo of one application (a bus name is never given to another connection).
std::shared_ptr<RoleMemo> role_memo(const std::string& bus_name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<RoleMemo>> memos;
  std::lock_guard lk(mu);
  auto it = memos.find(bus_name);
  if (it != memos.end()) return it->second;
  if (memos.size() >= kToolkitsKept) memos.clear();
  return memos.emplace(bus_name, std::make_shared<RoleMemo>()).first->second;
}

struct AheadNode {
  std::string path;
  std::vector<gint> route;  // child indices from the application element
  int depth = 0;
  bool asked = false;  // role, name and number of children asked for
  int waiting = 0;     // of those, answers still to come
  std::optional<std::string> role;  // AT-SPI role name
  std::optional<guint32> role_code;  // once the role's answer is in (invalid when it failed)
  bool empty_list_unsure = false;    // listed empty before its role was in
  std::optional<std::string> name;
  std::optional<size_t> count;
  bool count_in = false;  // the number of children is known (or cannot be)
  bool count_asked = false;
  bool held = false;  // listed, its children not asked for until the walk goes into it
  bool name_asked = false, name_in = false;
  enum class Kids { NotAsked, Asked, Listed, Failed };
  Kids kids = Kids::NotAsked;
  std::vector<std::shared_ptr<AheadNode>> children;  // null for a child that is not there
  bool description_asked = false, description_in = false;
  std::optional<std::string> description;
  // The state set (bit n is AT-SPI state n) and the screen rectangle, asked together: a walk that
  // judges whether an element shows reads both.
  bool place_asked = false, bits_in = false, extents_in = false;
  std::optional<uint64_t> bits;
  std::optional<AxRect> extents;
  bool read() const { return asked && waiting == 0; }
  bool walked = false;  // the walk has come to it
};

class AheadReader {
 public:
  // Takes `bus`, a connection borrowed for this reader alone, and gives it back at the end.
  // `empty_lists_unsure`: the application's bridge may answer an empty list for an element that
  // holds a child (GTK 3's answers none for a socket, where another process's tree is embedded).
  AheadReader(std::shared_ptr<AppLink> link, DBusConnection* bus, AxReadAheadWants wants, bool empty_lists_unsure)
      : link_(std::move(link)),
        bus_(bus),
        wants_(std::move(wants)),
        memo_(role_memo(link_->bus_name)),
        empty_lists_unsure_(empty_lists_unsure) {}
  ~AheadReader() {
    closing_ = true;
    // Questions still unanswered are forgotten: answers that come later are dropped unread.
    for (DBusPendingCall* pc : pending_) {
      dbus_pending_call_cancel(pc);
      dbus_pending_call_unref(pc);
    }
    pending_.clear();
    return_connection(link_->bus_address, bus_);
  }
  AheadReader(const AheadReader&) = delete;
  AheadReader& operator=(const AheadReader&) = delete;

  const std::shared_ptr<AppLink>& link() const { return link_; }

  std::shared_ptr<AheadNode> add(std::string path, std::vector<gint> route, int depth) {
    auto n = std::make_shared<AheadNode>();
    n->path = std::move(path);
    n->route = std::move(route);
    n->depth = depth;
    ++listed_;
    return n;
  }

  // Waits until what was asked of the node is in; false when it did not come.
  bool read(const std::shared_ptr<AheadNode>& n) {
    ask(n);
    if (!n->walked) {
      n->walked = true;
      ++walked_;
      pump();
    }
    return wait_for([&] { return n->read(); });
  }

  std::optional<std::string> name(const std::shared_ptr<AheadNode>& n) {
    if (!read(n)) return std::nullopt;
    ask_name(n);
    wait_for([&] { return n->name_in; });
    return n->name;
  }

  // Waits for the node's list of children, where it is asked for; true when it is in.
  bool listed(const std::shared_ptr<AheadNode>& n) {
    if (!read(n)) return false;
    return n->kids == AheadNode::Kids::Listed;
  }

  std::optional<std::string> description(const std::shared_ptr<AheadNode>& n) {
    ask_description(n);
    wait_for([&] { return n->description_in; });
    return n->description;
  }

  // The node's state set and rectangle, each read once per walk.
  std::optional<uint64_t> state_bits(const std::shared_ptr<AheadNode>& n) {
    ask_place(n);
    wait_for([&] { return n->bits_in; });
    return n->bits;
  }
  std::optional<AxRect> extents(const std::shared_ptr<AheadNode>& n) {
    ask_place(n);
    wait_for([&] { return n->extents_in; });
    return n->extents;
  }

  // What confirming a match reads again, asked of the element's place all at once: its name,
  // description, role, states and rectangle. Answered by wait_fresh().
  struct Fresh {
    int waiting = 5;
    std::optional<std::string> name, description;
    std::optional<guint32> role;
    std::optional<uint64_t> bits;
    std::optional<AxRect> extents;
  };
  std::shared_ptr<Fresh> ask_fresh(const std::string& path) {
    // The walk is over: nothing more is asked ahead of it.
    walk_over_ = true;
    auto f = std::make_shared<Fresh>();
    get_string(path, "Name", [f](std::optional<std::string> v) {
      f->name = std::move(v);
      --f->waiting;
    });
    get_string(path, "Description", [f](std::optional<std::string> v) {
      f->description = std::move(v);
      --f->waiting;
    });
    call(path, kAccessibleIface, "GetRole", nullptr, G_VARIANT_TYPE("(u)"), [f](GVariant* v) {
      if (v) {
        guint32 r = 0;
        g_variant_get(v, "(u)", &r);
        f->role = r;
      }
      --f->waiting;
    });
    call(path, kAccessibleIface, "GetState", nullptr, G_VARIANT_TYPE("(au)"), [f](GVariant* v) {
      f->bits = bits_of(v);
      --f->waiting;
    });
    call(path, kComponentIface, "GetExtents", g_variant_new("(u)", ATSPI_COORD_TYPE_SCREEN), G_VARIANT_TYPE("((iiii))"),
         [f](GVariant* v) {
           f->extents = rect_of(v);
           --f->waiting;
         });
    return f;
  }
  bool wait_fresh(const std::shared_ptr<Fresh>& f) {
    return wait_for([&] { return f->waiting == 0; });
  }

  // The live element at the node's place, when it is still the element read there.
  AtspiPtr<AtspiAccessible> resolve(const AheadNode& n) {
    std::lock_guard lk(atspi_mutex());
    if (link_->hung.load() || !link_->app) return {};
    AtspiPtr<AtspiAccessible> cur(static_cast<AtspiAccessible*>(g_object_ref(link_->app.get())));
    for (gint index : n.route) {
      GErrorPtr err;
      CallWatch w(*link_);
      AtspiPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(cur.get(), index, err.out()));
      w.check(err);
      if (!child) return {};
      cur = std::move(child);
    }
    const AtspiObject* o = ATSPI_OBJECT(cur.get());
    if (!o->path || n.path != o->path || !o->app || !o->app->bus_name || link_->bus_name != o->app->bus_name) return {};
    return cur;
  }

 private:
  using Handler = std::function<void(GVariant*)>;
  struct Pending {
    AheadReader* reader;
    const GVariantType* type;
    Handler handler;
  };

  static void on_reply(DBusPendingCall* pc, void* data) {
    auto* p = static_cast<Pending*>(data);
    AheadReader* reader = p->reader;
    Handler handler = std::move(p->handler);
    GPtr<GVariant, g_variant_unref> v;
    if (DBusMessage* reply = dbus_pending_call_steal_reply(pc)) {
      v.reset(reply_body(reply, p->type));
      dbus_message_unref(reply);
    }
    reader->pending_.erase(pc);
    dbus_pending_call_unref(pc);  // frees `p`
    if (!reader->closing_) handler(v.get());
  }

  void call(const std::string& path, const char* iface, const char* method, GVariant* params,
            const GVariantType* type, Handler h) {
    GPtr<GVariant, g_variant_unref> args(params ? g_variant_ref_sink(params) : nullptr);
    if (closing_) return;
    DBusMessage* m = dbus_message_new_method_call(link_->bus_name.c_str(), path.c_str(), iface, method);
    DBusPendingCall* pc = nullptr;
    if (m) {
      dbus_message_set_auto_start(m, FALSE);
      if (!append_args(m, args.get()) || !dbus_connection_send_with_reply(bus_, m, &pc, kCallTimeoutMs)) pc = nullptr;
      dbus_message_unref(m);
    }
    // A question that could not be sent (the connection is gone) is answered with nothing, from
    // the wait, as any other answer.
    if (!pc) {
      unsent_.push_back(std::move(h));
      return;
    }
    pending_.insert(pc);
    if (!dbus_pending_call_set_notify(pc, &AheadReader::on_reply, new Pending{this, type, std::move(h)},
                                      [](void* d) { delete static_cast<Pending*>(d); })) {
      pending_.erase(pc);
      dbus_pending_call_cancel(pc);
      dbus_pending_call_unref(pc);
      unsent_.push_back(nullptr);
    }
  }

  // Answers the questions that could not be sent with nothing.
  void answer_unsent() {
    while (!unsent_.empty() && !closing_) {
      Handler h = std::move(unsent_.front());
      unsent_.pop_front();
      if (h) h(nullptr);
    }
  }

  void get_string(const std::string& path, const char* property, std::function<void(std::optional<std::string>)> f) {
    call(path, kPropertiesIface, "Get", g_variant_new("(ss)", kAccessibleIface, property), G_VARIANT_TYPE("(v)"),
         [f = std::move(f)](GVariant* v) {
           std::optional<std::string> out;
           if (v) {
             GPtr<GVariant, g_variant_unref> inner;
             {
               GVariant* i = nullptr;
               g_variant_get(v, "(v)", &i);
               inner.reset(i);
             }
             if (inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_STRING))
               out = g_variant_get_string(inner.get(), nullptr);
           }
           f(std::move(out));
         });
  }

  // Asks for the node's role; once it is in, for its name where the walk will read it (beside the
  // role when the walk reads every element's), and for its children: in one list, except from a
  // container that may hold a huge number of them (a table, a list), which is first asked how many
  // it has.
  void ask(const std::shared_ptr<AheadNode>& n) {
    if (n->asked) return;
    n->asked = true;
    n->waiting = 1;
    ++nodes_in_flight_;
    // The application and its windows are never huge containers: their children are listed at
    // once, beside the role. The walk reads the application's label where it reads any, and each
    // window's title, states and place to put the one in front first, and those of a window's
    // first child to tell a toolkit that sets no "showing" state: asked at once too.
    if (n->depth <= 1) list(n);
    if (!wants_.label_wanted || (n->depth == 0 && wants_.label_wanted(ax_role_for_atspi_role(kApplicationRole))))
      ask_name(n);
    if (n->depth == 1) {
      ask_name(n);
      ask_place(n);
    }
    if (n->depth == 2 && !n->route.empty() && n->route.back() == 0) ask_place(n);
    // The role this element had when last met decides what is asked beside the role.
    if (const std::optional<guint32> before = memo_->role_of(n->path); before && n->depth < kReadAheadMaxDepth) {
      if (may_hold_many(static_cast<AtspiRole>(*before)))
        ask_count(n);
      else
        list(n);
      if (const std::optional<std::string> name = role_name(*before);
          name && wants_.label_wanted && wants_.label_wanted(ax_role_for_atspi_role(*name)))
        ask_name(n);
    }
    call(n->path, kAccessibleIface, "GetRole", nullptr, G_VARIANT_TYPE("(u)"), [this, n](GVariant* v) {
      guint32 r = ATSPI_ROLE_INVALID;
      if (v) {
        g_variant_get(v, "(u)", &r);
        n->role = role_name(r);
        memo_->remember(n->path, r);
      }
      n->role_code = r;
      if (n->empty_list_unsure && may_embed(r)) confirm_empty(n);
      if (n->role && wants_.label_wanted && wants_.label_wanted(ax_role_for_atspi_role(*n->role))) ask_name(n);
      if (n->kids != AheadNode::Kids::NotAsked || n->count_asked) {
        // Listed already, or the number of children decides.
      } else if (n->depth >= kReadAheadMaxDepth) {
        n->count_in = true;
      } else if (may_hold_many(static_cast<AtspiRole>(r))) {
        ask_count(n);
      } else {
        list(n);
      }
      landed(n);
    });
  }

  static std::optional<std::string> role_name(guint32 r) {
    std::lock_guard lk(atspi_mutex());
    return take_string(atspi_role_get_name(static_cast<AtspiRole>(r)));
  }

  // Asks how many children the node has; its children are listed once that is known to be few.
  void ask_count(const std::shared_ptr<AheadNode>& n) {
    if (n->count_asked) return;
    n->count_asked = true;
    ask_child_count(n, [this, n](std::optional<gint32> count) {
      if (count && *count >= 0) n->count = static_cast<size_t>(*count);
      n->count_in = true;
      if (n->count && *n->count > 0 && *n->count <= kReadAheadMaxChildren) list(n);
    });
  }

  // Asks the node's ChildCount property; `f` gets it (nothing when it did not come), then the
  // answer counts as landed.
  void ask_child_count(const std::shared_ptr<AheadNode>& n, std::function<void(std::optional<gint32>)> f) {
    ++n->waiting;
    call(n->path, kPropertiesIface, "Get", g_variant_new("(ss)", kAccessibleIface, "ChildCount"),
         G_VARIANT_TYPE("(v)"), [this, n, f = std::move(f)](GVariant* c) {
           std::optional<gint32> count;
           if (c) {
             GPtr<GVariant, g_variant_unref> inner;
             {
               GVariant* i = nullptr;
               g_variant_get(c, "(v)", &i);
               inner.reset(i);
             }
             if (inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_INT32)) count = g_variant_get_int32(inner.get());
           }
           f(count);
           landed(n);
         });
  }

  void ask_name(const std::shared_ptr<AheadNode>& n) {
    if (n->name_asked) return;
    n->name_asked = true;
    ++n->waiting;
    get_string(n->path, "Name", [this, n](std::optional<std::string> v) {
      n->name = std::move(v);
      n->name_in = true;
      // An element without a name is labelled by its description, if at all: the walk reads that
      // next, so it is asked now.
      if (!n->name || n->name->empty())
        ask_description(n);
      else
        judge_early(n, *n->name);
      landed(n);
    });
  }

  void ask_description(const std::shared_ptr<AheadNode>& n) {
    if (n->description_asked) return;
    n->description_asked = true;
    get_string(n->path, "Description", [this, n](std::optional<std::string> v) {
      n->description = std::move(v);
      n->description_in = true;
      if (n->description && !n->description->empty()) judge_early(n, *n->description);
    });
  }

  // The walk judges whether an element shows once its label makes it a candidate: its states and
  // place are asked as soon as that label is in.
  void judge_early(const std::shared_ptr<AheadNode>& n, const std::string& label) {
    if (wants_.label_judged && wants_.label_judged(label)) ask_place(n);
  }

  void ask_place(const std::shared_ptr<AheadNode>& n) {
    if (n->place_asked) return;
    n->place_asked = true;
    call(n->path, kAccessibleIface, "GetState", nullptr, G_VARIANT_TYPE("(au)"), [n](GVariant* v) {
      n->bits = bits_of(v);
      n->bits_in = true;
    });
    call(n->path, kComponentIface, "GetExtents", g_variant_new("(u)", ATSPI_COORD_TYPE_SCREEN),
         G_VARIANT_TYPE("((iiii))"), [n](GVariant* v) {
           n->extents = rect_of(v);
           n->extents_in = true;
         });
  }

  static std::optional<uint64_t> bits_of(GVariant* v) {
    if (!v) return std::nullopt;
    GVariantIter* it = nullptr;
    g_variant_get(v, "(au)", &it);
    uint64_t bits = 0;
    guint32 word = 0;
    for (unsigned i = 0; i < 2 && g_variant_iter_next(it, "u", &word); ++i) bits |= static_cast<uint64_t>(word) << (32 * i);
    g_variant_iter_free(it);
    return bits;
  }

  static std::optional<AxRect> rect_of(GVariant* v) {
    if (!v) return std::nullopt;
    gint x = 0, y = 0, w = 0, h = 0;
    g_variant_get(v, "((iiii))", &x, &y, &w, &h);
    return AxRect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
  }

  // Roles of the elements where GTK 3 embeds another process's tree (a web view, a plug).
  static bool may_embed(guint32 r) {
    switch (static_cast<AtspiRole>(r)) {
      case ATSPI_ROLE_FILLER:
      case ATSPI_ROLE_PANEL:
      case ATSPI_ROLE_EMBEDDED:
      case ATSPI_ROLE_INVALID:
      case ATSPI_ROLE_UNKNOWN:
        return true;
      default:
        return false;
    }
  }

  // Roles whose elements may hold more children than are ever listed at once.
  static bool may_hold_many(AtspiRole r) {
    switch (r) {
      case ATSPI_ROLE_TABLE:
      case ATSPI_ROLE_TREE_TABLE:
      case ATSPI_ROLE_TREE:
      case ATSPI_ROLE_LIST:
      case ATSPI_ROLE_LIST_BOX:
      case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      case ATSPI_ROLE_DOCUMENT_FRAME:
      case ATSPI_ROLE_DOCUMENT_WEB:
      case ATSPI_ROLE_SCROLL_PANE:
      case ATSPI_ROLE_VIEWPORT:
      case ATSPI_ROLE_LAYERED_PANE:
      case ATSPI_ROLE_INVALID:
      case ATSPI_ROLE_UNKNOWN:
        return true;
      default:
        return false;
    }
  }

  void landed(const std::shared_ptr<AheadNode>& n) {
    if (--n->waiting > 0) return;
    // What is asked next waits for the walk's next step: asked while the walk waits for one answer
    // (a level deeper in the tree), it would only be answered before it.
    --nodes_in_flight_;
  }

  // Asks for the node's children in one list.
  void list(const std::shared_ptr<AheadNode>& n) {
    if (n->kids != AheadNode::Kids::NotAsked) return;
    if (listed_ >= kReadAheadMaxElements) {
      // The walk reads them one at a time, live (the number of children too, where it is not in).
      n->kids = AheadNode::Kids::Failed;
      n->count_in = true;
      return;
    }
    n->kids = AheadNode::Kids::Asked;
    ++n->waiting;
    call(n->path, kAccessibleIface, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), [this, n](GVariant* v) {
      n->kids = AheadNode::Kids::Failed;
      take_list(n, v);
      if (empty_lists_unsure_ && n->kids == AheadNode::Kids::Listed && n->children.empty()) {
        // An element that may embed another process's tree is asked how many children it has: one
        // or more, and its children are read live. Decided by its role, once that is in.
        if (!n->role_code)
          n->empty_list_unsure = true;
        else if (may_embed(*n->role_code))
          confirm_empty(n);
      }
      if (!n->count_in) {
        if (n->kids == AheadNode::Kids::Listed) n->count = n->children.size();
        n->count_in = true;
      }
      landed(n);
    });
  }

  void confirm_empty(const std::shared_ptr<AheadNode>& n) {
    ask_child_count(n, [n](std::optional<gint32> count) {
      if (count == 0) {
        if (!n->count_in) n->count = 0;
      } else {
        n->kids = AheadNode::Kids::Failed;
        n->count.reset();
      }
      n->count_in = true;
    });
  }

  void take_list(const std::shared_ptr<AheadNode>& n, GVariant* v) {
    if (!v) return;
    GVariantIter* it = nullptr;
    g_variant_get(v, "(a(so))", &it);
    std::vector<std::shared_ptr<AheadNode>> kids;
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    bool foreign = false;
    while (g_variant_iter_next(it, "(&s&o)", &bus, &path)) {
      if (std::strcmp(path, kNullPath) == 0) {
        kids.push_back(nullptr);
        continue;
      }
      // A child served by another process (an embedded window) is read live.
      if (link_->bus_name != bus) foreign = true;
      std::vector<gint> route = n->route;
      route.push_back(static_cast<gint>(kids.size()));
      kids.push_back(add(path, std::move(route), n->depth + 1));
    }
    g_variant_iter_free(it);
    if (foreign) return;
    n->children = std::move(kids);
    n->kids = AheadNode::Kids::Listed;
    // What a window holds is asked for once the walk goes into it: a search that ends at the
    // window (it is what was looked for) leaves the application nothing to answer before the
    // questions that confirm it. The walk is there as soon as the window is read.
    if (n->depth == 1) {
      n->held = true;
      return;
    }
    queue_children(n);
  }

  // Queues the node's children for asking, first child first: in the order the walk visits them.
  void queue_children(const std::shared_ptr<AheadNode>& n) {
    for (auto k = n->children.rbegin(); k != n->children.rend(); ++k)
      if (*k) queue_.push_front(*k);
  }

 public:
  // The walk goes into the node: children held back are asked for now.
  void entering(const std::shared_ptr<AheadNode>& n) {
    if (!n->held) return;
    n->held = false;
    queue_children(n);
    pump();
  }

 private:

  // Keeps the questions of as many elements in flight as the walk has come far enough for, at most
  // kReadAheadWindow; called as the walk comes to another element and when it starts to wait.
  void pump() {
    const size_t window = std::min<size_t>(kReadAheadWindow, 1 + walked_ / kReadAheadRamp);
    while (!walk_over_ && static_cast<size_t>(nodes_in_flight_) < window && !queue_.empty()) {
      auto n = std::move(queue_.front());
      queue_.pop_front();
      ask(n);
    }
  }

  // Runs answers in until `done` holds, within the call time-out and what is left of a search's
  // time; false when the time ran out first.
  bool wait_for(const std::function<bool()>& done) {
    if (done()) return true;
    if (link_->hung.load()) return false;
    int64_t left_ms = kCallTimeoutMs;
    bool limited = false;
    if (const int64_t until = link_->bound_until_ns.load(); until != 0) {
      const int64_t bound = std::max<int64_t>((until - steady_ns()) / 1'000'000, 0);
      if (bound < left_ms) {
        left_ms = bound;
        limited = true;
      }
    }
    const auto deadline = Steady::now() + std::chrono::milliseconds(left_ms);
    pump();
    answer_unsent();
    bool connected = true;
    while (!done() && connected) {
      const auto now = Steady::now();
      if (now >= deadline) break;
      // Sends what is queued, reads what came and hands one answer to its question.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      connected = dbus_connection_read_write_dispatch(bus_, static_cast<int>(std::min<int64_t>(ms, kCallTimeoutMs))) != FALSE;
      answer_unsent();
    }
    if (done()) return true;
    // Our own connection went away: that says nothing about the application.
    if (!connected) return false;
    if (limited) {
      link_->cut_short.store(true);
    } else {
      std::lock_guard lk(atspi_mutex());
      if (!answers_probe(*link_)) link_->hung.store(true);
    }
    return false;
  }

  std::shared_ptr<AppLink> link_;
  DBusConnection* bus_;
  AxReadAheadWants wants_;
  std::shared_ptr<RoleMemo> memo_;
  std::deque<std::shared_ptr<AheadNode>> queue_;
  std::set<DBusPendingCall*> pending_;  // questions not answered yet
  std::deque<Handler> unsent_;
  int nodes_in_flight_ = 0;  // elements whose first questions are not all answered
  bool walk_over_ = false;   // the walk has ended: its match is being confirmed
  size_t listed_ = 0;
  size_t walked_ = 0;  // elements the walk has come to
  bool closing_ = false;
  const bool empty_lists_unsure_;
};

// An element of a read-ahead walk: names, roles and children from the reader, states and extents
// asked when wanted, everything else done on the live element.
class AheadElement final : public AxElement {
 public:
  AheadElement(std::shared_ptr<AheadReader> reader, std::shared_ptr<AheadNode> node)
      : r_(std::move(reader)), n_(std::move(node)) {}

  StrAttr string_attr(std::string_view name) override {
    if (name == "AXRole") {
      if (!r_->read(n_) || !n_->role) return StrAttr::absent();
      return StrAttr::of(ax_role_for_atspi_role(*n_->role));
    }
    if (name == "AXTitle") {
      auto t = r_->name(n_);
      if (!t || t->empty()) return StrAttr::absent();
      return StrAttr::of(std::move(*t));
    }
    if (name == "AXDescription") {
      auto d = r_->description(n_);
      if (!d || d->empty()) return StrAttr::absent();
      return StrAttr::of(std::move(*d));
    }
    AxElementPtr l = live();
    return l ? l->string_attr(name) : StrAttr::absent();
  }

  ChildrenAttr children() override {
    ChildrenAttr out;
    const std::optional<size_t> n = child_count();
    if (!n) return out;
    out.state = ChildrenAttr::State::Array;
    for (size_t i = 0; i < *n && !not_responding(); ++i) out.items.push_back(child_at(i));
    return out;
  }

  std::optional<size_t> child_count() override {
    if (!r_->read(n_)) return std::nullopt;
    if (n_->kids == AheadNode::Kids::Failed && !n_->count) {
      // The list was refused: the number of children, live.
      AxElementPtr l = live();
      return l ? l->child_count() : std::nullopt;
    }
    return n_->count;
  }

  AxElementPtr child_at(size_t i) override {
    if (r_->listed(n_)) {
      r_->entering(n_);
      if (i >= n_->children.size() || !n_->children[i]) return nullptr;
      return std::make_shared<AheadElement>(r_, n_->children[i]);
    }
    // Not listed (too many children, or the list was refused): read one at a time, live.
    AxElementPtr l = live();
    return l ? l->child_at(i) : nullptr;
  }

  std::optional<AxStates> states() override {
    const auto bits = state_bits();
    if (!bits) return std::nullopt;
    auto has = [&](AtspiStateType t) {
      const auto b = static_cast<unsigned>(t);
      return b < 64 && ((*bits >> b) & 1u) != 0;
    };
    return states_from(has);
  }

  // Read once per element of the walk (a window's is asked by several of its tests); a match is
  // read again on the live element before it is used.
  std::optional<AxRect> extents() override { return r_->extents(n_); }

  bool is_active() override {
    const auto bits = state_bits();
    return bits && ((*bits >> static_cast<unsigned>(ATSPI_STATE_ACTIVE)) & 1u) != 0;
  }

  bool not_responding() override { return r_->link()->hung.load(); }
  void bound_calls(int64_t ms) override {
    if (ms <= 0) r_->link()->cut_short.store(false);
    r_->link()->bound_until_ns.store(ms > 0 ? steady_ns() + ms * 1'000'000 : 0);
  }
  bool calls_cut_short() override { return r_->link()->cut_short.load(); }

  bool answers() override {
    AxElementPtr l = live();
    return l && l->answers();
  }
  std::optional<size_t> text_length() override {
    AxElementPtr l = live();
    return l ? l->text_length() : std::nullopt;
  }
  bool takes_text() override {
    AxElementPtr l = live();
    return l && l->takes_text();
  }
  int scroll_into_view() override {
    AxElementPtr l = live();
    return l ? l->scroll_into_view() : kAxFailure;
  }
  int focus() override {
    AxElementPtr l = live();
    return l ? l->focus() : kAxFailure;
  }
  int perform_action(std::string_view action) override {
    AxElementPtr l = live();
    return l ? l->perform_action(action) : kAxFailure;
  }
  int set_string(std::string_view attr, std::string_view value) override {
    AxElementPtr l = live();
    return l ? l->set_string(attr, value) : kAxFailure;
  }
  int set_bool(std::string_view attr, bool value) override {
    AxElementPtr l = live();
    return l ? l->set_bool(attr, value) : kAxFailure;
  }
  std::optional<std::vector<std::string>> action_names() override {
    AxElementPtr l = live();
    return l ? l->action_names() : std::nullopt;
  }
  PairAttr position() override {
    AxElementPtr l = live();
    return l ? l->position() : PairAttr{};
  }
  PairAttr size() override {
    AxElementPtr l = live();
    return l ? l->size() : PairAttr{};
  }
  bool is_secure_text() override {
    AxElementPtr l = live();
    return l && l->is_secure_text();
  }

  // The name, description, role, states and place are asked of the element's place while its
  // live element is reached from the application, so confirming a match costs the route alone.
  std::optional<AxLiveRead> read_live() override {
    auto fresh = r_->ask_fresh(n_->path);
    AxElementPtr l = live();
    if (!l || !r_->wait_fresh(fresh)) return std::nullopt;
    AxLiveRead out;
    out.element = l;
    // AT-SPI answers "" for a label that was never set: that is an absent one. A name that repeats
    // its label is read as the live element reads it.
    if (fresh->name && !fresh->name->empty())
      out.title = doubled_half(*fresh->name) ? l->string_attr("AXTitle") : StrAttr::of(std::move(*fresh->name));
    if (fresh->description && !fresh->description->empty()) out.description = StrAttr::of(std::move(*fresh->description));
    if (fresh->role) {
      std::optional<std::string> name;
      {
        std::lock_guard lk(atspi_mutex());
        name = take_string(atspi_role_get_name(static_cast<AtspiRole>(*fresh->role)));
      }
      if (name) out.role = StrAttr::of(ax_role_for_atspi_role(*name));
    }
    // A state set that cannot be read is an empty one, as libatspi answers it.
    const uint64_t bits = fresh->bits.value_or(0);
    out.states = states_from([&](AtspiStateType t) {
      const auto b = static_cast<unsigned>(t);
      return b < 64 && ((bits >> b) & 1u) != 0;
    });
    out.extents = fresh->extents;
    return out;
  }

  AxElementPtr live() override {
    if (!resolved_) {
      resolved_ = true;
      if (AtspiPtr<AtspiAccessible> acc = r_->resolve(*n_))
        live_ = std::make_shared<AtspiElement>(std::move(acc), r_->link());
    }
    return live_;
  }

 private:
  // The state set as 64 bits (bit n is AT-SPI state n).
  std::optional<uint64_t> state_bits() { return r_->state_bits(n_); }

  std::shared_ptr<AheadReader> r_;
  std::shared_ptr<AheadNode> n_;
  bool resolved_ = false;
  AxElementPtr live_;
};

AxElementPtr AtspiElement::read_ahead(AxReadAheadWants wants) {
  std::lock_guard lk(atspi_mutex());
  // Only from the application element, whose place every route starts from.
  if (hung() || link_->bus_address.empty() || link_->bus_name.empty() || acc() != link_->app.get()) return nullptr;
  const AtspiObject* o = ATSPI_OBJECT(acc());
  if (!o->path) return nullptr;
  // Measured (element_search_bench): Qt and GTK applications (GTK 3 and 4, LibreOffice on GTK 3)
  // answer many questions in flight faster than one at a time, the more so on a busy machine,
  // where each round trip waits to be scheduled. Other toolkits are walked one question at a time.
  // Decided once per application (a bus name is never given to another connection).
  struct Decided {
    bool ahead = false, empty_lists_unsure = false;
  };
  static std::map<std::string, Decided> decided;
  auto known = decided.find(link_->bus_name);
  if (known == decided.end()) {
    GErrorPtr err;
    CallWatch w(*link_);
    if (w.no_time_left()) return nullptr;
    const std::string toolkit = take_string(atspi_accessible_get_toolkit_name(acc(), err.out())).value_or("");
    w.check(err);
    if (err) return nullptr;
    if (decided.size() >= kToolkitsKept) decided.clear();
    const bool ahead = std::ranges::any_of(kReadAheadToolkits, [&](std::string_view t) {
      return toolkit.size() == t.size() &&
             std::equal(t.begin(), t.end(), toolkit.begin(), [](char a, char b) { return a == g_ascii_tolower(b); });
    });
    known = decided.emplace(link_->bus_name, Decided{ahead, toolkit == kAtkBridgeToolkit}).first;
  }
  if (!known->second.ahead) return nullptr;
  DBusConnection* bus = borrow_connection(link_->bus_address);
  if (!bus) return nullptr;
  auto reader = std::make_shared<AheadReader>(link_, bus, std::move(wants), known->second.empty_lists_unsure);
  auto root = reader->add(o->path, {}, 0);
  return std::make_shared<AheadElement>(std::move(reader), std::move(root));
}

class AtspiSystem final : public AxSystem {
 public:
  explicit AtspiSystem(std::shared_ptr<Environment> env) : env_(std::move(env)) {}

  bool trusted() override {
    std::lock_guard lk(atspi_mutex());
    if (!ensure_init(*env_)) return false;
    AtspiPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    GErrorPtr err;
    atspi_accessible_get_child_count(desktop.get(), err.out());
    return !err;
  }

  AxElementPtr application(uint32_t pid) override {
    // Our own accessibility is served by the thread that is asking: it could never answer.
    if (pid == static_cast<uint32_t>(::getpid())) return nullptr;
    std::lock_guard lk(atspi_mutex());
    if (!ensure_init(*env_)) return nullptr;
    AtspiPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GErrorPtr err;
    gint n = atspi_accessible_get_child_count(desktop.get(), err.out());
    for (gint i = 0; i < n; ++i) {
      GErrorPtr child_err;
      AtspiPtr<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, child_err.out()));
      if (!app) continue;
      GErrorPtr pid_err;
      guint app_pid = atspi_accessible_get_process_id(app.get(), pid_err.out());
      if (!pid_err && app_pid == pid) {
        auto link = std::make_shared<AppLink>();
        link->app.reset(static_cast<AtspiAccessible*>(g_object_ref(app.get())));
        link->pid = pid;
        link->display = env_->get("DISPLAY").value_or("");
        if (const AtspiObject* o = ATSPI_OBJECT(app.get()); o->app && o->app->bus_name)
          if (std::string address = a11y_bus_address(*env_); !address.empty()) {
            link->bus_address = std::move(address);
            link->bus_name = o->app->bus_name;
          }
        return std::make_shared<AtspiElement>(std::move(app), std::move(link));
      }
    }
    return nullptr;
  }

  std::optional<AxRect> screen() override {
    const auto r = x11_screen(env_->get("DISPLAY").value_or(""));
    if (!r) return std::nullopt;
    return AxRect{static_cast<double>(r->first.first), static_cast<double>(r->first.second),
                  static_cast<double>(r->second.first), static_cast<double>(r->second.second)};
  }

  bool joined_bus(uint32_t pid) override {
    if (pid == static_cast<uint32_t>(::getpid())) return false;
    GDBusConnection* bus = a11y_bus(*env_);
    if (!bus) return false;
    auto ask = [bus](const char* method, GVariant* args, const GVariantType* type) {
      GErrorPtr err;
      return GPtr<GVariant, g_variant_unref>(g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, type,
          G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, err.out()));
    };
    GPtr<GVariant, g_variant_unref> names = ask("ListNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) return false;
    GPtr<GVariant, g_variant_unref> list(g_variant_get_child_value(names.get(), 0));
    const gchar* self = g_dbus_connection_get_unique_name(bus);
    const gsize n = g_variant_n_children(list.get());
    for (gsize i = 0; i < n; ++i) {
      const gchar* name = nullptr;
      g_variant_get_child(list.get(), i, "&s", &name);
      // Each connection has one unique name (":1.42"); well-known names are only aliases of them.
      if (!name || name[0] != ':' || (self && std::strcmp(name, self) == 0)) continue;
      GPtr<GVariant, g_variant_unref> owner =
          ask("GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"));
      guint32 owner_pid = 0;
      if (owner) g_variant_get(owner.get(), "(u)", &owner_pid);
      if (owner && owner_pid == pid) return true;
    }
    return false;
  }

  std::optional<bool> switched_on() override {
    const auto address = env_->get("DBUS_SESSION_BUS_ADDRESS");
    if (!address || address->empty()) return std::nullopt;
    GErrorPtr err;
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out()));
    if (!bus) return std::nullopt;
    GErrorPtr call_err;
    GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kSwitchTimeoutMs, nullptr, call_err.out()));
    if (!reply) return std::nullopt;
    GPtr<GVariant, g_variant_unref> inner;
    {
      GVariant* v = nullptr;
      g_variant_get(reply.get(), "(v)", &v);
      inner.reset(v);
    }
    if (!inner || !g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(inner.get()) != FALSE;
  }

 private:
  std::shared_ptr<Environment> env_;
};

}  // namespace

std::shared_ptr<AxSystem> make_atspi_accessibility(std::shared_ptr<Environment> env) {
  return std::make_shared<AtspiSystem>(std::move(env));
}

}  // namespace velmo::platform
