#pragma once
// Small helpers for tests that drive the real window shell in-process: a chain of asynchronous
// steps on the window's thread, timers, page polling, page steps that record what they saw,
// pictures of the window, and a command call from a page through the page bridge's own events.
#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "auth/pending_handshake.hpp"
#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"
#include "core/json.hpp"
#include "local_bg/bg_registry.hpp"
#include "proc_registry/proc_registry.hpp"
#include "shell/shell_testing.hpp"
#include "support/wait.hpp"

namespace velmo::testing {

// What a scenario's steps saw, by name, and how the shell's run ended; the tests check it.
struct ScenarioRecord {
  int rc = -1;
  std::map<std::string, core::Json> seen;
};

// What a scenario in the program's window saw, by step name, the pictures it took (name -> file),
// and how the shell's run ended; the tests check it.
struct WindowRecord {
  int rc = -1;
  bool real_ui = false;
  std::map<std::string, core::Json> seen;
  std::map<std::string, std::string> shots;
};

// What a step kept under `name`, or null when it kept nothing.
inline const core::Json& seen_in(const std::map<std::string, core::Json>& seen, const std::string& name) {
  static const core::Json kNull = nullptr;
  auto it = seen.find(name);
  return it == seen.end() ? kNull : it->second;
}

// A page's reply record {ok, value|error}: its value, or "<failed>"; its error, or "<answered>".
inline core::Json reply_value(const core::Json& r) { return r.is_object() && r.value("ok", false) ? r["value"] : core::Json("<failed>"); }
inline core::Json reply_error(const core::Json& r) { return r.is_object() && !r.value("ok", true) ? r["error"] : core::Json("<answered>"); }

// Runs steps one after another; each hands on by calling `next`. Quits the shell at the end.
struct StepChain {
  shell::testing::Control* c = nullptr;
  std::vector<std::function<void(std::function<void()>)>> steps;
  size_t at = 0;
  void next() {
    if (at >= steps.size()) {
      c->quit(0);
      return;
    }
    auto& s = steps[at++];
    s([this] { next(); });
  }
};

inline void after_ms(int ms, std::function<void()> fn) {
  auto holder = std::make_unique<std::function<void()>>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      holder.release(), [](gpointer p) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(p)); });
}

using Step = std::function<void(std::function<void()>)>;

// Where pictures go: $VELMO_TEST_ARTIFACTS, else /tmp.
inline std::string artifacts_dir() {
  const char* dir = std::getenv("VELMO_TEST_ARTIFACTS");
  return dir && *dir ? dir : "/tmp";
}

// The GTK toplevel shown as X window `xid`, or null (in window_steps.cpp, which keeps Xlib's
// macros out of the tests).
GtkWindow* toplevel_of(unsigned long xid);

// Keys as the keyboard sends them, through XTest: `keys` (X keysyms) pressed in order and released
// in reverse, so {Control_L, f} is Ctrl+F. With `focus` set, that X window gets the input focus
// first, as a window manager gives it to the window a person clicks; with 0 the keys go wherever
// the focus is.
void press_keys(unsigned long focus, const std::vector<unsigned long>& keys);

// The X window of `w`'s toplevel, or 0 when it has none.
unsigned long x11_window_of(GtkWidget* w);

// How many pixels of X window `xid`, as the screen shows them now, lie within `tolerance` of
// colour `rgb` (0xRRGGBB) in each channel; -1 when the window cannot be read.
long count_screen_pixels(unsigned long xid, unsigned rgb, int tolerance);

// A step that resizes window `label` to `width` x `height` and gives it a moment to settle.
inline Step resize_window(shell::testing::Control& c, std::string label, int width, int height) {
  return [&c, label, width, height](std::function<void()> next) {
    if (GtkWindow* w = toplevel_of(c.x11_window(label))) gtk_window_resize(w, width, height);
    after_ms(300, next);
  };
}

