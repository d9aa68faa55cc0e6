#include "platform/foreground_x11.hpp"

// Before Xlib, whose None macro would rewrite its names.
#include "platform/process.hpp"
#include "platform/x11.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/thread_annotations.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

constexpr const char* kProberThreadName = "orvu-x11-probe";

// Xlib reports protocol errors (a window destroyed between two requests, most often) through one
// process-wide handler. Ours swallows the errors of the probe's own connection and hands every
// other display's errors to whoever was installed before (GTK in desktop mode).
std::atomic<Display*> g_probe_display{nullptr};
std::atomic<bool> g_probe_error{false};
std::atomic<bool> g_probe_dead{false};
XErrorHandler g_prev_error = nullptr;
XIOErrorHandler g_prev_io = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  if (d == g_probe_display.load()) {
    g_probe_error.store(true);
    return 0;
  }
  return g_prev_error ? g_prev_error(d, e) : 0;
}

int on_x_io_error(Display* d) {
  if (d == g_probe_display.load()) {
    g_probe_dead.store(true);
    return 0;
  }
  return g_prev_io ? g_prev_io(d) : 0;
}

// A lost connection must not end the process: mark it dead and open a new one next time.
void on_x_io_exit(Display*, void*) { g_probe_dead.store(true); }

// Atoms the probe asks for, interned once per connection in one round trip.
struct Atoms {
  Atom active = None, pid = None, net_wm_name = None, utf8 = None;
  bool load(Display* d) {
    char* names[] = {const_cast<char*>("_NET_ACTIVE_WINDOW"), const_cast<char*>("_NET_WM_PID"),
                     const_cast<char*>("_NET_WM_NAME"), const_cast<char*>("UTF8_STRING")};
    Atom out[4] = {None, None, None, None};
    if (!XInternAtoms(d, names, 4, False, out)) return false;
    active = out[0];
    pid = out[1];
    net_wm_name = out[2];
    utf8 = out[3];
    return true;
  }
};

struct Prop {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Prop() {
    if (data) XFree(data);
  }
};

