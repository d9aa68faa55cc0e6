#pragma once
// Background shell tasks: a command line that keeps running after the call returns, with its output
// in log files of the private per-user folder; checked through the tails of those logs, cancelled
// with its whole process group, listed with every task of the run.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "command/command_table.hpp"
#include "core/json.hpp"

namespace velmo {

inline constexpr const char* kEmptyCommandText = "empty command";
inline constexpr const char* kCreateStdoutLogText = "create stdout log failed: {}";
inline constexpr const char* kCreateStderrLogText = "create stderr log failed: {}";
inline constexpr const char* kSpawnFailedText = "spawn failed: {}";
inline constexpr const char* kTaskNotFoundText = "task not found: {}";
inline constexpr const char* kBgLogFolder = "velmo-bg";
inline constexpr uint64_t kDefaultTailLines = 200;
// The most of a log's end a check reads; the lines before it are out of any tail worth answering.
inline constexpr size_t kTailReadCap = 8u << 20;

struct BgTask {
  std::string task_id;
  uint32_t pid = 0;  // the shell, leader of the task's process group
  std::string command, label, cwd, started_at;
  std::string state;  // "running", "completed" or "cancelled"
  std::optional<int32_t> exit_code;
  std::string stdout_path, stderr_path;
  // Set by the reaper once the shell has ended and been collected.
  std::shared_ptr<std::atomic<bool>> ended;
};

struct BgRegistry {
  std::mutex mu;
  std::map<std::string, BgTask> tasks;
};

OJson bg_task_json(const BgTask& t);
// Leading/trailing white space, then every trailing "&", then white space again.
std::string trim_bg_command(std::string_view command);
// The log folder (created 0700 when missing); empty when it cannot be made safely.
std::string bg_log_dir();
// The last n lines of a log ("\r\n" read as "\n"; invalid UTF-8 replaced); empty when unreadable.
std::string tail_lines(const std::string& path, uint64_t n);

void register_local_bg_commands(CommandTable& t);

}  // namespace velmo
