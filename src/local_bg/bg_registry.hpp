#pragma once
// Background shell tasks: a command line that keeps running after the call returns, with its output
// in log files of the private per-user folder; checked through the tails of those logs, cancelled
// with its whole process group, listed with every task of the run.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "command/command_table.hpp"
#include "core/environment.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::platform {
class ChildProcess;
}

namespace velmo::local_bg {

inline constexpr const char* kEmptyCommandText = "empty command";
inline constexpr const char* kCreateStdoutLogText = "create stdout log failed: {}";
inline constexpr const char* kCreateStderrLogText = "create stderr log failed: {}";
inline constexpr const char* kSpawnFailedText = "spawn failed: {}";
inline constexpr const char* kTaskNotFoundText = "task not found: {}";
inline constexpr const char* kBgLogFolder = "velmo-bg";
inline constexpr uint64_t kDefaultTailLines = 200;
// The most of a log's end a check reads and answers; a tail that reaches further back is cut there
// and starts with kTailCutMarker.
inline constexpr size_t kTailReadCap = 8u << 20;
inline constexpr const char* kTailCutMarker = "… [truncated]\n";

struct BgTask {
  std::string task_id;
  uint32_t pid = 0;  // the shell, leader of the task's process group
  std::string command, label, cwd, started_at;
  std::string state;  // "running", "completed" or "cancelled"
  std::optional<int32_t> exit_code;
  std::string stdout_path, stderr_path;
  // The shell: whether it has ended, and the one way to signal its group while it has not.
  std::shared_ptr<platform::ChildProcess> child;
};

struct BgRegistry {
  core::Mutex mu;
  std::map<std::string, BgTask> tasks GUARDED_BY(mu);
};

core::OJson bg_task_json(const BgTask& t);
// Leading/trailing white space, then every trailing "&", then white space again.
std::string trim_bg_command(std::string_view command);
// The log folder (created 0700 when missing) inside the private temporary folder, or why either
// folder cannot be used safely (core::paths::kPrivateFolderRefusedText).
core::Result<std::string> bg_log_folder(const core::Environment& env);
// The same, or an empty string when it cannot be used.
std::string bg_log_dir(const core::Environment& env);
// The last n lines of a log ("\r\n" read as "\n"; invalid UTF-8 replaced); empty when unreadable.
// Lines that reach back more than kTailReadCap bytes from the end are cut at that point, at a
// character boundary, behind a line holding "… [truncated]".
std::string tail_lines(const std::string& path, uint64_t n);

void register_local_bg_commands(command::CommandTable& t);

}  // namespace velmo::local_bg
