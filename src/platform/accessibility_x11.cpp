// The X side of the accessibility adapter: the accessibility bus the display advertises and where
// a window sits on the screen.
#include "platform/accessibility_x11.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/x11.hpp"

namespace velmo::platform {

namespace {

// Xlib reports protocol errors (a window gone between two requests) through one process-wide
// handler. Ours swallows the errors of the connection opened here and hands every other display's
// errors to the handler installed before it.
std::atomic<Display*> g_geometry_display{nullptr};
std::atomic<bool> g_geometry_error{false};
XErrorHandler g_prev_x_error = nullptr;
std::once_flag g_x_handler_once;

int on_geometry_x_error(Display* d, XErrorEvent* e) {
  if (d == g_geometry_display.load()) {
    g_geometry_error.store(true);
    return 0;
  }
  return g_prev_x_error ? g_prev_x_error(d, e) : 0;
}

void on_geometry_io_exit(Display*, void*) {}

struct GeometryDisplay {
  Display* d = nullptr;
  explicit GeometryDisplay(const std::string& name) {
    std::call_once(g_x_handler_once, [] { g_prev_x_error = XSetErrorHandler(on_geometry_x_error); });
    d = XOpenDisplay(name.c_str());
    if (d) {
      XSetIOErrorExitHandler(d, on_geometry_io_exit, nullptr);
      g_geometry_display.store(d);
    }
  }
  ~GeometryDisplay() {
    if (!d) return;
    g_geometry_display.store(nullptr);
    XCloseDisplay(d);
  }
  GeometryDisplay(const GeometryDisplay&) = delete;
  GeometryDisplay& operator=(const GeometryDisplay&) = delete;
};

struct XProp {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~XProp() {
    if (data) XFree(data);
  }
  bool read(Display* d, Window w, Atom name, Atom want, long max_len) {
    unsigned long after = 0;
    g_geometry_error.store(false);
    const int rc = XGetWindowProperty(d, w, name, 0, max_len, False, want, &type, &format, &count, &after, &data);
    return rc == Success && !g_geometry_error.load() && data && type != None;
  }
  unsigned long card(size_t i) const { return reinterpret_cast<const unsigned long*>(data)[i]; }
};

std::string x_window_title(Display* d, Window w, Atom net_wm_name, Atom utf8) {
  {
    XProp p;
    if (p.read(d, w, net_wm_name, utf8, 1 << 14) && p.format == 8)
      return std::string(reinterpret_cast<char*>(p.data), p.count);
  }
  XProp p;
  if (p.read(d, w, XA_WM_NAME, AnyPropertyType, 1 << 14) && p.format == 8)
    return std::string(reinterpret_cast<char*>(p.data), p.count);
  return {};
}

// The process id a window names, or 0.
unsigned long window_pid(Display* d, Window w, Atom net_wm_pid) {
  XProp p;
  if (p.read(d, w, net_wm_pid, XA_CARDINAL, 1) && p.format == 32 && p.count >= 1) return p.card(0);
  return 0;
}

// The window that names a process inside the top-level window `w` (`w` itself, or the client a
// window manager's frame holds a level or two down), or None.
Window top_level_client(Display* d, Window w, Atom net_wm_pid, int levels) {
  if (window_pid(d, w, net_wm_pid)) return w;
  if (levels == 0) return None;
  Window r = None, parent = None, *kids = nullptr;
  unsigned int n = 0;
  g_geometry_error.store(false);
  if (!XQueryTree(d, w, &r, &parent, &kids, &n) || g_geometry_error.load()) return None;
  Window found = None;
  for (unsigned int i = 0; i < n && found == None; ++i) found = top_level_client(d, kids[i], net_wm_pid, levels - 1);
  if (kids) XFree(kids);
  return found;
}

}  // namespace

namespace {

// The window in front at (x, y) among the root's children (they come bottom to top: the last
// viewable one holding the point), and whether the window manager leaves it alone (a popup); None
// when there is none or the tree cannot be read.
std::pair<Window, bool> front_window_at(Display* d, int x, int y) {
  Window r = None, parent = None, *kids = nullptr;
  unsigned int n = 0;
  g_geometry_error.store(false);
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &kids, &n) || g_geometry_error.load()) return {None, false};
  std::pair<Window, bool> front{None, false};
  for (unsigned int i = n; i-- > 0 && front.first == None;) {
    XWindowAttributes a{};
    g_geometry_error.store(false);
    if (!XGetWindowAttributes(d, kids[i], &a) || g_geometry_error.load() || a.map_state != IsViewable) continue;
    const int w = a.width + 2 * a.border_width, h = a.height + 2 * a.border_width;
    if (x >= a.x && y >= a.y && x < a.x + w && y < a.y + h) front = {kids[i], a.override_redirect != 0};
  }
  if (kids) XFree(kids);
  return front;
}

}  // namespace

