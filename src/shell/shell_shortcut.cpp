// The summon shortcut Control+Alt+Space as a passive key grab on the X11 root window. Lock keys
// (Caps Lock, Num Lock) must not defeat it, so each of their combinations is grabbed as well.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <fmt/format.h>

#include "shell/desktop.hpp"

namespace velmo::shell {

namespace {

constexpr unsigned kSummonMods = ControlMask | Mod1Mask;
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Modifiers that make a different shortcut (Shift, Super and the rest); lock keys are ignored.
constexpr unsigned kSignificant = ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

GdkFilterReturn summon_filter(GdkXEvent* xev, GdkEvent*, gpointer data) {
  auto* shell = static_cast<DesktopShell*>(data);
  auto* e = static_cast<XEvent*>(xev);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  return shell->summon_key_event(e->type == KeyPress, e->xkey.keycode, e->xkey.state) ? GDK_FILTER_REMOVE
                                                                                         : GDK_FILTER_CONTINUE;
}

}  // namespace

unsigned long x11_window_id(GdkWindow* w) {
  if (!w || !GDK_IS_X11_WINDOW(w)) return 0;
  return gdk_x11_window_get_xid(w);
}

bool DesktopShell::summon_key_event(bool press, unsigned keycode, unsigned state) {
  if (summon_keycode_ == 0 || keycode != summon_keycode_) return false;
  if ((state & kSignificant) != kSummonMods) return false;
  if (!press) {
    summon_down_ = false;
    return true;
  }
  // Held keys repeat their press; act once per press.
  if (summon_down_) return true;
  summon_down_ = true;
  if (opts_.on_summon) opts_.on_summon(*this);
  return true;
}

std::optional<std::string> DesktopShell::register_summon_shortcut() {
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return std::string("global shortcuts need an X11 display");
  Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
  KeyCode kc = XKeysymToKeycode(dpy, XK_space);
  if (kc == 0) return std::string("no key code for Space");
  Window root = DefaultRootWindow(dpy);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(dpy, True, &supported);

  gdk_x11_display_error_trap_push(gd);
  for (unsigned extra : kLockVariants) XGrabKey(dpy, kc, kSummonMods | extra, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  int err = gdk_x11_display_error_trap_pop(gd);
  if (err != 0) {
    gdk_x11_display_error_trap_push(gd);
    for (unsigned extra : kLockVariants) XUngrabKey(dpy, kc, kSummonMods | extra, root);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    char text[128] = {0};
    XGetErrorText(dpy, err, text, sizeof text - 1);
    return fmt::format("the key is taken by another program ({})", text);
  }
  summon_keycode_ = kc;
  gdk_window_add_filter(gdk_get_default_root_window(), summon_filter, this);
  return std::nullopt;
}

}  // namespace velmo::shell
