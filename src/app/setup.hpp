#pragma once
// The setup hook: the program's own start-up work, run once on the UI thread after the window
// `main` exists (desktop mode) or at start (headless and browser modes, which have no menu and no
// shortcut).
#include <optional>
#include <string>

#include "app/app_handle.hpp"

namespace velmo {

// What the setup hook asks of the window shell.
struct ShellHooks {
  virtual ~ShellHooks() = default;
  // Builds and installs the application menu and its event forwarding; the error text on failure.
  virtual std::optional<std::string> install_menu() = 0;
  // Registers Control+Alt+Space; the error text on failure.
  virtual std::optional<std::string> register_summon_shortcut() = 0;
};

// Shell hooks of the modes without a window: nothing to install.
struct NoShellHooks final : ShellHooks {
  std::optional<std::string> install_menu() override { return std::nullopt; }
  std::optional<std::string> register_summon_shortcut() override { return std::nullopt; }
};

inline constexpr const char* kSetupFailed = "Failed to setup app: {}";
inline constexpr const char* kShortcutFailed = "[orvu] global shortcut Ctrl+Alt+Space register failed: {}";

// Runs the setup steps in order. Answers an error only when the menu cannot be built or installed;
// the caller then writes "Failed to setup app: {}" and aborts.
std::optional<std::string> setup_app(AppHandle& app, ShellHooks& shell);

}  // namespace velmo
