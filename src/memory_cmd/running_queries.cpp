// The memory queries of a run, tied to its kill switch.
#include "command/managed_state.hpp"
#include "memory_cmd/commands.hpp"
#include "perception/journal.hpp"

namespace velmo::memory_cmd {

RunningQueries::RunningQueries(command::ManagedState& state) {
  state.service<perception::KillSwitch>().on_killed([this] { stops.stop_all(); });
}

}  // namespace velmo::memory_cmd
