#include "app/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/desktop_loader.hpp"
#include "app/setup.hpp"
#include "app/stop_signals.hpp"
#include "auth/pending_handshake.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/spare_buffers.hpp"
#include "headless/headless.hpp"
#include "local_bg/bg_registry.hpp"
#include "overlay/overlay.hpp"
#include "platform/platform.hpp"
#include "proc_registry/proc_registry.hpp"
#include "serve/serve.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::app {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
// The exit status when the application context cannot be built.
constexpr int kContextFailed = 101;
// The exit status of a command line the program does not take.
constexpr int kBadUsage = 2;
// How long the end of a run waits for the runtime's threads. Its calls in flight are done by then,
// so they are idle; one still waiting on the outside world is let go rather than waited for.
constexpr std::chrono::milliseconds kRuntimeStopLimit{1000};
constexpr const char* kUnknownOption = "velmo-agent: unknown option {}";
constexpr const char* kRestartFailed = "velmo-agent: restart failed: {}";
// The exit status when desktop mode cannot load its window shell.
constexpr int kNoDesktop = 1;
constexpr const char* kNoDesktopShell = "velmo-agent: the desktop window cannot start: {}";
constexpr const char* kUsage =
    "usage: velmo-agent [--headless | --serve [ADDR:PORT]] [velmo://...]\n"
    "  (no option)   the desktop application\n"
    "  --headless    commands as JSON lines on standard input, answers and events on standard output\n"
    "  --serve       the interface over HTTP on a loopback address (default 127.0.0.1:0)\n";

// The configuration is built once, on a thread of its own with an 8 MiB stack, and joined. Null
// (after one line on standard error) when it cannot be built.
std::unique_ptr<config::AppContext> build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  std::unique_ptr<config::AppContext> result;
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* out) -> void* {
        pthread_setname_np(pthread_self(), "velmo-context");
        auto built = config::build_app_context(*platform::real_platform().env);
        if (built)
          *static_cast<std::unique_ptr<config::AppContext>*>(out) = std::make_unique<config::AppContext>(std::move(built).value());
        else
          stderr_line(std::string("failed to create the generated application context: ") + built.error());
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

int run_application(int argc, char** argv, std::FILE* in, std::FILE* out) {
  // A picture decoder the window started: that role alone, with the window shell's picture loaders.
  if (argc >= 2 && std::string_view(argv[1]) == shell::kPictureDecoderRole) {
    auto loaded = load_desktop_module();
    if (!loaded) {
      stderr_line(core::format(kNoDesktopShell, loaded.error()));
      return kNoDesktop;
    }
    return (*loaded)->decode_pictures(argc, argv);
  }
  // The command line is read before anything else happens: a word the program does not take ends
  // it with the usage, before any display or store is touched.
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
      std::fputs(kUsage, out);
      return 0;
    } else if (a == "--version") {
      std::fputs("velmo-agent " VELMO_VERSION "\n", out);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      stderr_line(core::format(kUnknownOption, a));
      std::fputs(kUsage, stderr);
      return kBadUsage;
    }
  }
  // Desktop mode loads its window shell (and with it GTK and WebKitGTK) first, before any store is
  // touched; the other modes never load it.
  const shell::DesktopModule* desktop = nullptr;
  if (mode == Mode::Desktop) {
    auto loaded = load_desktop_module();
    if (!loaded) {
      stderr_line(core::format(kNoDesktopShell, loaded.error()));
      return kNoDesktop;
    }
    desktop = *loaded;
  }

  // Several threads talk to X servers (the window shell, the foreground watcher, key synthesis):
  // Xlib must be made thread-safe before anything opens a display.
  platform::init_x_threads();

  // SIGTERM and SIGINT end every mode the way quitting does; a restart starts the program again
  // once the run has ended and closed its stores.
  RunControl control;
  int status = 0;
  {
    StopSignals signals([&control] { control.request_stop(); });
    // The run's state owns the background threads the setup hook starts; each front end stops
    // them before its application handle goes away, and everything here ends with this block.
    ManagedState state;
    state.emplace<proc_registry::ProcRegistry>();
    state.emplace<local_bg::BgRegistry>();
    state.emplace<auth::PendingHandshake>();
    state.service<SpareBufferReaper>();  // frees idle answer buffers; joined as the run ends
    CommandTable table;
    register_all_commands(table);
    std::unique_ptr<config::AppContext> ctx = build_context_on_big_stack();
    if (!ctx) return kContextFailed;

    platform::Platform& p = platform::real_platform();
    switch (mode) {
      case Mode::Headless:
        status = headless::run_headless(table, state, p, setup_hook(state, p), in, out, &control, ctx.get());
        break;
      case Mode::Serve:
        status = serve::run_browser_mode(serve_addr, *ctx, table, state, p, setup_hook(state, p), &control);
        break;
      case Mode::Desktop:
        status = desktop->run(argc, argv, *ctx, table, state, p, setup_hook(state, p),
                              [&p](AppHandle& a) { overlay::toggle_overlay_window(a, p); }, &control);
        break;
    }
  }
  // The runtime's threads end with the run (and are joined) before the process ends or restarts.
  if (core::Runtime::created()) (void)core::Runtime::get().stop(kRuntimeStopLimit);
  // A restart starts the program again in this process; the runner returns only when it could not.
  if (auto failed = control.start_restart(*platform::real_platform().runner))
    stderr_line(core::format(kRestartFailed, *failed));
  return status;
}

}  // namespace velmo::app
