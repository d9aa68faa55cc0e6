// XTest behind the key sink: keys by keysym, characters through the keysym that types them (with
// Shift when it sits on the shifted level); a character that no key types is given a spare keycode.
//
// A client reads a key event with the keyboard map it holds when it gets to the event, which can
// be long after the event was posted (a busy or stopped application). So a borrowed keycode is not
// handed back when the sequence ends: it stays mapped, and the spare keycodes form one pool for the
// process, reused least recently used first, so a mapping changes only after every other spare
// keycode has been used since. Each change is a round trip, so the server has applied it before
// the key that needs it is posted.
//
// The X server has handed the keys to the focused client once a round trip returns, but the client
// handles them in its own time, and a call that reaches it another way (the accessibility bus) may
// be handled first. So the sink asks that client for a marker, a _NET_WM_PING sent to its window
// after the keys. GTK reads its X events one at a time and answers the ping only once every event
// before it has been handled (Qt once it has read them, in order), so the answer (sent to the root
// window) shows the keys taken. The two toolkits send the answer with different event masks (GTK
// to the root's substructure listeners, Qt to its structure listeners), so both are listened for.
// A window that the keys close (Escape on a dialog, Alt+F4) is destroyed or hidden before it gets
// to the ping: its going counts as the keys taken. A client that does not offer the ping can show
// nothing of the kind.
#include "platform/x11.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.hpp"
#include "platform/keys.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

// The keycodes borrowed on one display, with when each was last used.
struct Borrowed {
  KeyCode keycode = 0;
  KeySym keysym = NoSymbol;
  uint64_t last_use = 0;
};
struct BorrowPool {
  Mutex mu;
  std::map<std::string, std::vector<Borrowed>> by_display GUARDED_BY(mu);
  uint64_t clock GUARDED_BY(mu) = 0;
};
BorrowPool& borrow_pool() {
  static BorrowPool pool;
  return pool;
}

// X errors on a sink's display (a window gone while it is looked at) fail the call that made them
// instead of ending the process; errors on other displays go to the handler installed before.
struct SinkDisplays {
  Mutex mu;
  std::set<Display*> open GUARDED_BY(mu);
  XErrorHandler previous = nullptr;
};
SinkDisplays& sink_displays() {
  static SinkDisplays* d = new SinkDisplays();  // used by Xlib's handler until the process ends
  return *d;
}
int on_sink_x_error(Display* d, XErrorEvent* e) {
  SinkDisplays& s = sink_displays();
  {
    MutexLock lk(s.mu);
    if (s.open.count(d)) return 0;
  }
  return s.previous ? s.previous(d, e) : 0;
}
std::once_flag g_sink_handler_once;

// Markers differ between calls and between processes on one display.
uint32_t next_marker() {
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(::getpid()) << 16};
  return ++counter;
}

// How often the wait looks at the stop condition while nothing arrives.
constexpr std::chrono::milliseconds kTakenPollStep{20};

KeySym keysym_for_vk(uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x5B: return XK_Super_L;
    default: return NoSymbol;
  }
}

KeySym keysym_for_char(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case 0x1B: return XK_Escape;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | static_cast<uint32_t>(c));
}

class XTestSink final : public KeySink {
 public:
  ~XTestSink() override { close(); }

  explicit XTestSink(std::optional<std::string> display) : display_(std::move(display)) {}

