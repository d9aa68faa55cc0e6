#pragma once
// Loads the desktop shell module (velmo-shell.so, carried inside the program) for desktop mode.
#include <string>

#include "core/status.hpp"
#include "shell/desktop_module.hpp"

namespace velmo::app {

// The module the program carries, loaded and checked: an error (what the loader said, or the
// version it was built with) when it cannot be used. Loading it maps GTK
// and WebKitGTK; it stays loaded for the rest of the process.
core::Result<const shell::DesktopModule*> load_desktop_module();

// Loads the module at `path` and checks its versions.
core::Result<const shell::DesktopModule*> load_desktop_module(const std::string& path);

}  // namespace velmo::app