bool x11_popup_at(const std::string& display, uint32_t pid, int x, int y) {
  if (display.empty() || pid == 0) return false;
  GeometryDisplay g(display);
  if (!g.d) return false;
  const auto [front, popup] = front_window_at(g.d, x, y);
  if (front == None || !popup) return false;
  const Atom net_wm_pid = XInternAtom(g.d, "_NET_WM_PID", False);
  const Window client = top_level_client(g.d, front, net_wm_pid, 2);
  return client != None && window_pid(g.d, client, net_wm_pid) == pid;
}

namespace {

// The top-level windows, bottom to top: the window manager's list, else (no window manager) the
// root's children.
std::vector<Window> top_level_windows(Display* d) {
  const Window root = DefaultRootWindow(d);
  std::vector<Window> windows;
  for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    XProp list;
    if (list.read(d, root, XInternAtom(d, name, False), XA_WINDOW, 4096) && list.format == 32) {
      for (unsigned long i = 0; i < list.count; ++i) windows.push_back(static_cast<Window>(list.card(i)));
      return windows;
    }
  }
  Window r = None, parent = None, *kids = nullptr;
  unsigned int n = 0;
  g_geometry_error.store(false);
  if (XQueryTree(d, root, &r, &parent, &kids, &n) && !g_geometry_error.load()) windows.assign(kids, kids + n);
  if (kids) XFree(kids);
  return windows;
}

// The process's top-level windows titled `title` (every one of them when `title` is empty).
std::vector<Window> windows_titled(Display* d, uint32_t pid, const std::string& title) {
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False), net_wm_name = XInternAtom(d, "_NET_WM_NAME", False),
             utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<Window> out;
  for (Window w : top_level_windows(d))
    if (window_pid(d, w, net_wm_pid) == pid && (title.empty() || x_window_title(d, w, net_wm_name, utf8) == title))
      out.push_back(w);
  return out;
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// Where `w` is on the screen: the window itself, and the root's child that holds it (the frame a
// window manager put around it, or the window itself).
std::optional<std::pair<Box, Box>> window_places(Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a{};
  int x = 0, y = 0;
  Window child = None;
  g_geometry_error.store(false);
  if (!XGetWindowAttributes(d, w, &a) || !XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child) ||
      g_geometry_error.load())
    return std::nullopt;
  const Box own{x, y, a.width, a.height};
  Window top = w;
  for (int level = 0; level < 8; ++level) {
    Window r = None, parent = None, *kids = nullptr;
    unsigned int n = 0;
    g_geometry_error.store(false);
    const bool read = XQueryTree(d, top, &r, &parent, &kids, &n) && !g_geometry_error.load();
    if (kids) XFree(kids);
    if (!read) return std::nullopt;
    if (parent == root || parent == None) break;
    top = parent;
  }
  XWindowAttributes fa{};
  g_geometry_error.store(false);
  if (!XGetWindowAttributes(d, top, &fa) || g_geometry_error.load()) return std::nullopt;
  return std::make_pair(own, Box{fa.x, fa.y, fa.width + 2 * fa.border_width, fa.height + 2 * fa.border_width});
}

// Toolkits round their place to whole pixels in their own way.
constexpr double kPlaceSlack = 2;

bool same_place(const Box& b, const AxRect& r) {
  return std::abs(b.x - r.x) <= kPlaceSlack && std::abs(b.y - r.y) <= kPlaceSlack && std::abs(b.w - r.width) <= kPlaceSlack &&
         std::abs(b.h - r.height) <= kPlaceSlack;
}

Window active_window(Display* d) {
  XProp p;
  if (p.read(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 1) && p.format == 32 &&
      p.count >= 1)
    return static_cast<Window>(p.card(0));
  return None;
}