bool get_prop(Display* d, Window w, Atom name, Atom want, long max_len, Prop& p) {
  unsigned long after = 0;
  g_probe_error.store(false);
  const int rc = XGetWindowProperty(d, w, name, 0, max_len, False, want, &p.type, &p.format, &p.count, &after,
                                    &p.data);
  return rc == Success && !g_probe_error.load() && p.data != nullptr && p.type != None;
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A title is reported without white space at its end (the end of the probe's whole answer); white
// space it starts with is its own. One made of white space alone is absent.
std::optional<std::string> trimmed_title(std::string_view s) {
  const std::string_view inner = text::trim(s);
  if (inner.empty()) return std::nullopt;
  return std::string(s.substr(0, static_cast<size_t>(inner.data() - s.data()) + inner.size()));
}

std::string latin1_to_utf8(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) text::append_utf8(out, p[i]);
  return out;
}

// The text of an 8-bit text property, by its type: UTF8_STRING, STRING (Latin-1), or whatever else
// Xlib can convert for the locale (COMPOUND_TEXT and the like).
std::optional<std::string> decode_text(Display* d, const Atoms& atoms, const Prop& p) {
  if (p.format != 8) return std::nullopt;
  const std::string_view raw(reinterpret_cast<char*>(p.data), p.count);
  if (p.type == atoms.utf8) return text::lossy_utf8(raw);
  if (p.type == XA_STRING) return latin1_to_utf8(p.data, p.count);
  XTextProperty tp{p.data, p.type, p.format, p.count};
  char** list = nullptr;
  int n = 0;
  std::optional<std::string> out;
  if (Xutf8TextPropertyToTextList(d, &tp, &list, &n) >= Success && list && n > 0 && list[0])
    out = text::lossy_utf8(list[0]);
  if (list) XFreeStringList(list);
  return out;
}

// _NET_WM_NAME when it is the UTF8_STRING the hints define; otherwise (some tools write it as STRING,
// or leave it out) the classic WM_NAME.
std::optional<std::string> window_title(Display* d, const Atoms& atoms, Window w) {
  {
    Prop p;
    if (get_prop(d, w, atoms.net_wm_name, AnyPropertyType, 1 << 16, p) && p.type == atoms.utf8) {
      const auto t = decode_text(d, atoms, p);
      if (auto title = t ? trimmed_title(*t) : std::nullopt) return title;
    }
  }
  Prop p;
  if (!get_prop(d, w, XA_WM_NAME, AnyPropertyType, 1 << 16, p)) return std::nullopt;
  auto t = decode_text(d, atoms, p);
  return t ? trimmed_title(*t) : std::nullopt;
}

// The process's own name where the window names no class: the executable's full file name where it
// can be read, else its first argument whole, the kernel's 15-byte short name last.
std::optional<std::string> process_app_name(uint32_t pid) {
  auto name = process_name(pid);
  return name ? non_empty(text::lossy_utf8(*name)) : std::nullopt;
}

std::optional<X11Foreground> probe_display(Display* d, const Atoms& atoms) {
  const Window root = DefaultRootWindow(d);
  const Atom active = atoms.active;
  Window w = None;
  {
    Prop p;
    if (!get_prop(d, root, active, XA_WINDOW, 1, p) || p.format != 32 || p.count < 1) return std::nullopt;
    w = static_cast<Window>(reinterpret_cast<unsigned long*>(p.data)[0]);
  }
  if (w == None) return std::nullopt;

  X11Foreground out;
  {
    Prop p;
    if (get_prop(d, w, atoms.pid, XA_CARDINAL, 1, p) && p.format == 32 && p.count >= 1) {
      const unsigned long v = reinterpret_cast<unsigned long*>(p.data)[0];
      if (v > 0 && v <= 0xFFFFFFFFul) out.pid = static_cast<uint32_t>(v);
    }
  }
  out.title = window_title(d, atoms, w);
  {
    XClassHint hint{nullptr, nullptr};
    g_probe_error.store(false);
    if (XGetClassHint(d, w, &hint) && !g_probe_error.load()) {
      if (hint.res_class) out.app = non_empty(text::lossy_utf8(hint.res_class));
      if (!out.app && hint.res_name) out.app = non_empty(text::lossy_utf8(hint.res_name));
    }
    if (hint.res_class) XFree(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
  }
  if (!out.app && out.pid) out.app = process_app_name(*out.pid);
  if (!out.app) out.pid.reset();  // a pid belongs to an application we could name
  if (g_probe_dead.load()) return std::nullopt;
  return out;
}

// One worker thread owns the connection; callers hand it a request and wait a bounded time.
struct Prober {
  std::timed_mutex callers;  // one caller at a time
  Mutex mu;
  std::condition_variable cv;
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;  // the process is ending: no more probes
  std::thread worker GUARDED_BY(mu);
  bool busy GUARDED_BY(mu) = false;
  uint64_t requested GUARDED_BY(mu) = 0;
  uint64_t answered GUARDED_BY(mu) = 0;
  std::optional<X11Foreground> result GUARDED_BY(mu);
  std::string display_name GUARDED_BY(mu);  // of the current request
  Display* display = nullptr;  // worker only
  std::string opened_name;     // worker only: the name `display` was opened with
  Atoms atoms;                 // worker only

  void work() EXCLUDES(mu) {
    while (true) {
      uint64_t serving = 0;
      std::string name;
      {
        MutexLock lk(mu);
        lk.wait(cv, [&]() REQUIRES(mu) { return stopping || requested > answered; });
        if (stopping) break;
        serving = requested;
        name = display_name;
      }
      auto r = probe_once(name);
      MutexLock lk(mu);
      result = std::move(r);
      answered = serving;
      busy = false;
      cv.notify_all();
    }
    if (display && !g_probe_dead.load()) XCloseDisplay(display);
    display = nullptr;
    g_probe_display.store(nullptr);
  }

  std::optional<X11Foreground> probe_once(const std::string& name) {
    if (display && !g_probe_dead.load() && name != opened_name) {
      XCloseDisplay(display);
      display = nullptr;
      g_probe_display.store(nullptr);
    }
    if (display && g_probe_dead.load()) {
      // The dead connection is left as it is: closing it would only report the failure again.
      display = nullptr;
      g_probe_display.store(nullptr);
    }
    if (!display) {
      g_probe_dead.store(false);
      display = XOpenDisplay(name.c_str());
      opened_name = name;
      if (!display) return std::nullopt;
      g_probe_display.store(display);
      XSetIOErrorExitHandler(display, on_x_io_exit, nullptr);
      if (!atoms.load(display) || g_probe_dead.load()) {
        if (!g_probe_dead.load()) XCloseDisplay(display);
        display = nullptr;
        g_probe_display.store(nullptr);
        return std::nullopt;
      }
    }
    return probe_display(display, atoms);
  }
};

Prober& prober() {
  // Never destroyed: a probe asked while the process ends finds it stopping.
  static Prober* p = new Prober();
  return *p;
}

// The owner of the prober's thread: as the process ends it stops the thread and joins it. A
// thread still inside a probe (a stalled X server can hold it in Xlib for good) is let go
// instead, so such a server cannot stall the end.
struct ProberOwner {
  ~ProberOwner() {
    Prober& p = prober();
    std::thread worker;
    bool stuck = false;
    {
      MutexLock lk(p.mu);
      p.stopping = true;
      stuck = p.busy;
      worker = std::move(p.worker);
      p.cv.notify_all();
    }
    if (!worker.joinable()) return;
    if (stuck) worker.detach();
    else worker.join();
  }
};
ProberOwner g_prober_owner;

std::once_flag g_handlers_once;

}  // namespace

std::optional<X11Foreground> x11_active_window(const std::string& display, std::chrono::milliseconds bound) {
  if (display.empty()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  Prober& p = prober();
  std::unique_lock callers(p.callers, std::defer_lock);
  if (!callers.try_lock_until(deadline)) return std::nullopt;

  std::call_once(g_handlers_once, [] {
    g_prev_error = XSetErrorHandler(on_x_error);
    g_prev_io = XSetIOErrorHandler(on_x_io_error);
  });

  MutexLock lk(p.mu);
  if (p.stopping) return std::nullopt;
  if (!p.started) {
    try {
      p.worker = std::thread([&p] {
        set_thread_name(kProberThreadName);
        p.work();
      });
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    p.started = true;
  }
  // A request that timed out earlier may still be running against a stalled server.
  if (!lk.wait_until(p.cv, deadline, [&]() REQUIRES(p.mu) { return !p.busy; })) return std::nullopt;
  p.busy = true;
  p.display_name = display;
  const uint64_t mine = ++p.requested;
  p.cv.notify_all();
  if (!lk.wait_until(p.cv, deadline, [&]() REQUIRES(p.mu) { return p.answered >= mine; })) return std::nullopt;
  return p.result;
}

namespace {

class X11ForegroundProbe final : public ForegroundProbe {
 public:
  explicit X11ForegroundProbe(std::shared_ptr<Environment> env) : env_(std::move(env)) {}
  std::optional<X11Foreground> active_window(std::chrono::milliseconds bound) override {
    const auto name = env_->get("DISPLAY");
    if (!name) return std::nullopt;
    return x11_active_window(*name, bound);
  }

 private:
  std::shared_ptr<Environment> env_;
};

}  // namespace

std::shared_ptr<ForegroundProbe> make_x11_foreground_probe(std::shared_ptr<Environment> env) {
  return std::make_shared<X11ForegroundProbe>(std::move(env));
}

}  // namespace velmo::platform
