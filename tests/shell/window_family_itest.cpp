// The `window` and `webview` families in the real GTK window under Xvfb and openbox: a page asks
// about its window and acts on it through the bridge, and the window's real state (as GTK and the
// window manager report it) is compared with the answers.
//
// The shell runs once, in-process; a chain of steps records what the page and the window showed;
// the tests below check the record.
#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"
#include "core/paths.hpp"
#include "shell/shell_testing.hpp"
#include "support/picture_bomb.hpp"
#include "support/proc_scan.hpp"
#include "support/window_steps.hpp"

// X11 last: its macros clash with names in the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

using namespace velmo::core;

#undef None
#undef Bool
#undef Status

namespace velmo {
namespace {

using shell::testing::Control;
using testing::after_ms;
using testing::ipc_body;
using testing::kIpcPrelude;
using testing::poll_page;
using testing::StepChain;

constexpr int kTimeoutMs = 20000;
constexpr const char* kMain = "main";
constexpr const char* kOther = "orvu-overlay";

constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body style="margin:0">window family test</body></html>)HTML";

using Record = testing::ScenarioRecord;

Record& record() {
  static Record r;
  return r;
}

GtkWindow* gtk_window_of(Control& c, const char* label) {
  unsigned long xid = c.x11_window(label);
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(l->data));
    if (g && GDK_IS_X11_WINDOW(g) && gdk_x11_window_get_xid(g) == xid) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// The window manager's record of the window's states (_NET_WM_STATE) holds `state`.
bool wm_state_has(GdkWindow* g, const char* state) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(g));
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(d, gdk_x11_window_get_xid(g), XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False,
                         XA_ATOM, &type, &format, &n, &left, &data) == Success && data) {
    Atom want = XInternAtom(d, state, False);
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) found = found || atoms[i] == want;
    XFree(data);
  }
  return found;
}

Json real_state(Control& c, const char* label) {
  GtkWindow* w = gtk_window_of(c, label);
  if (!w) return Json(nullptr);
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  GdkWindowState st = gdk_window_get_state(g);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(g, &frame);
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return Json{{"title", gtk_window_get_title(w)},
              {"visible", gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE},
              {"maximized", gtk_window_is_maximized(w) != FALSE},
              {"iconified", (st & GDK_WINDOW_STATE_ICONIFIED) != 0},
              {"above", wm_state_has(g, "_NET_WM_STATE_ABOVE")},
              {"inner", {{"width", gdk_window_get_width(g) * s}, {"height", gdk_window_get_height(g) * s}}},
              {"outer", {{"x", frame.x * s}, {"y", frame.y * s}}}};
}

// One page call, its reply record kept under `name`.
std::function<void(std::function<void()>)> call(Control& c, std::string name, std::string cmd, Json args,
                                                 const char* label = kMain) {
  return [&c, name, cmd, args, label](std::function<void()> next) {
    c.run_js(label, ipc_body(cmd, args), [name, next](bool ok, std::string text) {
      auto v = parse_json(text);
      record().seen[name] = ok && v ? *v : Json(text);
      next();
    });
  };
}

// Waits until the window's real state satisfies `done`, then records it under `name`.
std::function<void(std::function<void()>)> wait_state(Control& c, std::string name, std::function<bool(const Json&)> done) {
  return [&c, name, done](std::function<void()> next) {
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(kTimeoutMs) * 1000;
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [&c, name, done, deadline, next, attempt] {
      Json s = real_state(c, kMain);
      if (done(s) || g_get_monotonic_time() > deadline) {
        record().seen[name] = s;
        next();
        return;
      }
      after_ms(50, [attempt] { (*attempt)(); });
    };
    (*attempt)();
  };
}

// Every query in one page script: {command: reply record}.
constexpr const char* kQueries = R"JS(
const names = ['title', 'inner_size', 'outer_size', 'inner_position', 'outer_position', 'scale_factor',
  'is_visible', 'is_focused', 'is_resizable', 'is_maximizable', 'is_minimizable', 'is_closable',
  'is_decorated', 'is_enabled', 'is_fullscreen', 'is_maximized', 'is_minimized', 'is_always_on_top',
  'get_all_windows', 'available_monitors', 'primary_monitor', 'current_monitor', 'cursor_position',
  'theme'];