// Whether the top-level window `front` is the element's own: among the process's windows of its
// title, the one in its place, else the one that holds the focus as the application says its own
// does (or not). Unsure when `front` is one of several that cannot be told apart.
ClickAt judge_front(Display* d, uint32_t pid, const WindowIdentity& own, Window front) {
  std::vector<Window> ours = windows_titled(d, pid, own.title);
  if (std::find(ours.begin(), ours.end(), front) == ours.end()) return ClickAt::Covered;
  if (ours.size() > 1 && own.place) {
    std::vector<Window> placed;
    for (Window w : ours)
      if (const auto places = window_places(d, w);
          places && (same_place(places->first, *own.place) || same_place(places->second, *own.place)))
        placed.push_back(w);
    // A place no window has says nothing (a toolkit that answers another rectangle).
    if (!placed.empty()) ours = std::move(placed);
  }
  if (ours.size() > 1 && own.active) {
    const Window active = active_window(d);
    std::vector<Window> kept;
    for (Window w : ours)
      if ((w == active) == *own.active) kept.push_back(w);
    if (!kept.empty()) ours = std::move(kept);
  }
  if (std::find(ours.begin(), ours.end(), front) == ours.end()) return ClickAt::Covered;
  return ours.size() == 1 ? ClickAt::Sent : ClickAt::Unsure;
}

}  // namespace

ClickAt x11_click_at(const std::string& display, uint32_t pid, const WindowIdentity& own, int x, int y,
                     ClickInto into) {
  if (display.empty() || pid == 0) return ClickAt::Failed;
  GeometryDisplay g(display);
  Display* d = g.d;
  if (!d) return ClickAt::Failed;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) return ClickAt::Failed;
  const Window root = DefaultRootWindow(d);
  // XTest moves the pointer to the screen's edge for a point past it: whatever lies there would
  // take the click.
  XWindowAttributes ra{};
  g_geometry_error.store(false);
  if (!XGetWindowAttributes(d, root, &ra) || g_geometry_error.load()) return ClickAt::Failed;
  if (x < 0 || y < 0 || x >= ra.width || y >= ra.height) return ClickAt::OffScreen;
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  const auto [front, front_popup] = front_window_at(d, x, y);
  if (front == None) return ClickAt::Covered;
  const Window client = top_level_client(d, front, net_wm_pid, 2);
  if (client == None || window_pid(d, client, net_wm_pid) != pid) return ClickAt::Covered;
  ClickAt judged = ClickAt::Covered;
  if (front_popup)
    judged = into == ClickInto::OwnWindow ? ClickAt::Covered : ClickAt::Sent;
  else if (into != ClickInto::Popup)
    judged = judge_front(d, pid, own, client);
  if (judged != ClickAt::Sent) return judged;
  const bool sent = XTestFakeMotionEvent(d, -1, x, y, CurrentTime) && XTestFakeButtonEvent(d, 1, True, CurrentTime) &&
                    XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return sent && !g_geometry_error.load() ? ClickAt::Sent : ClickAt::Failed;
}

std::optional<OpenPopups> x11_open_popups(const std::string& display, uint32_t pid) {
  if (display.empty() || pid == 0) return std::nullopt;
  GeometryDisplay g(display);
  Display* d = g.d;
  if (!d) return std::nullopt;
  Window r = None, parent = None, *kids = nullptr;
  unsigned int n = 0;
  g_geometry_error.store(false);
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &kids, &n) || g_geometry_error.load()) {
    if (kids) XFree(kids);
    return std::nullopt;
  }
  XWindowAttributes ra{};
  g_geometry_error.store(false);
  const bool root_read = XGetWindowAttributes(d, DefaultRootWindow(d), &ra) && !g_geometry_error.load();
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False),
             type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False),
             tool_tip = XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False),
             notification = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
  OpenPopups out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    g_geometry_error.store(false);
    // Input-only windows (GTK's invisible selection owners) and those parked off the screen show
    // nothing.
    if (!XGetWindowAttributes(d, kids[i], &a) || g_geometry_error.load() || a.map_state != IsViewable ||
        !a.override_redirect || a.c_class != InputOutput || a.x + a.width <= 0 || a.y + a.height <= 0 ||
        (root_read && (a.x >= ra.width || a.y >= ra.height)))
      continue;
    if (window_pid(d, kids[i], net_wm_pid) != pid) continue;
    bool tip = false;
    XProp type;
    if (type.read(d, kids[i], type_atom, XA_ATOM, 16) && type.format == 32)
      for (unsigned long t = 0; t < type.count; ++t) tip = tip || type.card(t) == tool_tip || type.card(t) == notification;
    ++(tip ? out.tool_tips : out.menus);
  }
  if (kids) XFree(kids);
  return out;
}

