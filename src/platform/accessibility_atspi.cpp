// AT-SPI (libatspi) behind the accessibility interface.
//
// libatspi is not thread-safe and aborts the process when it is used without a reachable
// accessibility bus, so every call goes through one lock and nothing is called before a bus is
// known to be there. Calls into an application time out after a short while, so a hung
// application costs seconds, not the program.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app_driver_linux/atspi_roles.hpp"
#include "platform/accessibility.hpp"

namespace velmo::platform {

namespace {

constexpr int kCallTimeoutMs = 2000;

std::recursive_mutex& atspi_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Whether the X display advertises an accessibility bus (the AT_SPI_BUS root-window property).
bool x11_advertises_bus() {
  if (!env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) return false;
  Display* dpy = XOpenDisplay(nullptr);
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
bool bus_known() {
  return env_set("AT_SPI_BUS_ADDRESS") || env_set("DBUS_SESSION_BUS_ADDRESS") || x11_advertises_bus();
}

bool g_inited = false;

bool ensure_init() {
  if (g_inited) return true;
  if (!bus_known()) return false;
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

struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  GError** out() {
    if (e) {
      g_error_free(e);
      e = nullptr;
    }
    return &e;
  }
  explicit operator bool() const { return e != nullptr; }
};

template <class T>
struct GObjectRef {
  T* p = nullptr;
  explicit GObjectRef(T* x) : p(x) {}
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  explicit operator bool() const { return p != nullptr; }
};

std::optional<std::string> take_string(gchar* s) {
  if (!s) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

class AtspiElement final : public AxElement {
 public:
  explicit AtspiElement(AtspiAccessible* acc) : acc_(acc) {}  // takes the reference
  ~AtspiElement() override {
    std::lock_guard lk(atspi_mutex());
    g_object_unref(acc_);
  }

  StrAttr string_attr(std::string_view name) override {
    std::lock_guard lk(atspi_mutex());
    GErrorHolder err;
    if (name == "AXTitle" || name == "AXDescription") {
      auto s = take_string(name == "AXTitle" ? atspi_accessible_get_name(acc_, err.out())
                                             : atspi_accessible_get_description(acc_, err.out()));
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
      GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(acc_));
      if (!text) return StrAttr::absent();
      auto s = take_string(atspi_text_get_text(text.p, 0, -1, err.out()));
      if (err || !s) return StrAttr::absent();
      return StrAttr::of(std::move(*s));
    }
    return StrAttr::absent();
  }

  ChildrenAttr children() override {
    std::lock_guard lk(atspi_mutex());
    GErrorHolder err;
    ChildrenAttr out;
    gint n = atspi_accessible_get_child_count(acc_, err.out());
    if (err || n < 0) return out;
    out.state = ChildrenAttr::State::Array;
    out.items.reserve(static_cast<size_t>(n));
    for (gint i = 0; i < n; ++i) {
      AtspiAccessible* c = atspi_accessible_get_child_at_index(acc_, i, err.out());
      out.items.push_back(c ? std::make_shared<AtspiElement>(c) : nullptr);
    }
    return out;
  }

  int perform_action(std::string_view action) override {
    std::lock_guard lk(atspi_mutex());
    GObjectRef<AtspiAction> act(atspi_accessible_get_action_iface(acc_));
    if (!act) return kAxActionUnsupported;
    GErrorHolder err;
    gint n = atspi_action_get_n_actions(act.p, err.out());
    if (err) return kAxFailure;
    for (gint i = 0; i < n; ++i) {
      auto name = take_string(atspi_action_get_action_name(act.p, i, err.out()));
      if (!name) continue;
      auto ax = linux_driver::ax_action_for_atspi_action(*name);
      if (!ax || *ax != action) continue;
      gboolean ok = atspi_action_do_action(act.p, i, err.out());
      return (ok && !err) ? kAxSuccess : kAxFailure;
    }
    return kAxActionUnsupported;
  }

  int set_string(std::string_view attr, std::string_view value) override {
    std::lock_guard lk(atspi_mutex());
    if (attr != "AXValue") return kAxAttributeUnsupported;
    GObjectRef<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(acc_));
    if (!et) return kAxAttributeUnsupported;
    GErrorHolder err;
    std::string v(value);
    gboolean ok = atspi_editable_text_set_text_contents(et.p, v.c_str(), err.out());
    return (ok && !err) ? kAxSuccess : kAxFailure;
  }

  int set_bool(std::string_view attr, bool value) override {
    std::lock_guard lk(atspi_mutex());
    if (attr != "AXSelected" || !value) return kAxAttributeUnsupported;
    GErrorHolder err;
    GObjectRef<AtspiAccessible> parent(atspi_accessible_get_parent(acc_, err.out()));
    if (!parent) return kAxAttributeUnsupported;
    GObjectRef<AtspiSelection> sel(atspi_accessible_get_selection_iface(parent.p));
    if (!sel) return kAxAttributeUnsupported;
    gint index = atspi_accessible_get_index_in_parent(acc_, err.out());
    if (err || index < 0) return kAxFailure;
    gboolean ok = atspi_selection_select_child(sel.p, index, err.out());
    return (ok && !err) ? kAxSuccess : kAxFailure;
  }

  std::optional<std::vector<std::string>> action_names() override {
    std::lock_guard lk(atspi_mutex());
    GObjectRef<AtspiAction> act(atspi_accessible_get_action_iface(acc_));
    if (!act) return std::vector<std::string>{};
    GErrorHolder err;
    gint n = atspi_action_get_n_actions(act.p, err.out());
    if (err) return std::nullopt;
    std::vector<std::string> out;
    for (gint i = 0; i < n; ++i) {
      auto name = take_string(atspi_action_get_action_name(act.p, i, err.out()));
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
    GErrorHolder err;
    AtspiRole r = atspi_accessible_get_role(acc_, err.out());
    return !err && r == ATSPI_ROLE_PASSWORD_TEXT;
  }

 private:
  std::optional<std::string> role_name() {
    GErrorHolder err;
    AtspiRole r = atspi_accessible_get_role(acc_, err.out());
    if (err) return std::nullopt;
    return take_string(atspi_role_get_name(r));
  }

  PairAttr extent(bool position) {
    std::lock_guard lk(atspi_mutex());
    PairAttr out;
    GObjectRef<AtspiComponent> comp(atspi_accessible_get_component_iface(acc_));
    if (!comp) return out;
    GErrorHolder err;
    AtspiRect* r = atspi_component_get_extents(comp.p, ATSPI_COORD_TYPE_SCREEN, err.out());
    if (err || !r) {
      if (r) g_free(r);
      return out;
    }
    out.state = PairAttr::State::Value;
    out.a = position ? r->x : r->width;
    out.b = position ? r->y : r->height;
    g_free(r);
    return out;
  }

  AtspiAccessible* acc_;
};

class AtspiSystem final : public AxSystem {
 public:
  bool trusted() override {
    std::lock_guard lk(atspi_mutex());
    if (!ensure_init()) return false;
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    GErrorHolder err;
    atspi_accessible_get_child_count(desktop.p, err.out());
    return !err;
  }

  AxElementPtr application(uint32_t pid) override {
    // Our own accessibility is served by the thread that is asking: it could never answer.
    if (pid == static_cast<uint32_t>(::getpid())) return nullptr;
    std::lock_guard lk(atspi_mutex());
    if (!ensure_init()) return nullptr;
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GErrorHolder err;
    gint n = atspi_accessible_get_child_count(desktop.p, err.out());
    for (gint i = 0; i < n; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop.p, i, err.out());
      if (!app) continue;
      guint app_pid = atspi_accessible_get_process_id(app, err.out());
      if (!err && app_pid == pid) return std::make_shared<AtspiElement>(app);
      g_object_unref(app);
    }
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<AxSystem> make_atspi_accessibility() { return std::make_shared<AtspiSystem>(); }

}  // namespace velmo::platform
