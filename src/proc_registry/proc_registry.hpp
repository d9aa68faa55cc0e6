#pragma once
// Processes the interface started for the assistant, keyed by pid, so they can be listed and
// stopped later; the stop refuses every pid the registry does not hold.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command/command_table.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"
#include "platform/system_info.hpp"

namespace velmo::perception {
class KillSwitch;
}  // namespace velmo::perception

namespace velmo::proc_registry {

inline constexpr const char* kUnsupportedSignalText = "unsupported signal: {}";
inline constexpr const char* kNotOwnedReason = "PID not owned by this agent session";
// A pid that names no single process of ours is never signalled (0 is our own process group,
// numbers above the pid range wrap to negative targets).
inline constexpr const char* kReservedPidReason = "PID {} is never signalled";
// The registered process has ended and its pid now names another one.
inline constexpr const char* kPidReusedReason = "PID now belongs to another process";

struct ProcRecord {
  uint32_t pid = 0;
  std::string command;
  std::string started_at;  // UTC, 2024-03-01T12:00:00Z
  std::string status;      // "running" or "exited"
  std::optional<int32_t> exit_code;
  std::vector<uint16_t> port_bindings;
  std::string session_id;
  // When the process started, read at registration; a pid whose start time differs later has been
  // reused by another process.
  std::optional<uint64_t> start_time;
};

struct ProcRegistry {
  core::Mutex mu;
  std::map<uint32_t, ProcRecord> entries GUARDED_BY(mu);
};

// UTC calendar time of whole seconds since the epoch (negative reads as 0).
std::string iso_utc_seconds(int64_t secs);

core::OJson proc_record_json(const ProcRecord& r);

void register_process(ProcRegistry& reg, platform::Platform& p, uint32_t pid, std::string command,
                      std::vector<uint16_t> ports, std::string session_id) EXCLUDES(reg.mu);
void mark_exited(ProcRegistry& reg, uint32_t pid, int32_t exit_code) EXCLUDES(reg.mu);
core::OJson list_processes_json(ProcRegistry& reg, bool include_finished) EXCLUDES(reg.mu);
// Refused while `kill`, the run's kill switch, is on.
core::OJson kill_registered(ProcRegistry& reg, const perception::KillSwitch& kill, platform::Platform& p, uint32_t pid,
                            const std::optional<std::string>& signal) EXCLUDES(reg.mu);

void register_proc_registry_commands(command::CommandTable& t);

}  // namespace velmo::proc_registry