std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> x11_screen(const std::string& display) {
  if (display.empty()) return std::nullopt;
  GeometryDisplay g(display);
  if (!g.d) return std::nullopt;
  XWindowAttributes ra{};
  g_geometry_error.store(false);
  if (!XGetWindowAttributes(g.d, DefaultRootWindow(g.d), &ra) || g_geometry_error.load()) return std::nullopt;
  return std::make_pair(std::make_pair(0, 0), std::make_pair(ra.width, ra.height));
}

bool x11_advertises_atspi_bus(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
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

namespace {

// The top-level window of process `pid` titled `title` (the only window of that process when no
// title matches), or None.
Window client_window(Display* d, uint32_t pid, const std::string& title) {
  const Window root = DefaultRootWindow(d);
  char* names[] = {const_cast<char*>("_NET_CLIENT_LIST"), const_cast<char*>("_NET_WM_PID"),
                   const_cast<char*>("_NET_WM_NAME"), const_cast<char*>("UTF8_STRING")};
  Atom atoms[4] = {None, None, None, None};
  if (!XInternAtoms(d, names, 4, False, atoms)) return None;
  std::vector<Window> windows;
  {
    XProp list;
    if (list.read(d, root, atoms[0], XA_WINDOW, 4096) && list.format == 32) {
      for (unsigned long i = 0; i < list.count; ++i) windows.push_back(static_cast<Window>(list.card(i)));
    } else {
      // No window manager: the top-level windows are the root's children.
      Window r = None, parent = None, *kids = nullptr;
      unsigned int n = 0;
      g_geometry_error.store(false);
      if (XQueryTree(d, root, &r, &parent, &kids, &n) && !g_geometry_error.load())
        windows.assign(kids, kids + n);
      if (kids) XFree(kids);
    }
  }
  Window by_title = None, by_pid = None;
  int pid_matches = 0;
  for (Window w : windows) {
    XProp p;
    if (!p.read(d, w, atoms[1], XA_CARDINAL, 1) || p.format != 32 || p.count < 1 || p.card(0) != pid) continue;
    ++pid_matches;
    by_pid = w;
    if (!title.empty() && x_window_title(d, w, atoms[2], atoms[3]) == title) {
      by_title = w;
      break;
    }
  }
  return by_title != None ? by_title : (pid_matches == 1 ? by_pid : None);
}

}  // namespace

std::optional<std::pair<int, int>> x11_content_origin(const std::string& display, uint32_t pid,
                                                      const std::string& title) {
  if (display.empty() || pid == 0) return std::nullopt;
  GeometryDisplay g(display);
  Display* d = g.d;
  if (!d) return std::nullopt;
  const Window root = DefaultRootWindow(d);
  const Window w = client_window(d, pid, title);
  if (w == None) return std::nullopt;
  const Atom frame_extents = XInternAtom(d, "_GTK_FRAME_EXTENTS", False);
  int x = 0, y = 0;
  Window child = None;
  g_geometry_error.store(false);
  if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child) || g_geometry_error.load()) return std::nullopt;
  XProp frame;
  if (frame.read(d, w, frame_extents, XA_CARDINAL, 4) && frame.format == 32 && frame.count == 4) {
    x += static_cast<int>(frame.card(0));  // left
    y += static_cast<int>(frame.card(2));  // top
  }
  return std::make_pair(x, y);
}

std::optional<WindowHints> x11_window_hints(const std::string& display, uint32_t pid, const std::string& title) {
  if (display.empty() || pid == 0) return std::nullopt;
  GeometryDisplay g(display);
  Display* d = g.d;
  if (!d) return std::nullopt;
  const Window w = client_window(d, pid, title);
  if (w == None) return std::nullopt;
  WindowHints out;
  const Atom net_wm_state = XInternAtom(d, "_NET_WM_STATE", False),
             modal = XInternAtom(d, "_NET_WM_STATE_MODAL", False);
  XProp state;
  if (state.read(d, w, net_wm_state, XA_ATOM, 64) && state.format == 32)
    for (unsigned long i = 0; i < state.count; ++i) out.modal = out.modal || state.card(i) == modal;
  Window owner = None;
  g_geometry_error.store(false);
  out.transient = XGetTransientForHint(d, w, &owner) && !g_geometry_error.load() && owner != None;
  return out;
}

}  // namespace velmo::platform
