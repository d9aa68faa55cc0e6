// Global shortcuts as passive key grabs on the X11 root window: the summon shortcut
// Control+Alt+Space and the shortcuts pages register (`global-shortcut` family). Lock keys (Caps
// Lock, Num Lock) must not defeat a shortcut, so each of their combinations is grabbed as well.
#include <algorithm>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "plugins/handler_table.hpp"
#include "core/format.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"
#include "shell/menu.hpp"

// Xlib last: its Status macro would rewrite the core Status type in the headers above.
#include <gdk/gdkx.h>
#include "platform/x11.hpp"

namespace velmo::shell {

namespace {

constexpr unsigned kSummonMods = ControlMask | Mod1Mask;
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Modifiers that make a different shortcut (Shift, Super and the rest); lock keys are ignored.
constexpr unsigned kSignificant = ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

constexpr const char* kNeedsX11 = "global shortcuts need an X11 display";
constexpr const char* kNeedsX11OnWayland =
    "global shortcuts need an X11 display (this is a Wayland session)";
constexpr const char* kBadShortcut = "invalid shortcut: {}";
constexpr const char* kNoKeyFor = "no key on this keyboard for shortcut {}";
constexpr const char* kAlreadyRegistered = "shortcut {} is already registered";
constexpr const char* kTakenByOther = "shortcut {} is taken by another program ({})";
constexpr const char* kKeyTaken = "the key is taken by another program ({})";
constexpr const char* kPressed = "Pressed";
constexpr const char* kReleased = "Released";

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

// X modifier bits of a GTK accelerator's modifiers; nullopt for one X cannot grab as such.
std::optional<unsigned> x_modifiers(GdkModifierType m) {
  unsigned out = 0;
  if (m & GDK_SHIFT_MASK) out |= ShiftMask;
  if (m & GDK_CONTROL_MASK) out |= ControlMask;
  if (m & GDK_MOD1_MASK) out |= Mod1Mask;
  if (m & (GDK_SUPER_MASK | GDK_MOD4_MASK)) out |= Mod4Mask;
  if (m & (GDK_HYPER_MASK | GDK_META_MASK)) return std::nullopt;
  return out;
}

std::vector<std::string> shortcut_list(const Json& args, const std::string& full) {
  ArgReader a(args, full);
  const Json* list = args.is_object() && args.contains("shortcuts") ? &args["shortcuts"] : nullptr;
  if (!list || !list->is_array())
    a.reject("shortcuts", list ? velmo::format(kInvalidTypeText, describe_unexpected(*list), kSequenceText)
                               : velmo::format(kMissingKeyText, full, "shortcuts"));
  std::vector<std::string> out;
  for (const Json& s : *list) {
    if (!s.is_string()) a.reject("shortcuts", velmo::format(kInvalidTypeText, describe_unexpected(s), kStringText));
    out.push_back(s.get<std::string>());
  }
  return out;
}

}  // namespace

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
  for (PageShortcut& s : page_shortcuts_) {
    if (s.keycode != keycode) continue;
    // A release counts for the shortcut that is down, whatever modifiers were let go first.
    if (press ? (state & kSignificant) != s.mods : !s.down) continue;
    if (press && s.down) return true;
    s.down = press;
    OJson ev = OJson::object();
    ev["shortcut"] = s.text;
    ev["id"] = s.id;
    ev["state"] = press ? kPressed : kReleased;
    emit_to(s.caller, s.on_event, ev);
    return true;
  }
  return false;
}

Status DesktopShell::register_summon_shortcut() {
  Display* dpy = x11_display();
  if (!dpy) return Status::error(kNeedsX11);
  KeyCode kc = XKeysymToKeycode(dpy, XK_space);
  if (kc == 0) return Status::error("no key code for Space");
  std::string err = grab_all_variants(dpy, kc, kSummonMods);
  if (!err.empty()) return Status::error(velmo::format(kKeyTaken, err));
  summon_keycode_ = kc;
  watch_root_keys(dpy);
  return Status::ok();
}

DesktopShell::PageShortcut DesktopShell::parse_shortcut(_XDisplay* dpy, const std::string& text) {
  std::string gtk = menu::to_gtk_accelerator(text);
  guint keyval = 0;
  GdkModifierType mods{};
  if (!gtk.empty()) gtk_accelerator_parse(gtk.c_str(), &keyval, &mods);
  std::optional<unsigned> xmods = x_modifiers(mods);
  if (keyval == 0 || !xmods) fail(velmo::format(kBadShortcut, text));
  KeyCode kc = XKeysymToKeycode(dpy, keyval);
  if (kc == 0) fail(velmo::format(kNoKeyFor, text));
  PageShortcut s;
  s.text = text;
  s.keycode = kc;
  s.mods = *xmods;
  return s;
}

