// The `window` and `webview` families on the GTK window: queries and actions a page asks about its
// own window (or another of the program's windows by label). They run on the UI thread, where the
// bridge hands them over. Sizes and positions are answered in physical pixels, as the page module
// expects; a size or position given to a setter is either {"Logical": {...}} or {"Physical": {...}}.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "plugins/handler_table.hpp"
#include "core/format.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr const char* kWindowNotFound = "window not found: {}";
constexpr const char* kBadDimension = "{}: `value` must be {{\"Logical\": {{...}}}} or {{\"Physical\": {{...}}}}";
constexpr const char* kDevtoolsOff = "the developer tools are not enabled in this build";
constexpr const char* kOutOfRange = "{}: {} out of range";
constexpr const char* kBeyondDrawable = "{}: {} {} is beyond the window system's limit of {} pixels";
constexpr const char* kBeyondPage = "{}: {}x{} pixels is larger than a window's page can be drawn (at most {}x{} pixels)";

// Setter sizes and positions are bounded to what a window may sensibly be given.
constexpr double kMaxCoordinate = 1'000'000;
// X11 sizes and positions are 16-bit: GTK cannot draw a window past this.
constexpr double kMaxDrawable = 32767;
// The web view's page is drawn into buffers of the window's size. Under Xvfb with software
// rendering, 32767x32767 ends the page process and 16384x16384 still draws, though one frame then
// takes the X server minutes; half that side keeps a margin, is past any monitor's width, and is
// within the largest texture of any usual graphics card.
constexpr int kMaxPageSide = 8192;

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
  if (!v || !v->is_object() || v->size() != 1) fail(core::format(kBadDimension, full));
  const std::string kind = v->begin().key();
  const Json& inner = v->begin().value();
  if ((kind != "Logical" && kind != "Physical") || !inner.is_object()) fail(core::format(kBadDimension, full));
  auto num = [&](const char* name) {
    if (!inner.contains(name) || !inner[name].is_number()) fail(core::format(kBadDimension, full));
    double d = inner[name].get<double>();
    if (!(d >= -kMaxCoordinate && d <= kMaxCoordinate) || (positive && d < 1))
      fail(core::format(kOutOfRange, full, name));
    const double device = kind == "Physical" ? d : d * scale;
    if (device > kMaxDrawable || device < -kMaxDrawable)
      fail(core::format(kBeyondDrawable, full, name, d, static_cast<int>(kMaxDrawable)));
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

namespace {

// One call of the window or webview family: the window it names (the caller's unless `label` names
// another) and that window's state, read once.
struct WindowCall {
  const std::string& full;
  const Json& args;
  const std::shared_ptr<PendingReply>& reply;
  GdkDisplay* display;
  ShellWindow* w = nullptr;
  GtkWidget* widget = nullptr;
  GtkWindow* win = nullptr;
  GdkWindow* gdk = nullptr;
  int s = 1;
  GdkWindowState st{};
};
using WindowHandler = OJson (*)(WindowCall&);

OJson done() { return OJson(nullptr); }

OJson webview_toggle_devtools(WindowCall& c) {
  WebKitSettings* st = webkit_web_view_get_settings(c.w->view);
  if (!webkit_settings_get_enable_developer_extras(st)) fail(kDevtoolsOff);
  WebKitWebInspector* insp = webkit_web_view_get_inspector(c.w->view);
  if (webkit_web_inspector_is_attached(insp) || webkit_web_inspector_get_web_view(insp))
    webkit_web_inspector_close(insp);
  else
    webkit_web_inspector_show(insp);
  return done();
}

OJson webview_allocation(WindowCall& c, bool size) {
  GtkWidget* view = GTK_WIDGET(c.w->view);
  const int s = scale_of(view);
  GtkAllocation al{};
  gtk_widget_get_allocation(view, &al);
  return size ? wh(al.width * s, al.height * s) : xy(al.x * s, al.y * s);
}

// The webview commands that name a window.
const plugins::HandlerTable<WindowHandler>& webview_commands() {
  static const plugins::HandlerTable<WindowHandler> table = {
      {"webview_position", [](WindowCall& c) { return webview_allocation(c, false); }},
      {"webview_size", [](WindowCall& c) { return webview_allocation(c, true); }},
      {"internal_toggle_devtools", webview_toggle_devtools},
  };
  return table;
}

OJson available_monitors(WindowCall& c) {
  OJson all = OJson::array();
  for (int i = 0, n = c.display ? gdk_display_get_n_monitors(c.display) : 0; i < n; ++i)
    all.push_back(monitor_json(gdk_display_get_monitor(c.display, i)));
  return all;
}

GdkDevice* pointer_of(GdkDisplay* display) {
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

OJson cursor_position(WindowCall& c) {
  GdkDevice* pointer = pointer_of(c.display);
  if (!pointer) fail(plugins::not_supported(c.full));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = c.display ? gdk_display_get_monitor_at_point(c.display, x, y) : nullptr;
  const int s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
  return xy(x * s, y * s);
}

OJson monitor_from_point(WindowCall& c) {
  ArgReader p(c.args, c.full);
  double x = p.f64("x"), y = p.f64("y");
  if (!c.display) return OJson(nullptr);
  // The point is physical; monitors are looked up in logical pixels.
  for (int i = 0, n = gdk_display_get_n_monitors(c.display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(c.display, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s) return monitor_json(m);
  }
  return OJson(nullptr);
}

// The window commands that need no window: the display's monitors and pointer.
const plugins::HandlerTable<WindowHandler>& display_commands() {
  static const plugins::HandlerTable<WindowHandler> table = {
      {"available_monitors", available_monitors},
      {"primary_monitor",
       [](WindowCall& c) { return monitor_json(c.display ? gdk_display_get_primary_monitor(c.display) : nullptr); }},
      {"cursor_position", cursor_position},
      {"monitor_from_point", monitor_from_point},
  };
  return table;
}

OJson window_theme(WindowCall&) {
  // GTK's own preference: a dark theme is asked for through the settings.
  gboolean dark = FALSE;
  if (GtkSettings* gs = gtk_settings_get_default()) g_object_get(gs, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return OJson(dark ? "dark" : "light");
}

OJson window_position(WindowCall& c, bool inner) {
  int x = 0, y = 0;
  if (c.gdk) {
    if (inner) {
      gdk_window_get_origin(c.gdk, &x, &y);
    } else {
      GdkRectangle r{};
      gdk_window_get_frame_extents(c.gdk, &r);
      x = r.x, y = r.y;
    }
  } else {
    gtk_window_get_position(c.win, &x, &y);
  }
  return xy(x * c.s, y * c.s);
}

OJson window_size(WindowCall& c, bool inner) {
  int width = 0, height = 0;
  if (c.gdk && !inner) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(c.gdk, &r);
    width = r.width, height = r.height;
  } else if (c.gdk) {
    width = gdk_window_get_width(c.gdk), height = gdk_window_get_height(c.gdk);
  } else {
    gtk_window_get_size(c.win, &width, &height);
  }
  return wh(width * c.s, height * c.s);
}

OJson window_toggle_maximize(WindowCall& c, bool from_title_bar) {
  // The title bar's double click: only a resizable window changes.
  if (from_title_bar && !gtk_window_get_resizable(c.win)) return done();
  if (gtk_window_is_maximized(c.win)) gtk_window_unmaximize(c.win);
  else gtk_window_maximize(c.win);
  return done();
}

OJson window_set_always_on_top(WindowCall& c) {
  bool on = read_flag(c.args, c.full);
  gtk_window_set_keep_above(c.win, on);
  g_object_set_data(G_OBJECT(c.widget), "velmo-above", on ? GINT_TO_POINTER(1) : nullptr);
  return done();
}

OJson window_set_size(WindowCall& c) {
  auto [width, height] = read_dimension(c.args, c.full, "width", "height", c.s, true);
  const int64_t device_w = int64_t{width} * c.s, device_h = int64_t{height} * c.s;
  if (device_w > kMaxPageSide || device_h > kMaxPageSide)
    fail(core::format(kBeyondPage, c.full, device_w, device_h, kMaxPageSide, kMaxPageSide));
  gtk_window_resize(c.win, width, height);
  return done();
}

OJson window_set_position(WindowCall& c) {
  auto [x, y] = read_dimension(c.args, c.full, "x", "y", c.s, false);
  gtk_window_move(c.win, x, y);
  return done();
}

OJson window_start_dragging(WindowCall& c) {
  GdkDevice* pointer = pointer_of(c.display);
  if (!pointer) fail(plugins::not_supported(c.full));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(c.win, 1, x, y, GDK_CURRENT_TIME);
  return done();
}

OJson window_close(WindowCall& c) {
  // The reply goes to the page first: the window and its view are gone afterwards.
  c.reply->settle(true, "null");
  GObjectPtr<GtkWidget> keep(GTK_WIDGET(g_object_ref(c.widget)));  // until the idle call runs
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        gtk_window_close(GTK_WINDOW(p));
        return G_SOURCE_REMOVE;
      },
      keep.release(), g_object_unref);
  return done();
}

// The window commands that name a window: its queries, then its actions.
const plugins::HandlerTable<WindowHandler>& window_commands() {
  static const plugins::HandlerTable<WindowHandler> table = {
      {"title",
       [](WindowCall& c) {
         const char* t = gtk_window_get_title(c.win);
         return OJson(std::string(t ? t : ""));
       }},
      {"scale_factor", [](WindowCall& c) { return OJson(static_cast<double>(c.s)); }},
      {"is_visible", [](WindowCall& c) { return OJson(gtk_widget_get_visible(c.widget) != FALSE); }},
      {"is_focused", [](WindowCall& c) { return OJson(gtk_window_is_active(c.win) != FALSE); }},
      {"is_maximized", [](WindowCall& c) { return OJson(gtk_window_is_maximized(c.win) != FALSE); }},
      {"is_minimized", [](WindowCall& c) { return OJson((c.st & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
      {"is_fullscreen", [](WindowCall& c) { return OJson((c.st & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
      {"is_always_on_top",
       [](WindowCall& c) { return OJson(g_object_get_data(G_OBJECT(c.widget), "velmo-above") != nullptr); }},
      {"is_decorated", [](WindowCall& c) { return OJson(gtk_window_get_decorated(c.win) != FALSE); }},
      {"is_resizable", [](WindowCall& c) { return OJson(gtk_window_get_resizable(c.win) != FALSE); }},
      {"is_maximizable", [](WindowCall& c) { return OJson(gtk_window_get_resizable(c.win) != FALSE); }},
      {"is_minimizable", [](WindowCall&) { return OJson(true); }},  // GTK windows can always be iconified
      {"is_closable", [](WindowCall& c) { return OJson(gtk_window_get_deletable(c.win) != FALSE); }},
      {"is_enabled", [](WindowCall& c) { return OJson(gtk_widget_get_sensitive(c.widget) != FALSE); }},
      {"current_monitor",
       [](WindowCall& c) {
         return monitor_json((c.display && c.gdk) ? gdk_display_get_monitor_at_window(c.display, c.gdk) : nullptr);
       }},
      {"theme", window_theme},
      {"inner_position", [](WindowCall& c) { return window_position(c, true); }},
      {"outer_position", [](WindowCall& c) { return window_position(c, false); }},
      {"inner_size", [](WindowCall& c) { return window_size(c, true); }},
      {"outer_size", [](WindowCall& c) { return window_size(c, false); }},
      {"show",
       [](WindowCall& c) {
         gtk_widget_show_all(c.widget);
         return done();
       }},
      {"hide",
       [](WindowCall& c) {
         gtk_widget_hide(c.widget);
         return done();
       }},
      {"set_focus",
       [](WindowCall& c) {
         gtk_window_present_with_time(c.win, GDK_CURRENT_TIME);
         return done();
       }},
      {"minimize",
       [](WindowCall& c) {
         gtk_window_iconify(c.win);
         return done();
       }},
      {"toggle_maximize", [](WindowCall& c) { return window_toggle_maximize(c, false); }},
      {"internal_toggle_maximize", [](WindowCall& c) { return window_toggle_maximize(c, true); }},
      {"set_always_on_top", window_set_always_on_top},
      {"set_size", window_set_size},
      {"set_position", window_set_position},
      {"start_dragging", window_start_dragging},
      {"close", window_close},
  };
  return table;
}

}  // namespace

std::optional<OJson> DesktopShell::run_window_family(const config::PluginKey& key, const std::string& full,
                                                     const Json& args, ShellWindow& caller,
                                                     const std::shared_ptr<PendingReply>& reply) {
  ArgReader a(args, full);
  std::string label = a.opt_text("label").value_or(caller.label);
  const std::string& c = key.command;
  const bool webview = key.family == "webview";
  const auto all_labels = [this](bool webviews) {
    OJson all = OJson::array();
    for (auto& [l, _] : windows_) {
      if (!webviews) {
        all.push_back(l);
        continue;
      }
      OJson one = OJson::object();
      one["windowLabel"] = l;
      one["label"] = l;
      all.push_back(one);
    }
    return all;
  };
  if (c == (webview ? "get_all_webviews" : "get_all_windows")) return all_labels(webview);

  WindowCall call{full, args, reply, webview ? nullptr : gdk_display_get_default()};
  if (!webview)
    if (const WindowHandler* run = display_commands().find(c)) return (*run)(call);
  // The window is looked up first: a missing one is named even for a command this platform lacks.
  call.w = find_window(label);
  if (!call.w) fail(fmt::format(kWindowNotFound, label));
  const WindowHandler* run = (webview ? webview_commands() : window_commands()).find(c);
  if (!run) return std::nullopt;
  call.widget = call.w->window;
  call.win = GTK_WINDOW(call.widget);
  call.gdk = gtk_widget_get_window(call.widget);
  call.s = scale_of(call.widget);
  call.st = state_of(call.widget);
  return (*run)(call);
}

}  // namespace velmo::shell
