#pragma once
#include "command/command_table.hpp"
#include "memory/query.hpp"

namespace velmo::command {
class ManagedState;
}  // namespace velmo::command

namespace velmo::memory_cmd {

// The 36 `memory_` commands of the conversation memory store.
void register_memory_commands(command::CommandTable& t);

// The memory queries running in one run (a service of its managed state): turning the kill
// switch on, or quitting, stops them all.
class RunningQueries {
 public:
  explicit RunningQueries(command::ManagedState& state);
  RunningQueries(const RunningQueries&) = delete;
  RunningQueries& operator=(const RunningQueries&) = delete;

  memory::QueryStops stops;
};

}  // namespace velmo::memory_cmd
