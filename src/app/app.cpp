#include "app/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "auth/pending_handshake.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"
#include "core/log.hpp"
#include "headless/headless.hpp"
#include "local_bg/bg_registry.hpp"
#include "overlay/overlay.hpp"
#include "platform/platform.hpp"
#include "proc_registry/proc_registry.hpp"
#include "serve/serve.hpp"
#include "shell/shell.hpp"

namespace velmo {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kUsage =
    "usage: velmo-agent [--headless | --serve [ADDR:PORT]] [velmo://...]\n"
    "  (no option)   the desktop application\n"
    "  --headless    commands as JSON lines on standard input, answers and events on standard output\n"
    "  --serve       the interface over HTTP on a loopback address (default 127.0.0.1:0)\n";

// The configuration is built once, on a thread of its own with an 8 MiB stack, and joined.
AppContext* build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  AppContext* result = nullptr;
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* out) -> void* {
        pthread_setname_np(pthread_self(), "velmo-context");
        auto built = build_app_context();
        if (!built) {
          stderr_line(std::string("failed to create the generated application context: ") + built.error());
          std::_Exit(101);
        }
        *static_cast<AppContext**>(out) = new AppContext(std::move(built).value());
        return nullptr;
      },
      &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    stderr_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    std::abort();
  }
  pthread_join(th, nullptr);
  return result;
}

}  // namespace

int run_application(int argc, char** argv) {
  // Several threads talk to X servers (the window shell, the foreground watcher, key synthesis):
  // Xlib must be made thread-safe before anything opens a display.
  platform::init_x_threads();
  enum class Mode { Desktop, Headless, Serve } mode = Mode::Desktop;
  std::string serve_addr = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--headless") {
      mode = Mode::Headless;
    } else if (a == "--serve") {
      mode = Mode::Serve;
      if (i + 1 < argc && argv[i + 1][0] != '-') serve_addr = argv[++i];
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::puts("velmo-agent " VELMO_VERSION);
      return 0;
    }
  }

  // Managed state and the command table live as long as the process: background threads started at
  // set-up keep using them, and main ends the process without waiting for those threads.
  auto* state = new ManagedState();
  state->emplace<ProcRegistry>();
  state->emplace<BgRegistry>();
  state->emplace<PendingHandshake>();
  auto* table = new CommandTable();
  register_all_commands(*table);
  AppContext* ctx = build_context_on_big_stack();

  switch (mode) {
    case Mode::Headless:
      return run_headless(*table, *state, platform::real_platform(), setup_app);
    case Mode::Serve:
      return run_browser_mode(serve_addr, *ctx, *table, *state, platform::real_platform(), setup_app);
    case Mode::Desktop:
      break;
  }
  return run_desktop(argc, argv, *ctx, *table, *state, platform::real_platform(), setup_app,
                     [](AppHandle& a) { toggle_overlay_window(a, platform::real_platform()); });
}

}  // namespace velmo
