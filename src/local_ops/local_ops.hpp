#pragma once
// What the assistant may learn about the local machine: capability flags, the system summary with
// runtime and tool detection, free ports, health, disks, services, start-up items and the
// application's own logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_table.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace velmo::local_ops {

// ---- system summary and tools -------------------------------------------------------------------

inline constexpr uint64_t kToolProbeTimeoutMs = 5000;
inline constexpr const char* kOsNameFallback = "linux";

// The file PATH names for a command (an executable regular file), searched the way the shell does
// (an empty entry is the current folder; a leading "~" component is HOME).
std::optional<std::string> find_in_path(const platform::Environment& env, std::string_view name);
// The first line of a command's "--version" output, or nothing.
// The file is found through the bundle's environment and run through its runner.
std::optional<std::string> find_tool_in_path(platform::Platform& p, std::string_view name,
                                             uint64_t timeout_ms = kToolProbeTimeoutMs);
// The first line rule of a version output: stdout unless blank, then stderr.
std::optional<std::string> version_line(std::string_view out, std::string_view err);

core::OJson supports_json();
core::OJson system_info_json(platform::Platform& p, bool full);

// A 32-bit float as JSON: its shortest decimal form, null when not finite.
core::OJson f32_json(float f);

// ---- ports ---------------------------------------------------------------------------------------

inline constexpr const char* kPreferPrivilegedText = "preferred port {} is below 1024 (privileged)";
inline constexpr const char* kRangeInvalidText = "range [{}, {}] invalid (must be 1024..=65535, start<=end)";
inline constexpr const char* kNoFreePortText = "no free port in range [{}, {}]";

struct AllocatePortArgs {
  std::optional<uint16_t> prefer;
  std::optional<std::pair<uint16_t, uint16_t>> range;
};
bool port_is_free(uint16_t port);
core::OJson allocate_port(const AllocatePortArgs& a);

// ---- health and disks ------------------------------------------------------------------------------

inline constexpr uint64_t kHealthSampleMs = 220;
core::OJson health_json(platform::Platform& p);
core::OJson disks_json(platform::SystemInfo& si);

// ---- services, start-up items, logs ----------------------------------------------------------------

inline constexpr const char* kServicesPlatform = "linux";
inline constexpr const char* kServicesTool = "systemctl --user list-units; systemctl list-units";
inline constexpr const char* kRestartTemplate = "systemctl --user restart {name}";
inline constexpr const char* kServicesNote =
    "Restart via systemctl may require appropriate scope (user vs system).";
inline constexpr const char* kSystemctlSpawnText = "systemctl failed to spawn: {}";
inline constexpr const char* kSystemctlExitText = "systemctl exit {}: {}";
inline constexpr const char* kNotInsideLogDirText = "path is not inside a Velmo Agent log directory: {}";
inline constexpr const char* kReadFailedText = "read failed: {}";
inline constexpr const char* kNotRegularFileText = "not a regular file";
inline constexpr uint64_t kDefaultTailBytes = 65536;
inline constexpr uint64_t kMaxTailBytes = 1048576;

// `systemctl list-units --plain --no-legend` lines: UNIT LOAD ACTIVE SUB DESCRIPTION.
std::vector<core::OJson> parse_service_units(std::string_view out);
// One crontab line as a start-up item; nullopt for blank lines and comments.
std::optional<core::OJson> cron_item(std::string_view line);
// "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(std::optional<int> code, std::optional<int> signal);

core::OJson services_json(platform::Platform& p);
core::OJson startup_json(platform::Platform& p);
std::vector<std::string> app_log_roots(const platform::Environment& env);
core::OJson logs_json(const platform::Environment& env);
std::string log_tail(const platform::Environment& env, const std::string& path, std::optional<uint64_t> max_bytes);

void register_local_ops_commands(command::CommandTable& t);

}  // namespace velmo::local_ops
