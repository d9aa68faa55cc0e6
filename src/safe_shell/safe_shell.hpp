#pragma once
// One shell script run under a time limit, and opening a path with its default application.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command/command_table.hpp"
#include "core/json.hpp"
#include "perception/kill_switch.hpp"
#include "platform/process.hpp"

namespace velmo::safe_shell {

enum class ShellProgram { Cmd, Sh, Pwsh };

struct RunArgs {
  ShellProgram program = ShellProgram::Sh;
  std::string script;
  std::optional<std::string> cwd;
  std::optional<uint64_t> timeout_ms;
};

inline constexpr uint64_t kDefaultTimeoutMs = 120000;
inline constexpr uint64_t kMaxTimeoutMs = 600000;
// Each output stream is kept up to this many bytes, then cut with the truncation marker.
inline constexpr size_t kOutputCap = 8u << 20;

struct RunOutcome {
  int32_t exit_code = 0;
  std::string stdout_text, stderr_text;
  uint64_t duration_ms = 0;
  bool timed_out = false;
};

RunArgs read_run_args(const core::Json& v);

// One script's run in two halves around it (so no thread need wait while it runs): made, it has
// checked the working folder (throwing its refusal) and says what to run; finish() answers the
// outcome, throwing the spawn / wait failure texts, and the kill switch's stopped text when the
// run's stop ended it.
class SafeRun {
 public:
  SafeRun(const RunArgs& args, std::shared_ptr<platform::RunStop> stop, const perception::KillSwitch* kill);
  const platform::SpawnSpec& spec() const { return spec_; }
  const platform::RunLimits& limits() const { return limits_; }
  RunOutcome finish(const platform::RunResult& r) const;

 private:
  const perception::KillSwitch* kill_;
  std::chrono::steady_clock::time_point started_;
  std::string exe_;
  uint64_t limit_ms_ = 0;
  platform::SpawnSpec spec_;
  platform::RunLimits limits_;
};

// Runs the script; throws CommandError with the spawn / wait / cwd failure texts, and with the
// kill switch's stopped text when `stop` ended it. The script's programs carry the switch's action
// entry.
RunOutcome run_safe_command_blocking(platform::ProcessRunner& runner, const RunArgs& args,
                                     std::shared_ptr<platform::RunStop> stop = nullptr,
                                     const perception::KillSwitch* kill = nullptr);
core::OJson to_json(const RunOutcome& r);

void register_safe_shell_commands(command::CommandTable& t);

}  // namespace velmo::safe_shell
