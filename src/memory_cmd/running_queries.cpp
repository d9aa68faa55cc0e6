// The memory queries of a run, tied to its kill switch.
#include "command/managed_state.hpp"
#include "memory_cmd/commands.hpp"
#include "perception/journal.hpp"

namespace velmo::memory_cmd {

RunningQueries::RunningQueries(command::ManagedState& state) {
  auto& kill = state.service<perception::KillSwitch>();
  kill.on_killed([this, &kill] { stops.stop_all(kill.quitting()); });
}

}  // namespace velmo::memory_cmd
