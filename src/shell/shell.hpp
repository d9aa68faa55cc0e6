#pragma once
// Desktop mode: the GTK application with its WebKitGTK windows, the page and asset schemes, the
// command bridge, the application menu, the summon shortcut and deep links.
#include <functional>

#include "command/command_table.hpp"
#include "command/front_end.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"

namespace velmo::shell {

// Builds the single-instance GTK application (a second start hands its velmo: link to the running
// one and ends), creates the window `main`, runs the setup hook and then the event loop. Once the
// loop ends and the calls in flight are finished, answers the exit status.
// `setup` runs once after `main` exists; `on_summon` is the summon shortcut's action. `control`
// stops the loop as quitting does (a signal) and receives a restart the pages ask for.
// Calls run as the Dispatcher says: control commands at once, synchronous ones on a command thread
// in arrival order, those that wait on the outside world beside it; the GTK thread only hands
// them over.
int run_desktop(int argc, char** argv, const config::AppContext& ctx, const command::CommandTable& table, command::ManagedState& state,
                platform::Platform& platform, command::SetupHook setup, std::function<void(command::AppHandle&)> on_summon,
                command::RunControl* control = nullptr);

}  // namespace velmo::shell
