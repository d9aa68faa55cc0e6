// AT-SPI (libatspi) behind the accessibility interface.
//
// libatspi is not thread-safe and aborts the process when it is used without a reachable
// accessibility bus, so every call goes through one lock and nothing is called before a bus is
// known to be there. Calls into an application time out after a short while, so a hung
// application costs seconds, not the program.
#include "platform/x11.hpp"
#include <atspi/atspi.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "app_driver_linux/atspi_roles.hpp"
#include "core/glib_ptr.hpp"
#include "platform/accessibility.hpp"
#include "platform/atspi_ptr.hpp"
#include "platform/platform.hpp"

namespace velmo::platform {

std::recursive_mutex& atspi_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

namespace {

constexpr int kCallTimeoutMs = 2000;

bool env_set(const Environment& env, const char* name) {
  const auto v = env.get(name);
  return v && !v->empty();
}

// Whether the X display advertises an accessibility bus (the AT_SPI_BUS root-window property).
bool x11_advertises_bus(const Environment& env) {
  if (!env_set(env, "DISPLAY") || env_set(env, "WAYLAND_DISPLAY")) return false;
  Display* dpy = XOpenDisplay(env.get("DISPLAY")->c_str());
  if (!dpy) return false;
  Atom prop = XInternAtom(dpy, "AT_SPI_BUS", True);
  bool found = false;
  if (prop != None) {
    Atom type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 1024, False, XA_STRING, &type, &format,
                           &n, &left, &data) == Success &&
        data && n > 0)
      found = true;
    if (data) XFree(data);
  }
  XCloseDisplay(dpy);
  return found;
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

class AtspiElement final : public AxElement {
 public:
  explicit AtspiElement(AtspiPtr<AtspiAccessible> acc) : acc_(std::move(acc)) {}

  StrAttr string_attr(std::string_view name) override {
    std::lock_guard lk(atspi_mutex());
    GErrorPtr err;
    if (name == "AXTitle" || name == "AXDescription") {
      auto s = take_string(name == "AXTitle" ? atspi_accessible_get_name(acc(), err.out())
                                             : atspi_accessible_get_description(acc(), err.out()));
      // AT-SPI answers "" for a label that was never set: that is an absent one.
      if (err || !s || s->empty()) return StrAttr::absent();
      return StrAttr::of(std::move(*s));
    }
    if (name == "AXRole") {
      auto role = role_name();
      if (!role) return StrAttr::absent();
      return StrAttr::of(linux_driver::ax_role_for_atspi_role(*role));
    }
    if (name == "AXValue") {
      AtspiPtr<AtspiText> text(atspi_accessible_get_text_iface(acc()));
      if (!text) return StrAttr::absent();
      auto s = take_string(atspi_text_get_text(text.get(), 0, -1, err.out()));
      if (err || !s) return StrAttr::absent();
      return StrAttr::of(std::move(*s));
    }
    return StrAttr::absent();
  }

  ChildrenAttr children() override {
    std::lock_guard lk(atspi_mutex());
    GErrorPtr err;
    ChildrenAttr out;
    gint n = atspi_accessible_get_child_count(acc(), err.out());
    if (err || n < 0) return out;
    out.state = ChildrenAttr::State::Array;
    out.items.reserve(static_cast<size_t>(n));
    for (gint i = 0; i < n; ++i) {
      GErrorPtr child_err;
      AtspiPtr<AtspiAccessible> c(atspi_accessible_get_child_at_index(acc(), i, child_err.out()));
      out.items.push_back(c ? std::make_shared<AtspiElement>(std::move(c)) : nullptr);
    }
    return out;
  }

  int perform_action(std::string_view action) override {
    std::lock_guard lk(atspi_mutex());
    AtspiPtr<AtspiAction> act(atspi_accessible_get_action_iface(acc()));
    if (!act) return kAxActionUnsupported;
    GErrorPtr err;
    gint n = atspi_action_get_n_actions(act.get(), err.out());
    if (err) return kAxFailure;
    for (gint i = 0; i < n; ++i) {
      GErrorPtr name_err;
      auto name = take_string(atspi_action_get_action_name(act.get(), i, name_err.out()));
      if (!name) continue;
      auto ax = linux_driver::ax_action_for_atspi_action(*name);
      if (!ax || *ax != action) continue;
      GErrorPtr do_err;
      gboolean ok = atspi_action_do_action(act.get(), i, do_err.out());
      return (ok && !do_err) ? kAxSuccess : kAxFailure;
    }
    return kAxActionUnsupported;
  }

