#pragma once
// Desktop mode: the GTK application with its WebKitGTK windows, the page and asset schemes, the
// command bridge, the application menu, the summon shortcut and deep links.
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "config/app_config.hpp"

namespace velmo {

// Builds the single-instance GTK application (a second start hands its velmo: link to the running
// one and ends), creates the window `main`, runs the setup hook and then the event loop. The
// process ends from within the loop; the exit status is returned only if the loop ends.
int run_desktop(int argc, char** argv, const AppContext& ctx, const CommandTable& table, ManagedState& state);

}  // namespace velmo
