#pragma once
// One shell script run under a time limit, and opening a path with its default application.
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
// Runs the script; throws CommandError with the spawn / wait / cwd failure texts, and with the
// kill switch's stopped text when `stop` ended it. The script's programs carry the switch's action
// entry.
RunOutcome run_safe_command_blocking(platform::ProcessRunner& runner, const RunArgs& args,
                                     std::shared_ptr<platform::RunStop> stop = nullptr,
                                     const perception::KillSwitch* kill = nullptr);
core::OJson to_json(const RunOutcome& r);

void register_safe_shell_commands(command::CommandTable& t);

}  // namespace velmo::safe_shell