// The desktop's appearance: GTK's dark preference is what the web view reports as
// prefers-color-scheme. The page gets `settle_ms` to follow.
inline Step appearance(bool dark, int settle_ms = 300) {
  return [dark, settle_ms](std::function<void()> next) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    after_ms(settle_ms, next);
  };
}

// Runs `body` (an async function body) in the page until `done_when` holds for its result, then
// hands the result on (null once `timeout_ms` has passed). A run whose answer has not come after
// `kScriptAnswerMs` (its page was replaced while it ran, say) counts as not done, so the wait still
// ends at its time; an answer that comes later is ignored.
inline constexpr int kScriptAnswerMs = 3000;
inline void poll_page(shell::testing::Control& c, const std::string& label, const std::string& body,
                      std::function<bool(const core::Json&)> done_when, int timeout_ms, std::function<void(core::Json)> then,
                      int interval_ms = 50) {
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  struct State {
    bool finished = false;
    unsigned runs = 0;
  };
  auto state = std::make_shared<State>();
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [&c, label, body, done_when, deadline, then, attempt, interval_ms, state] {
    const unsigned run = ++state->runs;
    // Once per run: by its answer or, failing that, by the watch below.
    auto settle = [=](bool ok, const core::Json& v) {
      if (state->finished || state->runs != run) return;
      if (ok && done_when(v)) {
        state->finished = true;
        then(v);
        return;
      }
      if (g_get_monotonic_time() > deadline) {
        state->finished = true;
        then(core::Json(nullptr));
        return;
      }
      ++state->runs;  // this run is over: neither its answer nor its watch counts any more
      after_ms(interval_ms, [attempt] { (*attempt)(); });
    };
    c.run_js(label, body, [settle](bool ok, std::string text) {
      core::Json v = nullptr;
      if (ok) {
        auto p = core::parse_json(text);
        if (p) v = *p;
      }
      settle(ok, v);
    });
    after_ms(kScriptAnswerMs, [settle] { settle(false, core::Json(nullptr)); });
  };
  (*attempt)();
}

// Steps that drive one window's page: each runs a script (after `prelude`) and keeps its answer in
// `seen` under the step's name; pictures of the window go to `shots`. Progress lines on stderr
// start with `log`.
struct PageSteps {
  using Body = std::function<std::string()>;

  shell::testing::Control* c = nullptr;
  std::string window = "main";
  std::map<std::string, core::Json>* seen = nullptr;
  std::map<std::string, std::string>* shots = nullptr;
  std::string prelude;
  std::string log = "[steps]";
  int timeout_ms = 20000;     // how long wait_for polls unless a step says otherwise
  int shot_delay_ms = 500;    // the moment the page gets to paint before a picture

  // Runs a script once and keeps its result (or {js_error}).
  Step act(std::string name, std::string body) const { return act(std::move(name), fixed(std::move(body))); }
  // The same with the script written when the step runs (it may use what earlier steps saw).
  Step act(std::string name, Body body) const {
    return [s = *this, name, body](std::function<void()> next) {
      std::fprintf(stderr, "%s %s\n", s.log.c_str(), name.c_str());
      auto* seen = s.seen;
      s.c->run_js(s.window, s.prelude + body(), [seen, name, next](bool ok, std::string t) {
        (*seen)[name] = ok ? core::parse_json(t).value_or(core::Json(t)) : core::Json({{"js_error", t}});
        next();
      });
    };
  }

  // Polls a script until it answers something other than null or false; keeps what it answered
  // last (null when the time ran out). `timeout` < 0: the default limit.
  Step wait_for(std::string name, std::string body, int timeout = -1) const {
    return wait_for(std::move(name), fixed(std::move(body)), timeout);
  }
  Step wait_for(std::string name, Body body, int timeout = -1) const {
    return [s = *this, name, body, timeout](std::function<void()> next) {
      std::fprintf(stderr, "%s wait %s\n", s.log.c_str(), name.c_str());
      auto* seen = s.seen;
      const std::string log = s.log;
      poll_page(*s.c, s.window, s.prelude + body(), [](const core::Json& v) { return !v.is_null() && v != core::Json(false); },
                timeout < 0 ? s.timeout_ms : timeout, [seen, log, name, next](core::Json v) {
                  if (v.is_null()) std::fprintf(stderr, "%s %s: timed out\n", log.c_str(), name.c_str());
                  (*seen)[name] = v;
                  next();
                });
    };
  }

