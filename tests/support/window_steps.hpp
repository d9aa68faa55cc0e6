#pragma once
// Small helpers for tests that drive the real window shell in-process: a chain of asynchronous
// steps on the window's thread, timers, page polling, and a command call from a page through the
// page bridge's own events.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"
#include "core/json.hpp"
#include "shell/shell_testing.hpp"

namespace velmo::testing {

// What a scenario's steps saw, by name, and how the shell's run ended; the tests check it.
struct ScenarioRecord {
  int rc = -1;
  std::map<std::string, Json> seen;
};

// A page's reply record {ok, value|error}: its value, or "<failed>"; its error, or "<answered>".
inline Json reply_value(const Json& r) { return r.is_object() && r.value("ok", false) ? r["value"] : Json("<failed>"); }
inline Json reply_error(const Json& r) { return r.is_object() && !r.value("ok", true) ? r["error"] : Json("<answered>"); }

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

// Runs `body` (an async function body) in the page until `done_when` holds for its result, then
// hands the result on (null once `timeout_ms` has passed).
inline void poll_page(shell::testing::Control& c, const std::string& label, const std::string& body,
                      std::function<bool(const Json&)> done_when, int timeout_ms, std::function<void(Json)> then,
                      int interval_ms = 50) {
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [&c, label, body, done_when, deadline, then, attempt, interval_ms] {
    c.run_js(label, body, [=](bool ok, std::string text) {
      Json v = nullptr;
      if (ok) {
        auto p = parse_json(text);
        if (p) v = *p;
      }
      if (ok && done_when(v)) {
        then(v);
        return;
      }
      if (g_get_monotonic_time() > deadline) {
        then(Json(nullptr));
        return;
      }
      after_ms(interval_ms, [attempt] { (*attempt)(); });
    });
  };
  (*attempt)();
}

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
inline std::string ipc_body(const std::string& cmd, const Json& args) {
  return std::string(kIpcPrelude) + fmt::format("return await ipc({}, {});", dump_json(Json(cmd)), dump_json(args));
}

// A step that waits (up to a minute) until `label` shows a page of the program's origin, loaded.
inline std::function<void(std::function<void()>)> wait_for_bare_page(shell::testing::Control& c,
                                                                     const std::string& label) {
  return [&c, label](std::function<void()> next) {
    poll_page(c, label, "return location.origin === 'velmo://localhost' && document.readyState === 'complete';",
              [](const Json& v) { return v == true; }, 60000, [next](Json) { next(); });
  };
}

// A step that runs `script` (an async function body using `ipc`) in `label` and keeps its result
// (or the failure's text) in `into`.
inline std::function<void(std::function<void()>)> ipc_script_step(shell::testing::Control& c, const std::string& label,
                                                                   std::string script, Json& into) {
  return [&c, label, script = std::move(script), &into](std::function<void()> next) {
    c.run_js(label, std::string(kIpcPrelude) + script, [&into, next](bool ok, std::string text) {
      auto v = parse_json(text);
      into = ok && v ? *v : Json(text);
      next();
    });
  };
}

// Runs the real shell with one bare page (`page` as /index.html) under openbox, so window states
// (maximized, iconified, kept above) and popups are real; `steps` fills the chain once the window
// is ready. Answers the shell's exit status.
inline int run_bare_page_under_wm(const char* name, const char* page, const CommandTable& table,
                                  const std::function<void(StepChain&, shell::testing::Control&)>& steps,
                                  const SetupHook& setup = {}) {
  pid_t wm = ::fork();
  if (wm == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  usleep(300000);
  AppContext ctx = build_app_context();
  ManagedState state;
  shell::testing::Options opts;
  // Only the given setup (none by default: the program's own would start its background work).
  opts.run_setup = static_cast<bool>(setup);
  opts.setup = setup;
  opts.page_source = [page](std::string_view path) -> std::optional<shell::testing::ServedFile> {
    if (path == "/index.html") return shell::testing::ServedFile{"text/html", page};
    return std::nullopt;
  };
  StepChain chain;
  opts.on_ready = [&](shell::testing::Control& c) {
    chain.c = &c;
    steps(chain, c);
    chain.next();
  };
  std::string arg0 = name;
  char* argv[] = {arg0.data(), nullptr};
  const int rc = shell::testing::run(1, argv, ctx, table, state, std::move(opts));
  if (wm > 0) {
    ::kill(wm, SIGTERM);
    int st = 0;
    ::waitpid(wm, &st, 0);
  }
  return rc;
}

}  // namespace velmo::testing
