#include "support/window_steps.hpp"

// X11 last: its macros clash with names in the headers above.
#include <gdk/gdkx.h>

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

}  // namespace velmo::testing
