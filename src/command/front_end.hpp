#pragma once
// What start-up hands to a front end (the desktop shell, browser mode, headless mode): the setup
// hook to run once its application handle exists, and what the hook may ask of the window shell.
#include <functional>
#include <optional>
#include <string>

#include "command/app_handle.hpp"
#include "core/status.hpp"

namespace velmo {

// What the setup hook asks of the window shell.
struct ShellHooks {
  virtual ~ShellHooks() = default;
  // Builds and installs the application menu and its event forwarding.
  virtual Status install_menu() = 0;
  // Registers Control+Alt+Space.
  virtual Status register_summon_shortcut() = 0;
};

// Shell hooks of the modes without a window: nothing to install.
struct NoShellHooks final : ShellHooks {
  Status install_menu() override { return Status::ok(); }
  Status register_summon_shortcut() override { return Status::ok(); }
};

// The program's start-up work. An error stops the program with "Failed to setup app: {}".
using SetupHook = std::function<Status(AppHandle& app, ShellHooks& shell)>;

inline constexpr const char* kSetupFailed = "Failed to setup app: {}";

}  // namespace velmo