  // A picture of the window (`import -window`), after the page has had a moment to paint; kept in
  // `shots` when it was written.
  Step shot(std::string name) const {
    return [s = *this, name](std::function<void()> next) {
      after_ms(s.shot_delay_ms, [s, name, next] {
        std::string out = fmt::format("{}/{}.png", artifacts_dir(), name);
        std::string cmd = fmt::format("import -window {:#x} '{}'", s.c->x11_window(s.window), out);
        if (std::system(cmd.c_str()) == 0) (*s.shots)[name] = out;
        next();
      });
    };
  }

 private:
  static Body fixed(std::string body) {
    return [body = std::move(body)] { return body; };
  }
};

// A script prelude defining `ipc(cmd, args)`: one command through the page bridge's events, as the
// interface's bridge sends it, answered with the shell's reply record {id, ok, value|error}.
inline constexpr const char* kIpcPrelude = R"JS(
const ipc = (cmd, args) => new Promise((resolve) => {
  const id = 1000000000 + Math.floor(Math.random() * 1000000);
  const onReply = (e) => {
    const r = JSON.parse(e.detail);
    if (r.id !== id) return;
    document.removeEventListener('velmo:ipc-reply', onReply);
    resolve(r);
  };
  document.addEventListener('velmo:ipc-reply', onReply);
  document.dispatchEvent(new CustomEvent('velmo:ipc', { detail: JSON.stringify({ id, cmd, args }) }));
});
)JS";

// The body of a page script that calls one command and answers its reply record.
inline std::string ipc_body(const std::string& cmd, const core::Json& args) {
  return std::string(kIpcPrelude) + fmt::format("return await ipc({}, {});", core::dump_json(core::Json(cmd)), core::dump_json(args));
}

// A step that waits (up to a minute) until `label` shows a page of the program's origin, loaded.
inline std::function<void(std::function<void()>)> wait_for_bare_page(shell::testing::Control& c,
                                                                     const std::string& label) {
  return [&c, label](std::function<void()> next) {
    poll_page(c, label, "return location.origin === 'velmo://localhost' && document.readyState === 'complete';",
              [](const core::Json& v) { return v == true; }, 60000, [next](core::Json) { next(); });
  };
}

// A step that runs `script` (an async function body using `ipc`) in `label` and keeps its result
// (or the failure's text) in `into`.
inline std::function<void(std::function<void()>)> ipc_script_step(shell::testing::Control& c, const std::string& label,
                                                                   std::string script, core::Json& into) {
  return [&c, label, script = std::move(script), &into](std::function<void()> next) {
    c.run_js(label, std::string(kIpcPrelude) + script, [&into, next](bool ok, std::string text) {
      auto v = core::parse_json(text);
      into = ok && v ? *v : core::Json(text);
      next();
    });
  };
}

// Runs the real shell as program `name` with `opts`; `steps` fills the chain once the window is
// ready. Answers the shell's exit status.
inline int run_shell_steps(const char* name, const config::AppContext& ctx, const command::CommandTable& table, command::ManagedState& state,
                           shell::testing::Options opts,
                           const std::function<void(StepChain&, shell::testing::Control&)>& steps) {
  StepChain chain;
  opts.on_ready = [&](shell::testing::Control& c) {
    chain.c = &c;
    steps(chain, c);
    chain.next();
  };
  std::string arg0 = name;
  char* argv[] = {arg0.data(), nullptr};
  return shell::testing::run(1, argv, ctx, table, state, platform::real_platform(), std::move(opts));
}

