#include "support/window_steps.hpp"

// X11 last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/glib_ptr.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::testing {

GtkWindow* toplevel_of(unsigned long xid) {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
    if (gw && GDK_IS_X11_WINDOW(gw) && gdk_x11_window_get_xid(gw) == xid) found = GTK_WINDOW(l->data);
  }
  g_list_free(tops);
  return found;
}

void press_keys(unsigned long focus, const std::vector<unsigned long>& keys) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  if (focus) XSetInputFocus(d, focus, RevertToParent, CurrentTime);
  for (unsigned long k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

unsigned long x11_window_of(GtkWidget* w) {
  GtkWidget* top = w ? gtk_widget_get_toplevel(w) : nullptr;
  GdkWindow* gw = top ? gtk_widget_get_window(top) : nullptr;
  return gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_window_get_xid(gw) : 0;
}

long count_screen_pixels(unsigned long xid, unsigned rgb, int tolerance) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return -1;
  long n = -1;
  XWindowAttributes at{};
  if (XGetWindowAttributes(d, xid, &at) && at.map_state == IsViewable) {
    if (XImage* img = XGetImage(d, xid, 0, 0, at.width, at.height, AllPlanes, ZPixmap)) {
      const int want[3] = {int(rgb >> 16) & 0xff, int(rgb >> 8) & 0xff, int(rgb) & 0xff};
      n = 0;
      for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
          const unsigned long p = XGetPixel(img, x, y);
          const int got[3] = {int((p & img->red_mask) >> 16), int((p & img->green_mask) >> 8), int(p & img->blue_mask)};
          bool near = true;
          for (int i = 0; i < 3 && near; ++i) near = std::abs(got[i] - want[i]) <= tolerance;
          n += near;
        }
      XDestroyImage(img);
    }
  }
  XCloseDisplay(d);
  return n;
}

bool wait_for_window_manager(std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // A window manager that runs names its check window on the root window.
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const bool ready = wait_until(
      [&] {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data);
        if (data) XFree(data);
        return n > 0;
      },
      limit);
  XCloseDisplay(d);
  return ready;
}

void run_atspi_helper(const std::string& gtest_filter, const AtspiHelperEnv& names, const core::Json& request,
                      const std::string& out, std::function<void(core::Json)> done) {
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + gtest_filter;
  char* argv[] = {self.data(), filter.data(), nullptr};
  core::GStrvPtr env(g_get_environ());
  char** envp = g_environ_setenv(env.release(), names.pid, std::to_string(::getpid()).c_str(), TRUE);
  envp = g_environ_setenv(envp, names.request, request.dump().c_str(), TRUE);
  envp = g_environ_setenv(envp, names.out, out.c_str(), TRUE);
  core::GStrvPtr owned(envp);
  GPid pid = 0;
  core::GErrorPtr err;
  // The helper's own test report stays out of this one's.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, owned.get(), flags, nullptr, nullptr, &pid, err.out()))
    return done(core::Json({{"error", "spawn failed"}}));
  auto* cont = new std::function<void()>([out, done = std::move(done)] {
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::error_code ec;
    std::filesystem::remove(out, ec);
    done(core::parse_json(text.str()).value_or(core::Json({{"error", "no answer"}})));
  });
  g_child_watch_add(pid, +[](GPid p, gint, gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    g_spawn_close_pid(p);
    (*fn)();
  }, cont);
}

}  // namespace velmo::testing
