#include "app/setup.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "perception/setup.hpp"

namespace velmo {

std::optional<std::string> setup_app(AppHandle& app, ShellHooks& shell) {
  // Menu and menu-event forwarding; the only failure that stops the program.
  if (auto err = shell.install_menu()) return err;

  // The perception store, the background threads, the default ambient tasks and the world model;
  // when the store cannot be opened the rest of the hook, the shortcut included, is skipped.
  if (!perception_setup(app)) return std::nullopt;

  if (auto err = shell.register_summon_shortcut())
    stderr_line(fmt::format(fmt::runtime(kShortcutFailed), *err));
  return std::nullopt;
}

}  // namespace velmo