const out = window.__q = {};
for (const n of names) out[n] = await ipc('plugin:window|' + n, { label: 'main' });
out.monitor_from_point = await ipc('plugin:window|monitor_from_point', { x: 10, y: 10 });
out.monitor_outside = await ipc('plugin:window|monitor_from_point', { x: -50000, y: 10 });
for (const n of ['webview_size', 'webview_position', 'get_all_webviews'])
  out[n] = await ipc('plugin:webview|' + n, { label: 'main' });
for (const [k, cmd, args] of [
  ['activity', 'plugin:window|activity_name', {}],
  ['missing', 'plugin:window|title', { label: 'nope' }],
  ['set_title', 'plugin:window|set_title', { value: 'x' }],
  ['bad_size', 'plugin:window|set_size', { value: { width: 10 } }],
  ['huge_size', 'plugin:window|set_size', { value: { Logical: { width: 1e300, height: 10 } } }],
  ['bad_point', 'plugin:window|monitor_from_point', { x: 'a', y: 1 }],
]) out[k] = await ipc(cmd, args);
return out;
)JS";

// A 2x1 picture, red then half-transparent green, encoded as PNG.
std::vector<uint8_t> two_pixel_png() {
  static const guchar px[] = {255, 0, 0, 255, 0, 255, 0, 128};
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(px, GDK_COLORSPACE_RGB, TRUE, 8, 2, 1, 8, nullptr, nullptr);
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
  std::vector<uint8_t> out(buf, buf + size);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

constexpr const char* kImages = R"JS(
const out = {};
const png = PNG;
out.made = await ipc('plugin:image|new', { rgba: [1, 2, 3, 4, 5, 6, 7, 8], width: 2, height: 1 });
out.made_size = await ipc('plugin:image|size', { rid: out.made.value });
out.made_rgba = await ipc('plugin:image|rgba', { rid: out.made.value });
out.short = await ipc('plugin:image|new', { rgba: [1, 2, 3], width: 2, height: 1 });
out.huge = await ipc('plugin:image|new', { rgba: [], width: 100000, height: 100000 });
out.decoded = await ipc('plugin:image|from_bytes', { bytes: png });
out.decoded_size = await ipc('plugin:image|size', { rid: out.decoded.value });
out.decoded_rgba = await ipc('plugin:image|rgba', { rid: out.decoded.value });
// A PNG header claiming 20000x20000 pixels: refused before any pixel buffer is made.
const crc32 = (bytes) => {
  let c = ~0;
  for (const b of bytes) { c ^= b; for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1)); }
  return ~c >>> 0;
};
const be = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const ihdr = [73, 72, 68, 82, ...be(20000), ...be(20000), 8, 6, 0, 0, 0];
const idat = [73, 68, 65, 84, 0x78, 0x9c, 0, 0];
const bomb = [137, 80, 78, 71, 13, 10, 26, 10, ...be(13), ...ihdr, ...be(crc32(ihdr)),
  ...be(4), ...idat, ...be(crc32(idat))];
out.bomb = await ipc('plugin:image|from_bytes', { bytes: bomb });
out.garbage = await ipc('plugin:image|from_bytes', { bytes: [1, 2, 3, 4] });
out.file = await ipc('plugin:image|from_path', { path: FILE });
out.file_size = await ipc('plugin:image|size', { rid: out.file.value });
out.outside = await ipc('plugin:image|from_path', { path: '/etc/hostname' });
out.close = await ipc('plugin:resources|close', { rid: out.made.value });
out.closed = await ipc('plugin:image|size', { rid: out.made.value });
out.other = await ipc('plugin:image|size', { rid: out.decoded.value });
return out;
)JS";


// ---- the page process -------------------------------------------------------------------------

// The WebKitWebProcess children of this test process (the window's page processes), by pid.
std::vector<pid_t> page_processes() {
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  auto parent_of = [](pid_t pid, std::string* comm) -> pid_t {
    // A process that ends while it is read leaves what was read so far (no throw).
    const std::string stat = testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return 0;
    if (comm) *comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') return 0;
    return ppid;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::string comm;
    pid_t up = parent_of(pid, &comm);
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    // Its parent is this process, or a sandbox launcher this process started.
    for (int depth = 0; up > 1 && depth < 4; ++depth, up = parent_of(up, nullptr)) {
      if (up != self) continue;
      out.push_back(pid);
      break;
    }
  }
  return out;
}

