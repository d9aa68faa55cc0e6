// The one place where each subsystem registers its commands.
#include "app/commands.hpp"

#include "app/overlay.hpp"

namespace velmo {

void register_all_commands(CommandTable& t) {
  register_overlay_commands(t);
  // Each subsystem adds one line here.
}

}  // namespace velmo
