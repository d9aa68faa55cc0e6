// Starting a child: the one place that executes a program for the back end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/nul.hpp"
#include "keeper/protocol.hpp"
#include "platform/process_internal.hpp"

using namespace velmo::core;

extern char** environ;

namespace velmo::platform {

namespace {

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&at_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&at_); }
  posix_spawnattr_t* get() { return &at_; }

 private:
  posix_spawnattr_t at_;
};

std::vector<std::string> build_env(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (extra.count(name)) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Where kept runs' keepers start from: this program's own file, whatever it is called or wherever
// it has been copied (/proc/self/exe names the file this process runs, also once it has been
// replaced on disk), unless a test put a keeper of its own (use_keeper_program).
core::Mutex keeper_program_mu;
std::string keeper_program_override GUARDED_BY(keeper_program_mu);

std::string keeper_program() {
  MutexLock lock(keeper_program_mu);
  return keeper_program_override.empty() ? std::string("/proc/self/exe") : keeper_program_override;
}

// Starts the program in a session of its own (see detail::start), without listing it.
int start_unlisted(const SpawnSpec& spec, int stdout_fd, int stderr_fd, pid_t* pid, int report_fd) {
  SpawnActions fa;
  SpawnAttr attr;
  int rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && stdout_fd >= 0) rc = posix_spawn_file_actions_adddup2(fa.get(), stdout_fd, 1);
  if (rc == 0 && stderr_fd >= 0) rc = posix_spawn_file_actions_adddup2(fa.get(), stderr_fd, 2);
  if (rc == 0 && report_fd >= 0) rc = posix_spawn_file_actions_adddup2(fa.get(), report_fd, keeper::kReportFd);
  if (rc == 0 && spec.cwd) rc = posix_spawn_file_actions_addchdir_np(fa.get(), spec.cwd->c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), report_fd >= 0 ? keeper::kReportFd + 1 : 3);
  if (rc != 0) return rc;

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // A session of its own: no controlling terminal, so a read from /dev/tty fails at once instead of
  // stopping the child (and everything waiting for it) on SIGTTIN; and its own process group.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
  posix_spawnattr_setsigdefault(attr.get(), &all);
  // The keeper starts with the signals it answers held back (it takes them from a signalfd), so a
  // stop sent the moment it starts is not lost nor ends it before it has reported.
  sigset_t keeper_held;
  sigemptyset(&keeper_held);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE}) sigaddset(&keeper_held, sig);
  posix_spawnattr_setsigmask(attr.get(), report_fd >= 0 ? &keeper_held : &none);
  posix_spawnattr_setflags(attr.get(), flags);

  std::string program = spec.program;
  // A relative path names a file relative to our own folder, not to the child's cwd.
  if (!spec.search_path && !program.empty() && program[0] != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(program, ec);
    if (!ec) program = abs.string();
  }
  std::vector<std::string> argv_s;
  if (report_fd >= 0) {
    argv_s = {keeper::kProgramName, keeper::kRoleArg, std::to_string(kStopGraceMs), spec.search_path ? "1" : "0",
              std::to_string(spec.env.size())};
    for (const auto& [k, v] : spec.env) argv_s.push_back(k + "=" + v);
    // The path to run (as resolved here), then the name the program is given, as without a keeper.
    argv_s.push_back(program);
    argv_s.push_back(spec.program);
    for (const auto& a : spec.args) argv_s.push_back(a);
    auto argv = c_strings(argv_s);
    return posix_spawn(pid, keeper_program().c_str(), fa.get(), attr.get(), argv.data(), environ);
  }
  argv_s.push_back(spec.program);
  for (const auto& a : spec.args) argv_s.push_back(a);
  auto argv = c_strings(argv_s);
  std::vector<std::string> env_s = spec.env.empty() ? std::vector<std::string>{} : build_env(spec.env);
  auto envp = c_strings(env_s);
  char** env = spec.env.empty() ? environ : envp.data();

  if (spec.search_path)
    return posix_spawnp(pid, program.c_str(), fa.get(), attr.get(), argv.data(), env);
  return posix_spawn(pid, program.c_str(), fa.get(), attr.get(), argv.data(), env);
}

}  // namespace

namespace detail {

std::string keeper_name() {
  {
    MutexLock lock(keeper_program_mu);
    if (!keeper_program_override.empty()) return keeper_program_override;
  }
  std::string self = own_program_path();
  return self.empty() ? std::string(keeper::kProgramName) : self;
}

OwnChildren& own_children() {
  static auto* own = new OwnChildren;
  return *own;
}

int start(const SpawnSpec& spec, int stdout_fd, int stderr_fd, pid_t* pid, int report_fd) {
  auto& own = own_children();
  MutexLock lock(own.mu);
  const int rc = start_unlisted(spec, stdout_fd, stderr_fd, pid, report_fd);
  if (rc == 0) own.pids.insert(*pid);
  return rc;
}

std::optional<std::string> nul_refusal(const SpawnSpec& spec) {
  if (has_nul(spec.program)) return nul_field_text("program");
  if (has_nul(spec.args)) return nul_field_text("argument");
  if (has_nul(spec.cwd)) return nul_field_text("cwd");
  if (has_nul(spec.env)) return nul_field_text("environment entry");
  return std::nullopt;
}

}  // namespace detail

using namespace detail;

Started spawn_detached(const SpawnSpec& spec, ChildReaper& reaper) {
  if (auto refused = nul_refusal(spec)) return Started{std::nullopt, std::move(refused)};
  pid_t pid = -1;
  int rc = start(spec, /*stdout->*/ 2, -1, &pid);
  if (rc != 0) return Started{std::nullopt, errno_text(rc)};
  // Nobody waits for a launched program; it is collected when it ends.
  reaper.watch(std::make_shared<ChildProcess>(pid));
  return Started{static_cast<uint32_t>(pid), std::nullopt};
}

Started spawn_to_files(const SpawnSpec& spec, int stdout_fd, int stderr_fd, ChildReaper& reaper) {
  if (auto refused = nul_refusal(spec)) return Started{std::nullopt, std::move(refused), nullptr};
  pid_t pid = -1;
  int rc = start(spec, stdout_fd, stderr_fd, &pid);
  if (rc != 0) return Started{std::nullopt, errno_text(rc), nullptr};
  auto child = std::make_shared<ChildProcess>(pid);
  reaper.watch(child);
  return Started{static_cast<uint32_t>(pid), std::nullopt, child};
}

void use_keeper_program(std::string program) {
  MutexLock lock(keeper_program_mu);
  keeper_program_override = std::move(program);
}

}  // namespace velmo::platform