// Every child of a container, its own inner parts included.
std::vector<GtkWidget*> children_of(GtkWidget* w) {
  std::vector<GtkWidget*> out;
  if (!GTK_IS_CONTAINER(w)) return out;
  gtk_container_forall(
      GTK_CONTAINER(w), [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
      &out);
  return out;
}

// A widget named `name` inside `root` (the shell names what it shows about the page process).
GtkWidget* find_named(GtkWidget* root, const char* name) {
  if (!root) return nullptr;
  if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
  for (GtkWidget* child : children_of(root))
    if (GtkWidget* found = find_named(child, name)) return found;
  return nullptr;
}

// The texts of the labels and buttons inside `root`, in order.
void label_texts(GtkWidget* root, Json& out) {
  if (GTK_IS_LABEL(root)) out.push_back(gtk_label_get_text(GTK_LABEL(root)));
  if (GTK_IS_BUTTON(root)) {
    if (const char* l = gtk_button_get_label(GTK_BUTTON(root))) out.push_back(l);
    return;
  }
  for (GtkWidget* child : children_of(root)) label_texts(child, out);
}

// What the window shows about its page: the notice and the error screen (shown, and their
// texts), and whether the web view is shown.
Json page_state(Control& c) {
  GtkWindow* w = gtk_window_of(c, kMain);
  Json out = Json::object();
  for (auto [key, name] : {std::pair{"notice", shell::testing::kPageNoticeWidget},
                           std::pair{"error", shell::testing::kPageErrorWidget}}) {
    GtkWidget* found = w ? find_named(GTK_WIDGET(w), name) : nullptr;
    Json texts = Json::array();
    if (found) label_texts(found, texts);
    out[key] = {{"shown", found && gtk_widget_get_mapped(found)}, {"texts", texts}};
  }
  bool view_shown = false;
  if (GtkWidget* box = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* l = kids; l; l = l->next)
      if (WEBKIT_IS_WEB_VIEW(l->data)) view_shown = gtk_widget_get_mapped(GTK_WIDGET(l->data));
    g_list_free(kids);
  }
  out["view_shown"] = view_shown;
  return out;
}

// Waits (polling) until `done` holds, up to the test's limit; hands on whether it did.
void wait_until(std::function<bool()> done, std::function<void(bool)> then) {
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(kTimeoutMs) * 1000;
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [done, then, deadline, attempt] {
    if (done()) return then(true);
    if (g_get_monotonic_time() > deadline) return then(false);
    after_ms(50, [attempt] { (*attempt)(); });
  };
  (*attempt)();
}

// Waits for exactly one page process that is not `not_this`, kills it with SIGKILL and records its
// pid under `name` (0 when none came).
testing::Step kill_page_process(std::string name, std::shared_ptr<pid_t> last) {
  return [name, last](std::function<void()> next) {
    wait_until(
        [last] {
          auto all = page_processes();
          return all.size() == 1 && all[0] != *last;
        },
        [name, last, next](bool found) {
          auto all = page_processes();
          pid_t pid = found ? all[0] : 0;
          record().seen[name] = pid;
          if (pid > 0) ::kill(pid, SIGKILL);
          *last = pid;
          next();
        });
  };
}