  int set_string(std::string_view attr, std::string_view value) override {
    std::lock_guard lk(atspi_mutex());
    if (attr != "AXValue") return kAxAttributeUnsupported;
    AtspiPtr<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(acc()));
    if (!et) return kAxAttributeUnsupported;
    GErrorPtr err;
    std::string v(value);
    gboolean ok = atspi_editable_text_set_text_contents(et.get(), v.c_str(), err.out());
    return (ok && !err) ? kAxSuccess : kAxFailure;
  }

  int set_bool(std::string_view attr, bool value) override {
    std::lock_guard lk(atspi_mutex());
    if (attr != "AXSelected" || !value) return kAxAttributeUnsupported;
    GErrorPtr parent_err;
    AtspiPtr<AtspiAccessible> parent(atspi_accessible_get_parent(acc(), parent_err.out()));
    if (!parent) return kAxAttributeUnsupported;
    AtspiPtr<AtspiSelection> sel(atspi_accessible_get_selection_iface(parent.get()));
    if (!sel) return kAxAttributeUnsupported;
    GErrorPtr err;
    gint index = atspi_accessible_get_index_in_parent(acc(), err.out());
    if (err || index < 0) return kAxFailure;
    GErrorPtr select_err;
    gboolean ok = atspi_selection_select_child(sel.get(), index, select_err.out());
    return (ok && !select_err) ? kAxSuccess : kAxFailure;
  }

  std::optional<std::vector<std::string>> action_names() override {
    std::lock_guard lk(atspi_mutex());
    AtspiPtr<AtspiAction> act(atspi_accessible_get_action_iface(acc()));
    if (!act) return std::vector<std::string>{};
    GErrorPtr err;
    gint n = atspi_action_get_n_actions(act.get(), err.out());
    if (err) return std::nullopt;
    std::vector<std::string> out;
    for (gint i = 0; i < n; ++i) {
      GErrorPtr name_err;
      auto name = take_string(atspi_action_get_action_name(act.get(), i, name_err.out()));
      if (!name) continue;
      auto ax = linux_driver::ax_action_for_atspi_action(*name);
      out.push_back(ax ? *ax : *name);
    }
    return out;
  }

  PairAttr position() override { return extent(true); }
  PairAttr size() override { return extent(false); }

  bool is_secure_text() override {
    std::lock_guard lk(atspi_mutex());
    GErrorPtr err;
    AtspiRole r = atspi_accessible_get_role(acc(), err.out());
    return !err && r == ATSPI_ROLE_PASSWORD_TEXT;
  }

 private:
  AtspiAccessible* acc() const { return acc_.get(); }

  std::optional<std::string> role_name() {
    GErrorPtr err;
    AtspiRole r = atspi_accessible_get_role(acc(), err.out());
    if (err) return std::nullopt;
    return take_string(atspi_role_get_name(r));
  }

  PairAttr extent(bool position) {
    std::lock_guard lk(atspi_mutex());
    PairAttr out;
    AtspiPtr<AtspiComponent> comp(atspi_accessible_get_component_iface(acc()));
    if (!comp) return out;
    GErrorPtr err;
    GPtr<AtspiRect, g_free> r(atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, err.out()));
    if (err || !r) return out;
    out.state = PairAttr::State::Value;
    out.a = position ? r->x : r->width;
    out.b = position ? r->y : r->height;
    return out;
  }

  AtspiPtr<AtspiAccessible> acc_;
};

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
      if (!pid_err && app_pid == pid) return std::make_shared<AtspiElement>(std::move(app));
    }
    return nullptr;
  }

 private:
  std::shared_ptr<Environment> env_;
};

}  // namespace

std::shared_ptr<AxSystem> make_atspi_accessibility(std::shared_ptr<Environment> env) {
  return std::make_shared<AtspiSystem>(std::move(env));
}

}  // namespace velmo::platform
