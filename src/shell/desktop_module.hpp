#pragma once
// The desktop shell as a loadable module. The window shell and everything it links (GTK, WebKitGTK,
// the tray's menu library) live in velmo-shell.so beside the program, which loads it only in desktop
// mode: headless and browser mode never map those libraries. This header is all the program knows
// of the module; it names no GTK type.
#include <functional>

#include "command/app_handle.hpp"
#include "command/command_table.hpp"
#include "command/front_end.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"
#include "platform/platform.hpp"

namespace velmo::shell {

// Raised whenever DesktopModule or what its functions take changes; a module built with another
// number is refused before anything in it runs.
inline constexpr int kDesktopModuleVersion = 2;
// The module's name (that of the memory file it is loaded from) and the symbol of its entry point.
inline constexpr const char* kDesktopModuleFile = "velmo-shell.so";
inline constexpr const char* kDesktopModuleEntry = "velmo_desktop_module";

struct DesktopModule {
  // kDesktopModuleVersion of the module's build: read before anything else in here.
  int version;
  // The program version the module was built with; the module uses the program's own code, so
  // one from another build is refused too.
  const char* program_version;
  // The desktop mode's run (shell/shell.hpp: run_desktop).
  int (*run)(int argc, char** argv, const config::AppContext& ctx, const command::CommandTable& table, command::ManagedState& state,
             platform::Platform& platform, command::SetupHook setup, std::function<void(command::AppHandle&)> on_summon,
             command::RunControl* control);
  // The picture decoder's role (argv as the program was given it); answers its exit status.
  int (*decode_pictures)(int argc, char** argv);
};

// The type of the entry point: answers the module's description, which lives as long as the module.
// The first argument that starts the program as a picture decoder (shell/picture_decoder.hpp):
// taken before anything else, it loads the module for its picture loaders and runs
// DesktopModule::decode_pictures alone.
inline constexpr const char* kPictureDecoderRole = "--velmo-picture-decoder";

using DesktopModuleEntry = const DesktopModule* (*)();

}  // namespace velmo::shell

extern "C" const velmo::shell::DesktopModule* velmo_desktop_module();
