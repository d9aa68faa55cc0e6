#pragma once
// The overlay window `orvu-overlay` and the summon shortcut.
#include "command/app_handle.hpp"
#include "command/command_table.hpp"

namespace velmo::overlay {

void register_overlay_commands(command::CommandTable& t);
// Shows a hidden overlay (focus + both events) or hides a visible one; never fails.
void toggle_overlay_window(command::AppHandle& app, platform::Platform& p);

}  // namespace velmo::overlay
