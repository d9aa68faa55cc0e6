#pragma once
// The setup hook: the program's own start-up work, run once on the UI thread after the window
// `main` exists (desktop mode) or at start (headless and browser modes, which have no menu and no
// shortcut).
#include <optional>
#include <string>

#include "command/front_end.hpp"

namespace velmo::command {
class ManagedState;
}  // namespace velmo::command
namespace velmo::platform {
struct Platform;
}  // namespace velmo::platform

namespace velmo::app {

inline constexpr const char* kPerceptionInitFailed = "[orvu] perception init failed: {}";
inline constexpr const char* kWorldInitFailed = "[orvu] world-model init failed: {}";
// Milliseconds before the world model's first pass (15 s when unset or not a whole number from 0 to
// one day). Read once at start-up; end-to-end tests shorten it so they need not wait.
inline constexpr const char* kFirstPassDelayEnv = "VELMO_WORLD_FIRSTPASS_DELAY_MS";
inline constexpr const char* kShortcutFailed = "[orvu] global shortcut Ctrl+Alt+Space register failed: {}";

// Runs the setup steps in order, starting the background threads in the state's threads (the front
// end stops them before `app` goes away). Answers an error only when the menu cannot be built or
// installed; the caller then writes "Failed to setup app: {}" and aborts.
// `p` is the platform the front end was given.
core::Status setup_app(command::AppHandle& app, command::ShellHooks& shell, command::ManagedState& state,
                       platform::Platform& p);
// The setup hook of a run whose background threads `state` owns, on the front end's platform `p`.
command::SetupHook setup_hook(command::ManagedState& state, platform::Platform& p);

}  // namespace velmo::app