void build_steps(StepChain& chain, Control& c) {
  chain.steps.push_back([&c](std::function<void()> next) {
    poll_page(c, kMain, "return location.origin === 'velmo://localhost' && document.readyState === 'complete';",
              [](const Json& v) { return v == true; }, 60000, [next](Json v) {
                record().seen["loaded"] = v;
                next();
              });
  });
  chain.steps.push_back([&c](std::function<void()> next) {
    c.run_js(kMain, std::string(kIpcPrelude) + kQueries, [&c, next](bool ok, std::string text) {
      auto v = parse_json(text);
      record().seen["queries"] = ok && v ? *v : Json(text);
      if (!ok) c.run_js(kMain, "return window.__q;", [](bool, std::string t) { record().seen["queries.partial"] = t; });
      record().seen["queries.real"] = real_state(c, kMain);
      GtkWindow* w = gtk_window_of(c, kMain);
      GtkWidget* view = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;  // the box around the view
      if (view) {
        GtkAllocation al{};
        GList* kids = gtk_container_get_children(GTK_CONTAINER(view));
        for (GList* l = kids; l; l = l->next)
          if (WEBKIT_IS_WEB_VIEW(l->data)) gtk_widget_get_allocation(GTK_WIDGET(l->data), &al);
        g_list_free(kids);
        record().seen["queries.view"] = Json{{"width", al.width}, {"height", al.height}};
      }
      next();
    });
  });
  chain.steps.push_back([&c](std::function<void()> next) {
    std::vector<uint8_t> png = two_pixel_png();
    std::string file = paths::app_data_dir(*platform::real_platform().env) + "/itest-picture.png";
    std::filesystem::create_directories(paths::app_data_dir(*platform::real_platform().env));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    record().seen["image.file"] = file;
    std::string body = kImages;
    body.replace(body.find("PNG"), 3, dump_json(Json(png)));
    body.replace(body.find("FILE"), 4, dump_json(Json(file)));
    c.run_js(kMain, std::string(kIpcPrelude) + body, [next](bool ok, std::string text) {
      auto v = parse_json(text);
      record().seen["images"] = ok && v ? *v : Json(text);
      next();
    });
  });
  // A PNG of 25 KB declaring 12000x12000 pixels, named by path, through a link, as a tray icon and
  // given as bytes: each refused by its header, and the window's memory does not grow by the
  // hundreds of megabytes a decode would take.
  chain.steps.push_back([&c](std::function<void()> next) {
    const std::string dir = paths::app_data_dir(*platform::real_platform().env);
    const std::string bomb = dir + "/itest-bomb.png", link = dir + "/itest-bomb-link.png";
    const std::string png = testing::picture_bomb_png(12000, 12000);
    std::ofstream(bomb, std::ios::binary) << png;
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(bomb, link, ec);
    Json bytes = Json::array();
    for (unsigned char b : png) bytes.push_back(b);
    const std::string body = fmt::format(
        "const out = {{}};"
        "out.path = await ipc('plugin:image|from_path', {{ path: {0} }});"
        "out.link = await ipc('plugin:image|from_path', {{ path: {1} }});"
        "out.bytes = await ipc('plugin:image|from_bytes', {{ bytes: {2} }});"
        "out.tray = await ipc('plugin:tray|new', {{ options: {{ icon: {0} }} }});"
        "return out;",
        dump_json(Json(bomb)), dump_json(Json(link)), dump_json(bytes));
    record().seen["bomb.reset"] = testing::reset_peak_memory();
    const uint64_t before = testing::resident_memory_kib();
    c.run_js(kMain, std::string(kIpcPrelude) + body, [next, before](bool ok, std::string text) {
      record().seen["bomb.grown_kib"] = testing::peak_memory_kib() - before;
      auto v = parse_json(text);
      record().seen["bomb"] = ok && v ? *v : Json(text);
      next();
    });
  });
  // A size the window system cannot draw is refused, and the page process goes on.
  chain.steps.push_back([](std::function<void()> next) {
    record().seen["drawable.before"] = Json(page_processes());
    next();
  });
  chain.steps.push_back(call(c, "drawable.size", "plugin:window|set_size",
                             {{"value", {{"Logical", {{"width", 100000}, {"height", 100000}}}}}}));
  chain.steps.push_back(call(c, "drawable.position", "plugin:window|set_position",
                             {{"value", {{"Physical", {{"x", -40000}, {"y", 0}}}}}}));
  chain.steps.push_back(call(c, "drawable.answers", "plugin:window|inner_size", Json::object()));
  // A size X11 allows but whose page buffers the page process cannot make is refused; the widest
  // admitted size draws.
  chain.steps.push_back(call(c, "drawable.page", "plugin:window|set_size",
                             {{"value", {{"Physical", {{"width", 32767}, {"height", 32767}}}}}}));
  chain.steps.push_back(call(c, "drawable.page.logical", "plugin:window|set_size",
                             {{"value", {{"Logical", {{"width", 600}, {"height", 8193}}}}}}));
  chain.steps.push_back(call(c, "drawable.widest", "plugin:window|set_size",
                             {{"value", {{"Physical", {{"width", 8192}, {"height", 600}}}}}}));
  chain.steps.push_back([&c](std::function<void()> next) {
    poll_page(c, kMain, "return innerWidth;", [](const Json& v) { return v == 8192; }, kTimeoutMs,
              [next](Json v) {
                record().seen["drawable.widest.page"] = v;
                next();
              });
  });
  chain.steps.push_back([](std::function<void()> next) {
    record().seen["drawable.after"] = Json(page_processes());
    next();
  });
  chain.steps.push_back(call(c, "devtools", "plugin:webview|internal_toggle_devtools", Json::object()));
  chain.steps.push_back(call(c, "set_size", "plugin:window|set_size",
                             {{"value", {{"Logical", {{"width", 1000}, {"height", 700}}}}}}));
  chain.steps.push_back(wait_state(c, "size.real", [](const Json& s) {
    return s["inner"] == Json{{"width", 1000}, {"height", 700}};
  }));
  chain.steps.push_back(call(c, "size.answer", "plugin:window|inner_size", {{"label", kMain}}));
  chain.steps.push_back(call(c, "set_position", "plugin:window|set_position",
                             {{"value", {{"Physical", {{"x", 120}, {"y", 90}}}}}}));
  chain.steps.push_back(wait_state(c, "position.real", [](const Json& s) {
    return s["outer"] == Json{{"x", 120}, {"y", 90}};
  }));
  chain.steps.push_back(call(c, "position.answer", "plugin:window|outer_position", Json::object()));
  chain.steps.push_back(call(c, "maximize", "plugin:window|toggle_maximize", Json::object()));
  chain.steps.push_back(wait_state(c, "maximize.real", [](const Json& s) { return s["maximized"] == true; }));
  chain.steps.push_back(call(c, "maximize.answer", "plugin:window|is_maximized", Json::object()));
  chain.steps.push_back(call(c, "unmaximize", "plugin:window|internal_toggle_maximize", Json::object()));
  chain.steps.push_back(wait_state(c, "unmaximize.real", [](const Json& s) { return s["maximized"] == false; }));
  chain.steps.push_back(call(c, "above", "plugin:window|set_always_on_top", {{"value", true}}));
  chain.steps.push_back(wait_state(c, "above.real", [](const Json& s) { return s["above"] == true; }));
  chain.steps.push_back(call(c, "above.answer", "plugin:window|is_always_on_top", Json::object()));
  chain.steps.push_back(call(c, "above.bad", "plugin:window|set_always_on_top", {{"value", "yes"}}));
  chain.steps.push_back(call(c, "minimize", "plugin:window|minimize", Json::object()));
  chain.steps.push_back(wait_state(c, "minimize.real", [](const Json& s) { return s["iconified"] == true; }));
  chain.steps.push_back(call(c, "minimize.answer", "plugin:window|is_minimized", Json::object()));
  chain.steps.push_back(call(c, "focus", "plugin:window|set_focus", Json::object()));
  chain.steps.push_back(wait_state(c, "focus.real", [](const Json& s) { return s["iconified"] == false; }));
  chain.steps.push_back(call(c, "hide", "plugin:window|hide", Json::object()));
  chain.steps.push_back(wait_state(c, "hide.real", [](const Json& s) { return s["visible"] == false; }));
  chain.steps.push_back(call(c, "hide.answer", "plugin:window|is_visible", Json::object()));
  chain.steps.push_back(call(c, "show", "plugin:window|show", Json::object()));
  chain.steps.push_back(wait_state(c, "show.real", [](const Json& s) { return s["visible"] == true; }));
  // A second window of the program, closed from the first.
  chain.steps.push_back([&c](std::function<void()> next) {
    c.open_window(kOther, std::string(config::kPageOrigin) + "/index.html", true);
    next();
  });
  chain.steps.push_back(call(c, "windows.two", "plugin:window|get_all_windows", Json::object()));
  chain.steps.push_back(call(c, "close", "plugin:window|close", {{"label", kOther}}));
  chain.steps.push_back([&c](std::function<void()> next) {
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(kTimeoutMs) * 1000;
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [&c, deadline, next, attempt] {
      bool gone = c.app().window(kOther) == nullptr;
      if (gone || g_get_monotonic_time() > deadline) {
        record().seen["close.gone"] = gone;
        next();
        return;
      }
      after_ms(50, [attempt] { (*attempt)(); });
    };
    (*attempt)();
  });
  chain.steps.push_back(call(c, "windows.one", "plugin:window|get_all_windows", Json::object()));

  // The page process is killed: the page comes back (a script of the new page answers) and the
  // window says so; killed twice more within the minute, the window shows its error screen.
  // Each kill waits until the page (re)loaded: WebKit ends the whole program when a page process
  // it is still starting dies before it reported in.
  auto last = std::make_shared<pid_t>(0);
  auto mark = [&c](std::function<void()> next) {
    c.run_js(kMain, "window.__before = true; return true;", [next](bool, std::string) { next(); });
  };
  auto back = [&c](std::string name) {
    return [&c, name](std::function<void()> next) {
      // The test page itself, loaded anew (not the blank document of a view whose process ended).
      poll_page(c, kMain,
                "return window.__before === undefined && location.origin === 'velmo://localhost' && "
                "document.readyState === 'complete' && document.body.textContent.includes('window family test') && "
                "'back';",
                [](const Json& v) { return v == "back"; }, 60000, [&c, name, next](Json v) {
                  record().seen[name] = v;
                  record().seen[name + ".state"] = page_state(c);
                  next();
                });
    };
  };
  chain.steps.push_back(mark);
  chain.steps.push_back(kill_page_process("crash.first", last));
  chain.steps.push_back(back("crash.back"));
  chain.steps.push_back([&c](std::function<void()> next) {
    poll_page(c, kMain, ipc_body("plugin:window|is_visible", Json::object()),
              [](const Json& v) { return v.is_object() && v.value("ok", false); }, 20000, [next](Json v) {
                record().seen["crash.ipc"] = v;
                next();
              });
  });
  chain.steps.push_back(mark);
  chain.steps.push_back(kill_page_process("crash.second", last));
  chain.steps.push_back(back("crash.back2"));
  chain.steps.push_back(kill_page_process("crash.third", last));
  chain.steps.push_back([&c](std::function<void()> next) {
    wait_until([&c] { return page_state(c)["error"]["shown"] == true; }, [&c, next](bool) {
      record().seen["crash.gave_up"] = page_state(c);
      next();
    });
  });
}