// Waits until a window manager runs on the display ($DISPLAY); false when none came within `limit`.
bool wait_for_window_manager(std::chrono::milliseconds limit);

// Runs the real shell with one bare page (`page` as /index.html) under openbox, so window states
// (maximized, iconified, kept above) and popups are real; `steps` fills the chain once the window
// is ready; `control`, when given, stops it from outside. Answers the shell's exit status.
inline int run_bare_page_under_wm(const char* name, const char* page, const command::CommandTable& table,
                                  const std::function<void(StepChain&, shell::testing::Control&)>& steps,
                                  const command::SetupHook& setup = {}, command::RunControl* control = nullptr) {
  pid_t wm = ::fork();
  if (wm == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_TRUE(wait_for_window_manager(kGenerousWait)) << "openbox did not start";
  config::AppContext ctx = config::build_app_context(*platform::real_platform().env).value();
  command::ManagedState state;
  shell::testing::Options opts;
  // Only the given setup (none by default: the program's own would start its background work).
  opts.run_setup = static_cast<bool>(setup);
  opts.setup = setup;
  opts.control = control;
  opts.page_source = [page](std::string_view path) -> std::optional<shell::testing::ServedFile> {
    if (path == "/index.html") return shell::testing::ServedFile{"text/html", page};
    return std::nullopt;
  };
  const int rc = run_shell_steps(name, ctx, table, state, std::move(opts), steps);
  if (wm > 0) {
    ::kill(wm, SIGTERM);
    int st = 0;
    ::waitpid(wm, &st, 0);
  }
  return rc;
}

// Runs the real shell with the program's own setup, the embedded interface and the program's
// registries; `steps` fills the chain once the window is up. Answers the shell's exit status.
inline int run_app_window(const char* name, const std::function<void(StepChain&, shell::testing::Control&)>& steps) {
  config::AppContext ctx = config::build_app_context(*platform::real_platform().env).value();
  command::CommandTable table;
  app::register_all_commands(table);
  command::ManagedState state;
  state.emplace<proc_registry::ProcRegistry>();
  state.emplace<local_bg::BgRegistry>();
  state.emplace<auth::PendingHandshake>();
  shell::testing::Options opts;
  opts.unique = true;
  opts.setup = app::setup_hook(state, platform::real_platform());
  return run_shell_steps(name, ctx, table, state, std::move(opts), steps);
}

// A suite over one run of a window scenario: `scenario` runs once before the first test (with a
// display), and each test is skipped when the interface is not embedded.
template <class Record, Record& (*record)(), void (*scenario)()>
class WindowScenarioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through tests/run-session.sh)";
    scenario();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    if (!record().real_ui) GTEST_SKIP() << "the interface is not embedded (configure with -DVELMO_BUILD_UI=ON)";
  }
  const core::Json& seen(const std::string& k) { return seen_in(record().seen, k); }
};

// The environment entries through which a test program hands an AT-SPI helper of its own (one of
// its tests, run in a child) the window process's pid, the request and the file to answer in.
struct AtspiHelperEnv {
  const char* pid;
  const char* request;
  const char* out;
};
// Runs this test program's `gtest_filter` in a child with `request`, and hands `done` what it wrote
// to `out` ({"error": ...} when it could not run). The window's process answers the accessibility
// calls on its own thread, which must stay free meanwhile: `done` runs from the main loop.
void run_atspi_helper(const std::string& gtest_filter, const AtspiHelperEnv& names, const core::Json& request,
                      const std::string& out, std::function<void(core::Json)> done);

// Each named picture was written, and is more than an empty image.
inline void expect_pictures(const std::map<std::string, std::string>& shots, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto it = shots.find(name);
    ASSERT_NE(it, shots.end()) << name;
    struct stat st{};
    ASSERT_EQ(stat(it->second.c_str(), &st), 0) << it->second;
    EXPECT_GT(st.st_size, 1000) << it->second;
  }
}

}  // namespace velmo::testing