std::optional<OJson> DesktopShell::run_shortcut_family(const config::PluginKey& key, const std::string& full,
                                                       const Json& args, ShellWindow& caller) {
  // One call of the family, on the X display its grabs are made on.
  struct Call {
    DesktopShell& shell;
    Display* dpy;
    const std::string& full;
    const Json& args;
    ShellWindow& caller;
    static bool same_keys(const PageShortcut& a, const PageShortcut& b) {
      return a.keycode == b.keycode && a.mods == b.mods;
    }
    bool registered(const PageShortcut& s) const {
      return std::any_of(shell.page_shortcuts_.begin(), shell.page_shortcuts_.end(),
                         [&](const PageShortcut& p) { return same_keys(p, s); });
    }
    std::vector<PageShortcut> wanted() const {
      std::vector<PageShortcut> out;
      for (const std::string& text : shortcut_list(args, full)) out.push_back(shell.parse_shortcut(dpy, text));
      return out;
    }
  };
  using Handler = OJson (*)(Call&);
  static const plugins::HandlerTable<Handler> commands = {
      {"unregister_all",
       [](Call& c) {
         for (const PageShortcut& s : c.shell.page_shortcuts_) ungrab_all_variants(c.dpy, s.keycode, s.mods);
         c.shell.page_shortcuts_.clear();
         return OJson(nullptr);
       }},
      {"is_registered",
       [](Call& c) {
         ArgReader a(c.args, c.full);
         return OJson(c.registered(c.shell.parse_shortcut(c.dpy, a.text("shortcut"))));
       }},
      {"unregister",
       [](Call& c) {
         auto& mine = c.shell.page_shortcuts_;
         for (const PageShortcut& w : c.wanted()) {
           auto it = std::find_if(mine.begin(), mine.end(), [&](const PageShortcut& p) { return Call::same_keys(p, w); });
           if (it == mine.end()) continue;
           ungrab_all_variants(c.dpy, it->keycode, it->mods);
           mine.erase(it);
         }
         return OJson(nullptr);
       }},
      {"register", [](Call& c) { return c.shell.register_shortcuts(c.dpy, c.wanted(), c.args, c.full, c.caller); }},
  };
  const Handler* run = commands.find(key.command);
  if (!run) return std::nullopt;
  Display* dpy = x11_display();
  if (!dpy) {
    GdkDisplay* gd = gdk_display_get_default();
    fail(gd && !GDK_IS_X11_DISPLAY(gd) ? kNeedsX11OnWayland : kNeedsX11);
  }
  Call call{*this, dpy, full, args, caller};
  return (*run)(call);
}

OJson DesktopShell::register_shortcuts(Display* dpy, std::vector<PageShortcut> wanted, const Json& args,
                                       const std::string& full, ShellWindow& caller) {
  // Every shortcut is checked before any is grabbed, and a grab refused part-way releases the ones
  // this call took.
  auto same_keys = [](const PageShortcut& a, const PageShortcut& b) {
    return a.keycode == b.keycode && a.mods == b.mods;
  };
  ArgReader a(args, full);
  const std::string on_event = plugins::event_name_arg(a, "handler");
  for (size_t i = 0; i < wanted.size(); ++i) {
    const PageShortcut& w = wanted[i];
    const bool summon = summon_keycode_ != 0 && w.keycode == summon_keycode_ && w.mods == kSummonMods;
    const bool ours = std::any_of(page_shortcuts_.begin(), page_shortcuts_.end(),
                                  [&](const PageShortcut& p) { return same_keys(p, w); });
    const bool twice = std::any_of(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(i),
                                   [&](const PageShortcut& p) { return same_keys(p, w); });
    if (summon || ours || twice) fail(velmo::format(kAlreadyRegistered, w.text));
  }
  const size_t before = page_shortcuts_.size();
  for (PageShortcut& w : wanted) {
    std::string err = grab_all_variants(dpy, w.keycode, w.mods);
    if (!err.empty()) {
      for (size_t i = before; i < page_shortcuts_.size(); ++i)
        ungrab_all_variants(dpy, page_shortcuts_[i].keycode, page_shortcuts_[i].mods);
      page_shortcuts_.resize(before);
      fail(velmo::format(kTakenByOther, w.text, err));
    }
    w.caller = caller.label;
    w.on_event = on_event;
    w.id = next_shortcut_id_++;
    page_shortcuts_.push_back(std::move(w));
  }
  watch_root_keys(dpy);
  return OJson(nullptr);
}

void DesktopShell::drop_page_shortcuts(const std::string& label) {
  Display* dpy = x11_display();
  std::erase_if(page_shortcuts_, [&](const PageShortcut& s) {
    if (s.caller != label) return false;
    if (dpy) ungrab_all_variants(dpy, s.keycode, s.mods);
    return true;
  });
}

}  // namespace velmo::shell
