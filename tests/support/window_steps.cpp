#include "support/window_steps.hpp"

// X11 last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <chrono>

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

}  // namespace velmo::testing