  Status open() override {
    // No display named means none: Xlib would otherwise try a default one.
    std::call_once(g_sink_handler_once, [] { sink_displays().previous = XSetErrorHandler(on_sink_x_error); });
    if (display_ && !display_->empty()) dpy_ = XOpenDisplay(display_->c_str());
    if (!dpy_) return Status::error(kNoDisplayText);
    {
      SinkDisplays& s = sink_displays();
      MutexLock lk(s.mu);
      s.open.insert(dpy_);
    }
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy_, &ev, &err, &major, &minor)) return Status::error(kNoXTestText);
    XDisplayKeycodes(dpy_, &min_kc_, &max_kc_);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_kc_), max_kc_ - min_kc_ + 1, &per_);
    if (map) {
      syms_.assign(map, map + static_cast<size_t>(max_kc_ - min_kc_ + 1) * static_cast<size_t>(per_));
      XFree(map);
    }
    return Status::ok();
  }

  bool key(uint16_t vk, bool down, uint64_t) override {
    if (!dpy_) return false;
    KeySym ks = keysym_for_vk(vk);
    if (ks == NoSymbol) return false;
    bool shifted = false;
    KeyCode kc = keycode_for(ks, &shifted);
    if (!kc) return false;
    return post(kc, down);
  }

  bool character(char32_t c, bool down, uint64_t) override {
    if (!dpy_) return false;
    bool shifted = false;
    KeyCode kc = keycode_for(keysym_for_char(c), &shifted);
    if (!kc) return false;
    KeyCode shift = shifted ? XKeysymToKeycode(dpy_, XK_Shift_L) : 0;
    if (shifted && !shift) return false;
    if (down) return (!shifted || post(shift, true)) && post(kc, true);
    bool ok = post(kc, false);
    if (shifted) ok = post(shift, false) && ok;
    return ok;
  }

  void pause_ms(uint64_t ms) override {
    if (dpy_) XSync(dpy_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  KeysTaken wait_taken(std::chrono::milliseconds limit, const std::function<bool()>& stop) override {
    if (!dpy_) return KeysTaken::NoMarker;
    // The server has delivered every key once this returns (it hands queued input out before it
    // reads the next request), so the focus found now is where the keys went.
    XSync(dpy_, False);
    Window root = None;
    const Window client = focused_client(&root);
    if (!client) return KeysTaken::NoMarker;
    // The answer goes to the root window: listen there before asking (GTK sends it to substructure
    // listeners, Qt to structure listeners). The client's own window is watched for closing.
    XSelectInput(dpy_, root, SubstructureNotifyMask | StructureNotifyMask);
    XSelectInput(dpy_, client, StructureNotifyMask);
    if (window_gone(client)) return KeysTaken::Taken;
    const Atom protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy_, "_NET_WM_PING", False);
    const uint32_t marker = next_marker();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = client;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(ping);
    ev.xclient.data.l[1] = static_cast<long>(marker);
    ev.xclient.data.l[2] = static_cast<long>(client);
    if (!XSendEvent(dpy_, client, False, NoEventMask, &ev)) return KeysTaken::NoMarker;
    XFlush(dpy_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent got{};
        XNextEvent(dpy_, &got);
        if (got.type == ClientMessage && got.xclient.message_type == protocols && got.xclient.format == 32 &&
            static_cast<Atom>(got.xclient.data.l[0]) == ping && static_cast<uint32_t>(got.xclient.data.l[1]) == marker)
          return KeysTaken::Taken;
        // The keys closed the window: it has handled them.
        if ((got.type == DestroyNotify && got.xdestroywindow.window == client) ||
            (got.type == UnmapNotify && got.xunmap.window == client))
          return KeysTaken::Taken;
      }
      if (stop && stop()) return KeysTaken::Stopped;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return KeysTaken::NotTaken;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      (void)::poll(&pfd, 1, static_cast<int>(std::min(left, kTakenPollStep).count()) + 1);
    }
  }

  void close() override {
    if (!dpy_) return;
    // Borrowed keycodes stay mapped (see above).
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
    {
      SinkDisplays& s = sink_displays();
      MutexLock lk(s.mu);
      s.open.erase(dpy_);
    }
    dpy_ = nullptr;
  }

 private:
  bool post(KeyCode kc, bool down) {
    if (!XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime)) return false;
    XFlush(dpy_);
    return true;
  }

  // Whether `w` has been destroyed or unmapped.
  bool window_gone(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a)) return true;
    return a.map_state == IsUnmapped;
  }

  // The top-level window of the client that has the keyboard focus, when that client answers
  // _NET_WM_PING; None otherwise (no focus, the pointer's window has it, or a client without it).
  // `*root` is its root window.
  Window focused_client(Window* root) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return None;
    const Atom ping = XInternAtom(dpy_, "_NET_WM_PING", False);
    // The focus may sit in a child of the top-level window (GTK 3 gives it to a small child).
    for (Window w = focus; w != None;) {
      Window parent = None;
      Window* kids = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(dpy_, w, root, &parent, &kids, &count)) return None;
      if (kids) XFree(kids);
      Atom* protos = nullptr;
      int n = 0;
      if (XGetWMProtocols(dpy_, w, &protos, &n)) {
        const bool answers = std::find(protos, protos + n, ping) != protos + n;
        if (protos) XFree(protos);
        return answers ? w : None;
      }
      if (parent == *root) return None;
      w = parent;
    }
    return None;
  }

  KeySym sym_at(int kc, int level) const {
    size_t i = static_cast<size_t>(kc - min_kc_) * static_cast<size_t>(per_) + static_cast<size_t>(level);
    return i < syms_.size() ? syms_[i] : NoSymbol;
  }

  // The keycode typing `ks` on the plain level, else on the shifted level (*shifted), else a spare
  // keycode mapped to it now; 0 when there is none.
  KeyCode keycode_for(KeySym ks, bool* shifted) {
    *shifted = false;
    if (per_ <= 0) return 0;
    if (KeyCode kc = lent_for(ks)) return kc;
    for (int kc = min_kc_; kc <= max_kc_; ++kc)
      if (sym_at(kc, 0) == ks) return static_cast<KeyCode>(kc);
    if (per_ > 1)
      for (int kc = min_kc_; kc <= max_kc_; ++kc)
        if (sym_at(kc, 1) == ks) {
          *shifted = true;
          return static_cast<KeyCode>(kc);
        }
    return borrow(ks);
  }

  // The keycode lent earlier for `ks` and still mapped to it (now used again), or 0.
  KeyCode lent_for(KeySym ks) {
    BorrowPool& pool = borrow_pool();
    MutexLock lk(pool.mu);
    for (Borrowed& b : pool.by_display[display_.value_or("")])
      if (b.keysym == ks && sym_at(b.keycode, 0) == ks) {
        b.last_use = ++pool.clock;
        return b.keycode;
      }
    return 0;
  }

  // A spare keycode typing `ks`: one never lent, else the one lent least recently. Its mapping is
  // changed with a round trip.
  KeyCode borrow(KeySym ks) {
    BorrowPool& pool = borrow_pool();
    MutexLock lk(pool.mu);
    std::vector<Borrowed>& lent = pool.by_display[display_.value_or("")];
    const uint64_t now = ++pool.clock;
    auto is_lent = [&](int kc) {
      for (const Borrowed& b : lent)
        if (b.keycode == kc) return true;
      return false;
    };
    Borrowed* slot = nullptr;
    for (int kc = max_kc_; kc >= min_kc_ && !slot; --kc) {
      if (is_lent(kc)) continue;
      bool empty = true;
      for (int l = 0; l < per_ && empty; ++l) empty = sym_at(kc, l) == NoSymbol;
      if (empty) slot = &lent.emplace_back(Borrowed{static_cast<KeyCode>(kc), NoSymbol, 0});
    }
    if (!slot) {
      // Only a keycode lent by us earlier, and still mapped as we left it, is taken back.
      for (Borrowed& b : lent)
        if (sym_at(b.keycode, 0) == b.keysym && (!slot || b.last_use < slot->last_use)) slot = &b;
    }
    if (!slot) return 0;
    std::vector<KeySym> syms(static_cast<size_t>(per_), NoSymbol);
    syms[0] = ks;
    if (per_ > 1) syms[1] = ks;
    XChangeKeyboardMapping(dpy_, slot->keycode, per_, syms.data(), 1);
    XSync(dpy_, False);
    for (int l = 0; l < per_; ++l)
      syms_[static_cast<size_t>(slot->keycode - min_kc_) * static_cast<size_t>(per_) + static_cast<size_t>(l)] =
          syms[static_cast<size_t>(l)];
    slot->keysym = ks;
    slot->last_use = now;
    return slot->keycode;
  }

  std::optional<std::string> display_;
  Display* dpy_ = nullptr;
  int min_kc_ = 0, max_kc_ = 0, per_ = 0;
  std::vector<KeySym> syms_;
};

class XTestSinks final : public KeySinkFactory {
 public:
  explicit XTestSinks(std::shared_ptr<Environment> env) : env_(std::move(env)) {}
  std::unique_ptr<KeySink> make_sink() override { return std::make_unique<XTestSink>(env_->get("DISPLAY")); }

 private:
  std::shared_ptr<Environment> env_;
};

}  // namespace

std::shared_ptr<KeySinkFactory> make_xtest_key_sinks(std::shared_ptr<Environment> env) {
  return std::make_shared<XTestSinks>(std::move(env));
}

}  // namespace velmo::platform
