#pragma once
// The gated OS actions: launching programs, running command lines, changing files, stopping
// processes, reporting services, and revealing a path (not gated). Each writes the journal rows
// its action is known by; every refusal by a gate fails the call with the gate's text.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace velmo::platform {
class Files;
class Opener;
class ServiceManager;
}  // namespace velmo::platform
namespace velmo::store {
class Store;
}  // namespace velmo::store
namespace velmo::perception {
class KillSwitch;  // perception/journal.hpp
}  // namespace velmo::perception

namespace velmo::action_ops {

// ---- launching and command lines ----------------------------------------------------------------

inline constexpr std::array<std::string_view, 7> kDenyPatterns = {
    "format ", "diskpart", "rm -rf /", "rmdir /s /q c:", "shutdown ", "reg delete",
    "netsh advfirewall reset"};
inline constexpr const char* kBannedText = "banned by safety filter: {}";
inline constexpr const char* kPathNotFoundText = "path not found: {}";
inline constexpr const char* kOpenAppRollback = "Kill by pid via Task Manager or Velmo process list";
inline constexpr const char* kTimeoutText = "timeout";
inline constexpr uint64_t kDefaultRunTimeoutMs = 30000;
inline constexpr size_t kRunStdoutLimit = 64000;
inline constexpr size_t kRunStderrLimit = 16000;

struct OpenAppArgs {
  std::string path;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  std::string token;
};
struct RunCommandArgs {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<uint64_t> timeout_ms;
  std::string token;
};

// "{program} {args joined by blanks}"
std::string command_text(std::string_view program, const std::vector<std::string>& args);
// The first deny-list fragment found in the lower-cased command text.
std::optional<std::string_view> deny_match(std::string_view command_text);

// Each gated action is refused while `kill`, the run's kill switch, is on.
core::OJson open_app(store::Store& store, const perception::KillSwitch& kill, platform::ProcessRunner& runner, const OpenAppArgs& a);
// `stop`, when given, ends the program's process group from another thread (the kill switch): the
// call then fails with platform::kStoppedByKillSwitchText, and its journal row says so.
core::OJson run_command(store::Store& store, const perception::KillSwitch& kill, platform::ProcessRunner& runner, const RunCommandArgs& a,
                        std::shared_ptr<platform::RunStop> stop = nullptr);

// run_command in two halves around the program's run, so that no thread waits while it runs
// (platform::ProcessRunner::run_async). Made, it has checked the deny list and the gate and throws
// their refusals (a refused command line is journalled); finish() journals the run and answers.
class RunCommandCall {
 public:
  RunCommandCall(store::Store& store, const perception::KillSwitch& kill, const RunCommandArgs& a,
                 std::shared_ptr<platform::RunStop> stop);
  ~RunCommandCall();
  RunCommandCall(const RunCommandCall&) = delete;
  RunCommandCall& operator=(const RunCommandCall&) = delete;

  const platform::SpawnSpec& spec() const;
  const platform::RunLimits& limits() const;
  core::OJson finish(const platform::RunResult& r);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- files ----------------------------------------------------------------------------------------

inline constexpr const char* kSourceMissingText = "source missing: {}";
inline constexpr const char* kPathMissingText = "path missing: {}";
// A delete whose "..", taken after a link, leads the system elsewhere than the text the gate judged.
inline constexpr const char* kDeleteThroughLinkText = "path leads through a link to another place: {}";
// A write to something that is not a plain file: a device, a pipe, a socket, or a link to one.
inline constexpr const char* kNotRegularFileText = "not a regular file: {}";
inline constexpr const char* kMoveCommand = "{} → {}";
inline constexpr const char* kMoveRollback = "mv \"{}\" \"{}\"";
inline constexpr const char* kNewFileRollback = "rm \"{}\"";
inline constexpr const char* kReplacedRollback = "restore previous content ({} bytes)";
inline constexpr const char* kDeleteRollback =
    "No automatic rollback — file removed. Restore from Recycle Bin or backup.";

struct FileMoveArgs {
  std::string from, to, token;
};
struct FileDeleteArgs {
  std::string path, token;
};
struct FileWriteArgs {
  std::string path, content;
  bool append = false;
  std::string token;
};
// The undo of a write: its path and the key its answer's "undo" handed out.
struct FileUndoArgs {
  std::string path, undo, token;
};

core::OJson file_move(store::Store& store, const perception::KillSwitch& kill, platform::Files& files, const FileMoveArgs& a);
core::OJson file_delete(store::Store& store, const perception::KillSwitch& kill, platform::Files& files, const FileDeleteArgs& a);
// A write (not an append) that succeeded also answers "undo", the key of what its undo needs
// (action_ops/undo.hpp), or null with "undo_note" saying why none is offered.
core::OJson file_write(store::Store& store, const perception::KillSwitch& kill, platform::Files& files, const FileWriteArgs& a);
// Takes back a write while the file is still exactly what the write left: a file the write made is
// removed, a file it replaced gets the exact bytes it held back. Otherwise refused saying why, the
// file left as it is. Gated and journalled (verb "undo") as the write was.
core::OJson file_undo(store::Store& store, const perception::KillSwitch& kill, platform::Files& files, const FileUndoArgs& a);

// ---- processes, services, reveal ------------------------------------------------------------------

inline constexpr std::array<std::string_view, 19> kProtectedProcessNames = {
    "svchost", "explorer", "winlogon", "csrss",       "lsass",   "smss",    "wininit",
    "services", "system",  "dwm",      "conhost",     "sihost",  "fontdrvhost",
    "spoolsv", "launchd",  "kernel_task", "systemd",  "init",    "kthreadd"};
inline constexpr const char* kPidNotFoundText = "pid {} not found";
inline constexpr const char* kBlockedText = "blocked: {} is system-critical";
inline constexpr const char* kKillFailedText = "kill returned false";
inline constexpr const char* kKillRollback = "No rollback — process was terminated. Restart it manually.";

inline constexpr const char* kUnknownVerbText = "unknown verb: {}";
inline constexpr const char* kBadServiceNameText = "invalid service name: {}";
inline constexpr const char* kServiceRollback = "Reverse with: sc {} \"{}\"";
inline constexpr size_t kServiceStdoutLimit = 8000;
inline constexpr size_t kServiceStderrLimit = 4000;
inline constexpr size_t kServiceStderrHeld = 8u << 20;

struct KillProcessArgs {
  uint32_t pid = 0;
  std::string token;
};
struct ServiceControlArgs {
  std::string name, verb, token;
};

// Lower-cased name with every trailing ".exe" removed is one of the protected names.
bool is_protected_process_name(std::string_view lowercased);

core::OJson kill_process(store::Store& store, const perception::KillSwitch& kill, platform::ProcessLister& processes, const KillProcessArgs& a);
core::OJson service_control(store::Store& store, const perception::KillSwitch& kill, platform::ServiceManager& services,
                            const ServiceControlArgs& a);
void reveal_in_folder(store::Store& store, platform::Opener& opener, const std::string& path);

}  // namespace velmo::action_ops
