#pragma once
// The timing and journal row shared by the commands that drive another application's controls.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "action_ops/gate.hpp"
#include "perception/journal.hpp"

namespace velmo::app_driver {

inline uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// The ui_control row of a command the gate `g` let through; exit code 0 when it succeeded. The
// caller adds the verb and what else it knows.
inline perception::ActionRecord ui_journal_row(const char* risk, const action_ops::GateResult& g, bool ok,
                                               uint64_t duration_ms, const std::optional<std::string>& error) {
  perception::ActionRecord row;
  row.category = action_ops::kUiCategory;
  row.risk = risk;
  row.approved = true;
  row.scope_grant = g.scope;
  if (ok) row.exit_code = 0;
  row.duration_ms = static_cast<int64_t>(duration_ms);
  row.error = error;
  return row;
}

}  // namespace velmo::app_driver
