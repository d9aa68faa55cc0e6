// The `window` and `webview` families on the GTK window: queries and actions a page asks about its
// own window (or another of the program's windows by label). They run on the UI thread, where the
// bridge hands them over. Sizes and positions are answered in physical pixels, as the page module
// expects; a size or position given to a setter is either {"Logical": {...}} or {"Physical": {...}}.
#include <algorithm>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"

namespace velmo::shell {

namespace {

constexpr const char* kWindowNotFound = "window not found: {}";
constexpr const char* kBadDimension = "{}: `value` must be {{\"Logical\": {{...}}}} or {{\"Physical\": {{...}}}}";
constexpr const char* kDevtoolsOff = "the developer tools are not enabled in this build";
constexpr const char* kOutOfRange = "{}: {} out of range";

// Setter sizes and positions are bounded to what a window may sensibly be given.
constexpr double kMaxCoordinate = 1'000'000;

OJson xy(int x, int y) {
  OJson o = OJson::object();
  o["x"] = x;
  o["y"] = y;
  return o;
}

OJson wh(int w, int h) {
  OJson o = OJson::object();
  o["width"] = w;
  o["height"] = h;
  return o;
}

int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

GdkWindowState state_of(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  return g ? gdk_window_get_state(g) : GdkWindowState{};
}

OJson monitor_json(GdkMonitor* m) {
  if (!m) return OJson(nullptr);
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  OJson o = OJson::object();
  const char* model = gdk_monitor_get_model(m);
  o["name"] = model ? OJson(model) : OJson(nullptr);
  o["size"] = wh(geo.width * s, geo.height * s);
  o["position"] = xy(geo.x * s, geo.y * s);
  OJson area = OJson::object();
  area["position"] = xy(work.x * s, work.y * s);
  area["size"] = wh(work.width * s, work.height * s);
  o["workArea"] = area;
  o["scaleFactor"] = static_cast<double>(s);
  return o;
}

// {"Logical": {a, b}} or {"Physical": {a, b}} -> logical pixels (GTK's unit).
std::pair<int, int> read_dimension(const Json& args, const std::string& full, const char* a, const char* b,
                                   int scale, bool positive) {
  const Json* v = args.is_object() && args.contains("value") ? &args["value"] : nullptr;
  if (!v || !v->is_object() || v->size() != 1) fail(velmo::format(kBadDimension, full));
  const std::string kind = v->begin().key();
  const Json& inner = v->begin().value();
  if ((kind != "Logical" && kind != "Physical") || !inner.is_object()) fail(velmo::format(kBadDimension, full));
  auto num = [&](const char* name) {
    if (!inner.contains(name) || !inner[name].is_number()) fail(velmo::format(kBadDimension, full));
    double d = inner[name].get<double>();
    if (!(d >= -kMaxCoordinate && d <= kMaxCoordinate) || (positive && d < 1))
      fail(velmo::format(kOutOfRange, full, name));
    if (kind == "Physical") d /= scale;
    return static_cast<int>(d >= 0 ? d + 0.5 : d - 0.5);
  };
  int first = num(a), second = num(b);
  if (positive) first = std::max(1, first), second = std::max(1, second);
  return {first, second};
}

bool read_flag(const Json& args, const std::string& full) {
  ArgReader r(args, full);
  return r.boolean("value");
}

}  // namespace

std::optional<OJson> DesktopShell::run_window_family(const config::PluginKey& key, const std::string& full,
                                                     const Json& args, ShellWindow& caller,
                                                     const std::shared_ptr<PendingReply>& reply) {
  ArgReader a(args, full);
  std::string label = a.opt_text("label").value_or(caller.label);
  const std::string& c = key.command;

  if (key.family == "webview") {
    if (c == "get_all_webviews") {
      OJson all = OJson::array();
      for (auto& [l, _] : windows_) {
        OJson one = OJson::object();
        one["windowLabel"] = l;
        one["label"] = l;
        all.push_back(one);
      }
      return all;
    }
    ShellWindow* w = find_window(label);
    if (!w) fail(velmo::format(kWindowNotFound, label));
    GtkWidget* view = GTK_WIDGET(w->view);
    const int s = scale_of(view);
    GtkAllocation al{};
    gtk_widget_get_allocation(view, &al);
    if (c == "webview_position") return xy(al.x * s, al.y * s);
    if (c == "webview_size") return wh(al.width * s, al.height * s);
    if (c == "internal_toggle_devtools") {
      WebKitSettings* st = webkit_web_view_get_settings(w->view);
      if (!webkit_settings_get_enable_developer_extras(st)) fail(kDevtoolsOff);
      WebKitWebInspector* insp = webkit_web_view_get_inspector(w->view);
      if (webkit_web_inspector_is_attached(insp) || webkit_web_inspector_get_web_view(insp))
        webkit_web_inspector_close(insp);
      else
        webkit_web_inspector_show(insp);
      return OJson(nullptr);
    }
    return std::nullopt;
  }

  // ---- window ----
  if (c == "get_all_windows") {
    OJson all = OJson::array();
    for (auto& [l, _] : windows_) all.push_back(l);
    return all;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (c == "available_monitors") {
    OJson all = OJson::array();
    for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return all;
  }
  if (c == "primary_monitor") return monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr);
  if (c == "cursor_position" || c == "monitor_from_point") {
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (c == "cursor_position") {
      if (!pointer) fail(plugins::not_supported(full));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GdkMonitor* m = display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
      const int s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
      return xy(x * s, y * s);
    }
    ArgReader p(args, full);
    double x = p.f64("x"), y = p.f64("y");
    if (!display) return OJson(nullptr);
    // The point is physical; monitors are looked up in logical pixels.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      const int s = std::max(1, gdk_monitor_get_scale_factor(m));
      if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s) return monitor_json(m);
    }
    return OJson(nullptr);
  }

  ShellWindow* w = find_window(label);
  if (!w) fail(velmo::format(kWindowNotFound, label));
  GtkWidget* widget = w->window;
  GtkWindow* win = GTK_WINDOW(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const int s = scale_of(widget);
  const GdkWindowState st = state_of(widget);

  if (c == "title") return OJson(std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : ""));
  if (c == "scale_factor") return OJson(static_cast<double>(s));
  if (c == "is_visible") return OJson(gtk_widget_get_visible(widget) != FALSE);
  if (c == "is_focused") return OJson(gtk_window_is_active(win) != FALSE);
  if (c == "is_maximized") return OJson(gtk_window_is_maximized(win) != FALSE);
  if (c == "is_minimized") return OJson((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (c == "is_fullscreen") return OJson((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (c == "is_always_on_top") return OJson(g_object_get_data(G_OBJECT(widget), "velmo-above") != nullptr);
  if (c == "is_decorated") return OJson(gtk_window_get_decorated(win) != FALSE);
  if (c == "is_resizable" || c == "is_maximizable") return OJson(gtk_window_get_resizable(win) != FALSE);
  if (c == "is_minimizable") return OJson(true);  // GTK windows can always be iconified
  if (c == "is_closable") return OJson(gtk_window_get_deletable(win) != FALSE);
  if (c == "is_enabled") return OJson(gtk_widget_get_sensitive(widget) != FALSE);
  if (c == "current_monitor") {
    GdkMonitor* m = (display && gdk) ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    return monitor_json(m);
  }
  if (c == "theme") {
    // GTK's own preference: a dark theme is asked for through the settings.
    gboolean dark = FALSE;
    if (GtkSettings* gs = gtk_settings_get_default())
      g_object_get(gs, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return OJson(dark ? "dark" : "light");
  }
  if (c == "inner_position" || c == "outer_position") {
    int x = 0, y = 0;
    if (gdk) {
      if (c == "inner_position") {
        gdk_window_get_origin(gdk, &x, &y);
      } else {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gdk, &r);
        x = r.x, y = r.y;
      }
    } else {
      gtk_window_get_position(win, &x, &y);
    }
    return xy(x * s, y * s);
  }
  if (c == "inner_size" || c == "outer_size") {
    int width = 0, height = 0;
    if (gdk && c == "outer_size") {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gdk, &r);
      width = r.width, height = r.height;
    } else if (gdk) {
      width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
    } else {
      gtk_window_get_size(win, &width, &height);
    }
    return wh(width * s, height * s);
  }

  // Actions.
  if (c == "show") {
    gtk_widget_show_all(widget);
    return OJson(nullptr);
  }
  if (c == "hide") {
    gtk_widget_hide(widget);
    return OJson(nullptr);
  }
  if (c == "set_focus") {
    gtk_window_present_with_time(win, GDK_CURRENT_TIME);
    return OJson(nullptr);
  }
  if (c == "minimize") {
    gtk_window_iconify(win);
    return OJson(nullptr);
  }
  if (c == "toggle_maximize" || c == "internal_toggle_maximize") {
    // The title bar's double click: only a resizable window changes.
    if (c == "internal_toggle_maximize" && !gtk_window_get_resizable(win)) return OJson(nullptr);
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
    return OJson(nullptr);
  }
  if (c == "set_always_on_top") {
    bool on = read_flag(args, full);
    gtk_window_set_keep_above(win, on);
    g_object_set_data(G_OBJECT(widget), "velmo-above", on ? GINT_TO_POINTER(1) : nullptr);
    return OJson(nullptr);
  }
  if (c == "set_size") {
    auto [width, height] = read_dimension(args, full, "width", "height", s, true);
    gtk_window_resize(win, width, height);
    return OJson(nullptr);
  }
  if (c == "set_position") {
    auto [x, y] = read_dimension(args, full, "x", "y", s, false);
    gtk_window_move(win, x, y);
    return OJson(nullptr);
  }
  if (c == "start_dragging") {
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) fail(plugins::not_supported(full));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    return OJson(nullptr);
  }
  if (c == "close") {
    // The reply goes to the page first: the window and its view are gone afterwards.
    reply->settle(true, "null");
    GObjectPtr<GtkWidget> keep(GTK_WIDGET(g_object_ref(widget)));  // until the idle call runs
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          gtk_window_close(GTK_WINDOW(p));
          return G_SOURCE_REMOVE;
        },
        keep.release(), g_object_unref);
    return OJson(nullptr);
  }
  return std::nullopt;
}

}  // namespace velmo::shell
