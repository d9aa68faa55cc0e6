// Global shortcuts as passive key grabs on the X11 root window: the summon shortcut
// Control+Alt+Space and the shortcuts pages register. Lock keys (Caps Lock, Num Lock) must not
// defeat a shortcut, so each of their combinations is grabbed as well.
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/format.hpp"
#include "shell/desktop.hpp"
#include "shell/shell_shortcut.hpp"

// Xlib last: its Status macro would rewrite the core Status type in the headers above.
#include <gdk/gdkx.h>
#include "platform/x11.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr unsigned kSummonMods = ControlMask | Mod1Mask;
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Modifiers that make a different shortcut (Shift, Super and the rest); lock keys are ignored.
constexpr unsigned kSignificant = ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

constexpr const char* kNoKeyFor = "no key on this keyboard for shortcut {}";
constexpr const char* kTakenByOther = "shortcut {} is taken by another program ({})";
constexpr const char* kKeyTaken = "the key is taken by another program ({})";
constexpr const char* kNoSpaceKey = "no key code for Space";

GdkFilterReturn root_key_filter(GdkXEvent* xev, GdkEvent*, gpointer data) {
  auto* shell = static_cast<DesktopShell*>(data);
  auto* e = static_cast<XEvent*>(xev);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  return shell->root_key_event(e->type == KeyPress, e->xkey.keycode, e->xkey.state) ? GDK_FILTER_REMOVE
                                                                                      : GDK_FILTER_CONTINUE;
}

Display* x11_display() {
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(gd);
}

// Grabs `keycode` with `mods` in every lock-key variant; an empty answer when it took, else the
// X error's text (the grabs that did take are released again).
std::string grab_all_variants(Display* dpy, unsigned keycode, unsigned mods) {
  GdkDisplay* gd = gdk_display_get_default();
  Window root = DefaultRootWindow(dpy);
  gdk_x11_display_error_trap_push(gd);
  for (unsigned extra : kLockVariants) XGrabKey(dpy, keycode, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  int err = gdk_x11_display_error_trap_pop(gd);
  if (err == 0) return {};
  gdk_x11_display_error_trap_push(gd);
  for (unsigned extra : kLockVariants) XUngrabKey(dpy, keycode, mods | extra, root);
  XSync(dpy, False);
  gdk_x11_display_error_trap_pop_ignored(gd);
  char text[128] = {0};
  XGetErrorText(dpy, err, text, sizeof text - 1);
  return text;
}

void ungrab_all_variants(Display* dpy, unsigned keycode, unsigned mods) {
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  for (unsigned extra : kLockVariants) XUngrabKey(dpy, keycode, mods | extra, DefaultRootWindow(dpy));
  XSync(dpy, False);
  gdk_x11_display_error_trap_pop_ignored(gd);
}

// X modifier bits of a GTK accelerator's modifiers.
unsigned x_modifiers(GdkModifierType m) {
  unsigned out = 0;
  if (m & GDK_SHIFT_MASK) out |= ShiftMask;
  if (m & GDK_CONTROL_MASK) out |= ControlMask;
  if (m & GDK_MOD1_MASK) out |= Mod1Mask;
  if (m & (GDK_SUPER_MASK | GDK_MOD4_MASK)) out |= Mod4Mask;
  return out;
}

// The key that types `sym`, and whether it takes Shift to type it: a key with the symbol on its
// first level wins, else one with it on its shifted level ("+" is Shift and "=" on a US keyboard).
// Keypad symbols on a second level come from Num Lock, whose states are all grabbed anyway.
std::pair<KeyCode, bool> key_for(Display* dpy, KeySym sym) {
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeyCode shifted = 0;
  for (int kc = min; kc <= max; ++kc) {
    const auto code = static_cast<KeyCode>(kc);
    if (XkbKeycodeToKeysym(dpy, code, 0, 0) == sym) return {code, false};
    if (!shifted && XkbKeycodeToKeysym(dpy, code, 0, 1) == sym) shifted = code;
  }
  if (shifted) return {shifted, !IsKeypadKey(sym)};
  return {XKeysymToKeycode(dpy, sym), false};
}

// Page shortcuts grabbed on the root window beside the summon shortcut; their key events come
// through the shell's root-window filter.
class X11Shortcuts final : public ShortcutBackend {
 public:
  X11Shortcuts(DesktopShell& shell, Display* dpy) : shell_(shell), dpy_(dpy) {}

  ShortcutKey parse(const std::string& text) override {
    Accelerator a = parse_accelerator(text);
    auto [kc, shifted] = key_for(dpy_, a.keyval);
    if (kc == 0) fail(core::format(kNoKeyFor, text));
    return {kc, x_modifiers(a.mods) | (shifted ? unsigned{ShiftMask} : 0u)};
  }

  bool reserved(const ShortcutKey& k) const override { return shell_.is_summon_key(k.code, k.mods); }

  void take(const std::vector<PageShortcut>& all, size_t first_added, Done done) override {
    for (size_t i = first_added; i < all.size(); ++i) {
      std::string err = grab_all_variants(dpy_, all[i].key.code, all[i].key.mods);
      if (err.empty()) continue;
      for (size_t j = first_added; j < i; ++j) ungrab_all_variants(dpy_, all[j].key.code, all[j].key.mods);
      return done(core::format(kTakenByOther, all[i].text, err));
    }
    shell_.watch_root_keys(dpy_);
    done({});
  }

  void release(const std::vector<PageShortcut>& removed, const std::vector<PageShortcut>&, Done done) override {
    for (const PageShortcut& s : removed) ungrab_all_variants(dpy_, s.key.code, s.key.mods);
    done({});
  }

 private:
  DesktopShell& shell_;
  Display* dpy_;
};

}  // namespace

std::unique_ptr<ShortcutBackend> x11_shortcut_backend(DesktopShell& shell) {
  Display* dpy = x11_display();
  if (!dpy) return nullptr;
  return std::make_unique<X11Shortcuts>(shell, dpy);
}

unsigned long x11_window_id(GdkWindow* w) {
  if (!w || !GDK_IS_X11_WINDOW(w)) return 0;
  return gdk_x11_window_get_xid(w);
}

void DesktopShell::watch_root_keys(_XDisplay* dpy) {
  if (root_filter_installed_) return;
  root_filter_installed_ = true;
  // Held keys then repeat their press only, not a release-press pair.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
  gdk_window_add_filter(gdk_get_default_root_window(), root_key_filter, this);
}

bool DesktopShell::is_summon_key(unsigned keycode, unsigned mods) const {
  return summon_keycode_ != 0 && keycode == summon_keycode_ && mods == kSummonMods;
}

bool DesktopShell::root_key_event(bool press, unsigned keycode, unsigned state) {
  if (summon_keycode_ != 0 && keycode == summon_keycode_ && (press ? (state & kSignificant) == kSummonMods : summon_down_)) {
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
  return shortcuts_ && shortcuts_->key_event(keycode, state & kSignificant, press);
}

Status DesktopShell::register_summon_shortcut() {
  Display* dpy = x11_display();
  if (!dpy) return Status::error(kNeedsX11);
  KeyCode kc = XKeysymToKeycode(dpy, XK_space);
  if (kc == 0) return Status::error(kNoSpaceKey);
  std::string err = grab_all_variants(dpy, kc, kSummonMods);
  if (!err.empty()) return Status::error(core::format(kKeyTaken, err));
  summon_keycode_ = kc;
  watch_root_keys(dpy);
  return Status::ok();
}

}  // namespace velmo::shell
