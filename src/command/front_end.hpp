#pragma once
// What start-up hands to a front end (the desktop shell, browser mode, headless mode): the setup
// hook to run once its application handle exists, and what the hook may ask of the window shell.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/app_handle.hpp"
#include "platform/process.hpp"
#include "core/status.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::command {

// What the setup hook asks of the window shell.
struct ShellHooks {
  virtual ~ShellHooks() = default;
  // Builds and installs the application menu and its event forwarding.
  virtual core::Status install_menu() = 0;
  // Registers Control+Alt+Space.
  virtual core::Status register_summon_shortcut() = 0;
};

// Shell hooks of the modes without a window: nothing to install.
struct NoShellHooks final : ShellHooks {
  core::Status install_menu() override { return core::Status::ok(); }
  core::Status register_summon_shortcut() override { return core::Status::ok(); }
};

// The program's start-up work. An error stops the program with "Failed to setup app: {}".
using SetupHook = std::function<core::Status(AppHandle& app, ShellHooks& shell)>;

inline constexpr const char* kSetupFailed = "Failed to setup app: {}";

// How a run is ended from outside its front end (SIGTERM, SIGINT) and how it asks to start again
// (a restart): start-up owns it, so it outlives the run's state. Every way of ending goes through
// the front end's own quitting: calls in flight end, streams are told to stop, and the stores
// close with the state before the process ends or starts again.
class RunControl {
 public:
  struct Restart {
    std::string program;
    std::vector<std::string> argv;
  };

  // Asks the running front end to quit. Any thread; asked before the front end has said how it
  // quits, it quits as soon as it does.
  void request_stop() EXCLUDES(mu_) {
    std::function<void()> quit;
    {
      core::MutexLock lock(mu_);
      stop_requested_ = true;
      quit = quit_;
    }
    if (quit) quit();
  }
  // The front end's way of quitting (called from any thread); empty: none any more.
  void on_stop(std::function<void()> quit) EXCLUDES(mu_) {
    bool now = false;
    {
      core::MutexLock lock(mu_);
      quit_ = quit;
      now = stop_requested_;
    }
    if (now && quit) quit();
  }
  bool stop_requested() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return stop_requested_;
  }

  // The program to start in this one's place once the run has ended.
  void request_restart(Restart r) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    restart_ = std::move(r);
  }
  std::optional<Restart> restart() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return restart_;
  }
  // When a restart was asked, starts its program in this process's place through `runner` and
  // answers why that failed; nullopt when none was asked.
  std::optional<std::string> start_restart(platform::ProcessRunner& runner) const EXCLUDES(mu_) {
    auto r = restart();
    if (!r) return std::nullopt;
    return runner.replace_this_process(r->program, r->argv);
  }

 private:
  mutable core::Mutex mu_;
  bool stop_requested_ GUARDED_BY(mu_) = false;
  std::function<void()> quit_ GUARDED_BY(mu_);
  std::optional<Restart> restart_ GUARDED_BY(mu_);
};

}  // namespace velmo::command