void run_scenario() {
  command::CommandTable table;
  record().rc = run_bare_page_under_wm("window_family_itest", kPage, table, build_steps);
}

class WindowFamily : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through tests/run-session.sh)";
    run_scenario();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  }
  static const Json& seen(const std::string& k) {
    static const Json kNull = nullptr;
    auto it = record().seen.find(k);
    return it == record().seen.end() ? kNull : it->second;
  }
  static Json value(const Json& reply) { return reply.is_object() && reply.contains("value") ? reply["value"] : Json("<no value>"); }
  static Json error(const Json& reply) { return reply.is_object() && reply.contains("error") ? reply["error"] : Json("<no error>"); }
};

TEST_F(WindowFamily, RunEndsNormally) {
  EXPECT_EQ(record().rc, 0);
  EXPECT_EQ(seen("loaded"), true);
}

TEST_F(WindowFamily, QueriesAnswerTheWindowsRealState) {
  const Json& q = seen("queries");
  const Json& real = seen("queries.real");
  ASSERT_TRUE(q.is_object()) << q << seen("queries.partial");
  ASSERT_TRUE(real.is_object());
  const std::set<std::string> refusals{"activity", "missing", "set_title", "bad_size",
                                       "huge_size", "bad_point"};
  for (auto& [name, reply] : q.items()) {
    if (refusals.count(name)) continue;
    EXPECT_EQ(reply["ok"], true) << name << ": " << reply;
  }
  EXPECT_EQ(value(q["title"]), real["title"]);
  EXPECT_EQ(value(q["inner_size"]), real["inner"]);
  EXPECT_EQ(value(q["outer_position"]), real["outer"]);
  EXPECT_EQ(value(q["is_visible"]), true);
  EXPECT_EQ(value(q["is_maximized"]), false);
  EXPECT_EQ(value(q["is_minimized"]), false);
  EXPECT_EQ(value(q["is_always_on_top"]), false);
  EXPECT_EQ(value(q["is_minimizable"]), true);
  EXPECT_EQ(value(q["is_enabled"]), true);
  EXPECT_EQ(value(q["scale_factor"]), 1.0);
  EXPECT_EQ(value(q["get_all_windows"]), Json::array({"main"}));
  EXPECT_TRUE(value(q["theme"]) == "light" || value(q["theme"]) == "dark") << q["theme"];
  // The session's one 1280x800 screen.
  const Json mon = value(q["primary_monitor"]);
  EXPECT_EQ(mon["size"], (Json{{"width", 1280}, {"height", 800}})) << mon;
  EXPECT_EQ(mon["position"], (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(value(q["available_monitors"]).size(), 1u);
  EXPECT_EQ(value(q["current_monitor"]), mon);
  EXPECT_EQ(value(q["monitor_from_point"]), mon);
  EXPECT_EQ(value(q["monitor_outside"]), nullptr);
  EXPECT_TRUE(value(q["cursor_position"]).contains("x")) << q["cursor_position"];
  // The web view fills the window below the menu bar.
  EXPECT_EQ(value(q["webview_size"]), seen("queries.view"));
  EXPECT_EQ(value(q["get_all_webviews"]), Json::array({Json{{"label", "main"}, {"windowLabel", "main"}}}));
}

TEST_F(WindowFamily, RefusalsCarryTheirTexts) {
  const Json& q = seen("queries");
  ASSERT_TRUE(q.is_object()) << q;
  EXPECT_EQ(error(q["activity"]), "plugin:window|activity_name is not supported on this platform");
  EXPECT_EQ(error(q["missing"]), "window not found: nope");
  EXPECT_EQ(error(q["set_title"]), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(error(q["bad_size"]),
            "plugin:window|set_size: `value` must be {\"Logical\": {...}} or {\"Physical\": {...}}");
  EXPECT_EQ(error(q["huge_size"]), "plugin:window|set_size: width out of range");
  EXPECT_EQ(q["bad_point"]["ok"], false) << q["bad_point"];
  // The program's build does not turn the developer tools on.
  EXPECT_EQ(error(seen("devtools")), "the developer tools are not enabled in this build");
  EXPECT_EQ(seen("above.bad")["ok"], false) << seen("above.bad");
}

TEST_F(WindowFamily, ActionsChangeTheRealWindow) {
  for (const char* a : {"set_size", "set_position", "maximize", "unmaximize", "above", "minimize", "focus", "hide",
                        "show", "close"})
    EXPECT_EQ(seen(a)["ok"], true) << a << ": " << seen(a);
  EXPECT_EQ(seen("size.real")["inner"], (Json{{"width", 1000}, {"height", 700}}));
  EXPECT_EQ(value(seen("size.answer")), (Json{{"width", 1000}, {"height", 700}}));
  EXPECT_EQ(seen("position.real")["outer"], (Json{{"x", 120}, {"y", 90}}));
  EXPECT_EQ(value(seen("position.answer")), (Json{{"x", 120}, {"y", 90}}));
  EXPECT_EQ(seen("maximize.real")["maximized"], true);
  EXPECT_EQ(value(seen("maximize.answer")), true);
  EXPECT_EQ(seen("unmaximize.real")["maximized"], false);
  EXPECT_EQ(seen("above.real")["above"], true);
  EXPECT_EQ(value(seen("above.answer")), true);
  EXPECT_EQ(seen("minimize.real")["iconified"], true);
  EXPECT_EQ(value(seen("minimize.answer")), true);
  EXPECT_EQ(seen("focus.real")["iconified"], false);
  EXPECT_EQ(seen("hide.real")["visible"], false);
  EXPECT_EQ(value(seen("hide.answer")), false);
  EXPECT_EQ(seen("show.real")["visible"], true);
}

TEST_F(WindowFamily, ImagesDecodeKeepAndRelease) {
  const Json& i = seen("images");
  ASSERT_TRUE(i.is_object()) << i;
  EXPECT_EQ(value(i["made_size"]), (Json{{"height", 1}, {"width", 2}}));
  EXPECT_EQ(value(i["made_rgba"]), Json({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(error(i["short"]), "rgba holds 3 bytes, 2x1 needs 8");
  EXPECT_EQ(error(i["huge"]), "image too large: 100000x100000 (at most 67108864 pixels)");
  EXPECT_EQ(value(i["decoded_size"]), (Json{{"height", 1}, {"width", 2}}));
  EXPECT_EQ(value(i["decoded_rgba"]), Json({255, 0, 0, 255, 0, 255, 0, 128}));
  EXPECT_EQ(error(i["bomb"]), "image too large: 20000x20000 (at most 67108864 pixels)");
  EXPECT_EQ(error(i["garbage"]).get<std::string>().rfind("failed to decode image: ", 0), 0u) << i["garbage"];
  EXPECT_EQ(value(i["file_size"]), (Json{{"height", 1}, {"width", 2}})) << i["file"];
  EXPECT_EQ(error(i["outside"]), "forbidden path: /etc/hostname");
  EXPECT_EQ(i["close"]["ok"], true);
  EXPECT_EQ(error(i["closed"]), fmt::format("image not found: {}", value(i["made"]).get<uint64_t>()));
  EXPECT_EQ(i["other"]["ok"], true) << "closing one picture released another";
}

TEST_F(WindowFamily, APictureBombIsRefusedByItsHeaderWithoutTheWindowsMemoryGrowing) {
  const Json& b = seen("bomb");
  ASSERT_TRUE(b.is_object()) << b;
  for (const char* way : {"path", "link", "bytes", "tray"})
    EXPECT_EQ(error(b[way]), "image too large: 12000x12000 (at most 67108864 pixels)") << way << ": " << b[way];
  ASSERT_EQ(seen("bomb.reset"), true);
  // A decode would take 432 MB (three bytes a pixel) before anything was refused.
  EXPECT_LT(seen("bomb.grown_kib").get<uint64_t>(), 64u * 1024) << "the pictures were decoded";
}

TEST_F(WindowFamily, SizesTheWindowSystemOrThePageCannotDrawAreRefusedAndThePageProcessLives) {
  EXPECT_EQ(error(seen("drawable.size")),
            "plugin:window|set_size: width 100000 is beyond the window system's limit of 32767 pixels");
  EXPECT_EQ(error(seen("drawable.position")),
            "plugin:window|set_position: x -40000 is beyond the window system's limit of 32767 pixels");
  EXPECT_EQ(seen("drawable.answers")["ok"], true) << seen("drawable.answers");
  EXPECT_EQ(error(seen("drawable.page")),
            "plugin:window|set_size: 32767x32767 pixels is larger than a window's page can be drawn "
            "(at most 8192x8192 pixels)");
  EXPECT_EQ(error(seen("drawable.page.logical")),
            "plugin:window|set_size: 600x8193 pixels is larger than a window's page can be drawn "
            "(at most 8192x8192 pixels)");
  EXPECT_EQ(seen("drawable.widest")["ok"], true) << seen("drawable.widest");
  EXPECT_EQ(seen("drawable.widest.page"), 8192);
  EXPECT_EQ(seen("drawable.before").size(), 1u) << seen("drawable.before");
  EXPECT_EQ(seen("drawable.after"), seen("drawable.before"));
}

TEST_F(WindowFamily, AKilledPageProcessComesBackAndRepeatedEndsShowTheErrorScreen) {
  EXPECT_GT(seen("crash.first"), 0) << "no page process to kill";
  EXPECT_EQ(seen("crash.back"), "back") << "the page did not come back";
  const Json& back = seen("crash.back.state");
  EXPECT_EQ(back["notice"]["shown"], true) << back;
  EXPECT_EQ(back["notice"]["texts"], Json::array({"The page stopped unexpectedly and was loaded again.", "_Dismiss"})) << back;
  EXPECT_EQ(back["error"]["shown"], false) << back;
  EXPECT_EQ(back["view_shown"], true) << back;
  EXPECT_EQ(value(seen("crash.ipc")), true) << seen("crash.ipc");

  EXPECT_GT(seen("crash.second"), 0);
  EXPECT_EQ(seen("crash.back2"), "back");
  // One notice, however often the page came back.
  EXPECT_EQ(seen("crash.back2.state")["notice"]["shown"], true);
  EXPECT_GT(seen("crash.third"), 0);
  const Json& gave_up = seen("crash.gave_up");
  EXPECT_EQ(gave_up["error"]["shown"], true) << gave_up;
  EXPECT_EQ(gave_up["view_shown"], false) << gave_up;
  EXPECT_EQ(gave_up["notice"]["shown"], false) << gave_up;
  EXPECT_EQ(gave_up["error"]["texts"],
            Json::array({"This page keeps stopping",
                         "Its page process ended 3 times within 60 seconds, so it is not started again on its own. "
                         "Try again, or restart the program if it keeps happening.",
                         "_Try Again"}))
      << gave_up;
}

TEST_F(WindowFamily, CloseEndsAnotherWindow) {
  EXPECT_EQ(value(seen("windows.two")), Json::array({"main", "orvu-overlay"}));
  EXPECT_EQ(seen("close.gone"), true);
  EXPECT_EQ(value(seen("windows.one")), Json::array({"main"}));
}

}  // namespace
}  // namespace velmo
