// Starting a child: the one place that executes a program for the back end.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <linux/memfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/nul.hpp"
#include "keeper/protocol.hpp"
#include "platform/process_internal.hpp"

using namespace velmo::core;

extern char** environ;

// The keeper program's bytes, which the program file carries (CMakeLists.txt); absent (null) in
// other programs built from these sources, whose keeper is their own file.
extern "C" {
extern const char velmo_keeper_begin[] __attribute__((weak));
extern const char velmo_keeper_end[] __attribute__((weak));
}

namespace velmo::platform {

namespace {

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

// The carried keeper program as a file in memory, made once, opened read-only (a file open for
// writing cannot be executed); -1 when the program carries none or it cannot be made.
int carried_keeper_fd() {
  static const int fd = [] {
    const char* begin = velmo_keeper_begin;
    const char* end = velmo_keeper_end;
    if (!begin || !end || end <= begin) return -1;
    constexpr unsigned kMfdExec = 0x10U;  // kernels that tell executable memory files apart
    int mem = static_cast<int>(::syscall(SYS_memfd_create, "velmo-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec));
    if (mem < 0) mem = static_cast<int>(::syscall(SYS_memfd_create, "velmo-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (mem < 0) return -1;
    UniqueFd writable(mem);
    for (const char* at = begin; at < end;) {
      const ssize_t n = ::write(mem, at, static_cast<size_t>(end - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      at += n;
    }
    ::fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return ::open(("/proc/self/fd/" + std::to_string(mem)).c_str(), O_RDONLY | O_CLOEXEC);
  }();
  return fd;
}

// What a child does between its start and its exec, planned in the parent: the child shares this
// process's memory until it executes (or fails to), so it only makes system calls on what is here.
struct ChildPlan {
  const char* path = nullptr;            // the file to run, when no search is made
  std::vector<std::string> candidates;   // else the paths to try in PATH's order
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int exec_fd = -1;                      // else the file to run, by its descriptor
  int fds[5] = {-1, -1, -1, -1, -1};     // what the child gets as 0..4 (-1: 0 is /dev/null, else kept)
  int first_closed = 3;                  // descriptors from here on are closed
  const char* cwd = nullptr;
  const char* group_procs = nullptr;     // a cgroup's "cgroup.procs" the child moves itself into
  sigset_t mask;                         // the signal mask it runs with
  rlimit nofile{};                       // the descriptor limit the program was started with
  bool set_nofile = false;
  int err = 0;                           // the errno of the step that failed (written by the child)
};

// The child runs on a stack the sanitizers do not know, sharing the program's memory: its code is
// left uninstrumented, as the C library's own spawn is.
#define VELMO_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// Errors after which execvp goes on to the next folder of PATH.
VELMO_CHILD_CODE bool try_next_folder(int err) {
  return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT || err == EACCES;
}

[[noreturn]] VELMO_CHILD_CODE void child_fail(ChildPlan* plan, int err) {
  plan->err = err;
  ::_exit(127);
}

VELMO_CHILD_CODE int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  const auto fail = [plan](int err) VELMO_CHILD_CODE { child_fail(plan, err); };
  // Every signal as a program expects it: default dispositions (the program's own handlers and
  // ignored signals are its own), then the planned mask.
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  // A session of its own: no controlling terminal, so a read from /dev/tty fails at once instead of
  // stopping the child (and everything waiting for it) on SIGTTIN; and its own process group.
  if (::setsid() < 0) fail(errno);
  if (plan->group_procs) {
    const int fd = ::open(plan->group_procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) fail(errno);
    ::close(fd);
  }
  // Each descriptor to place is first moved above the places, so none is overwritten before it is
  // placed (a pipe may have got a low number where the program's own 0-2 were closed).
  int moved[5];
  for (int i = 0; i < 5; ++i) {
    moved[i] = -1;
    if (plan->fds[i] < 0) continue;
    moved[i] = ::fcntl(plan->fds[i], F_DUPFD_CLOEXEC, 5);
    if (moved[i] < 0) fail(errno);
  }
  if (moved[0] < 0) {
    moved[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (moved[0] < 0) fail(errno);
  }
  for (int i = 0; i < 5; ++i)
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) fail(errno);
  if (plan->cwd && ::chdir(plan->cwd) != 0) fail(errno);
  // The file to run by its descriptor stays open until it runs (it closes then: close-on-exec).
  const auto close_from = [](int first, unsigned last) {
    if (static_cast<unsigned>(first) > last) return;
    if (::syscall(SYS_close_range, first, last, 0) != 0)
      for (unsigned fd = static_cast<unsigned>(first); fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  if (plan->exec_fd >= plan->first_closed) {
    close_from(plan->first_closed, static_cast<unsigned>(plan->exec_fd) - 1);
    close_from(plan->exec_fd + 1, ~0u);
  } else {
    close_from(plan->first_closed, ~0u);
  }
  if (plan->set_nofile && ::setrlimit(RLIMIT_NOFILE, &plan->nofile) != 0) fail(errno);
  ::sigprocmask(SIG_SETMASK, &plan->mask, nullptr);
  if (plan->exec_fd >= 0) {
    ::syscall(SYS_execveat, plan->exec_fd, "", plan->argv, plan->envp, AT_EMPTY_PATH);
    fail(errno);
  }
  if (plan->path) {
    ::execve(plan->path, plan->argv, plan->envp);
    fail(errno);
  }
  // As execvp: the first folder that has it; "permission denied" when one had it unrunnable.
  bool denied = false;
  int err = ENOENT;
  for (const auto& candidate : plan->candidates) {
    ::execve(candidate.c_str(), plan->argv, plan->envp);
    err = errno;
    if (!try_next_folder(err)) fail(err);
    denied = denied || err == EACCES;
  }
  fail(denied ? EACCES : err);
  return 127;
}

// The paths execvp would try for `name` (PATH as this program has it).
std::vector<std::string> search_candidates(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // An empty entry is the current folder.
    out.push_back(folder.empty() ? name : std::string(folder) + "/" + name);
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return out;
}

// Runs the plan in a new child that shares this process's memory until it executes (as
// posix_spawn does, without copying the program's page tables); answers 0 and its pid, or an errno.
int run_plan(ChildPlan& plan, pid_t* pid) {
  // The child runs on a stack of its own, big enough for what it calls.
  constexpr size_t kStack = 64 << 10;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // No handler of this program may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const int child = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (child < 0) return clone_err;
  if (plan.err != 0) {
    // It ended without executing anything: collected here, nobody else knows of it.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return plan.err;
  }
  *pid = child;
  return 0;
}

// The descriptor limit this program was started with, before it raised its own: what every child
// gets back.
rlimit start_nofile{};
bool have_start_nofile = false;
__attribute__((constructor(101))) void note_start_limits() {
  have_start_nofile = ::getrlimit(RLIMIT_NOFILE, &start_nofile) == 0;
}

// Starts the program in a session of its own (see detail::start).
int start_child(const SpawnSpec& spec, int stdout_fd, int stderr_fd, pid_t* pid, int report_fd,
                   const char* group_procs, uint64_t keeper_limit_ms) {
  ChildPlan plan;
  plan.fds[1] = stdout_fd;
  plan.fds[2] = stderr_fd;
  if (report_fd >= 0) plan.fds[keeper::kReportFd] = report_fd;
  plan.first_closed = report_fd >= 0 ? keeper::kReportFd + 1 : 3;
  plan.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  plan.group_procs = group_procs;
  plan.nofile = start_nofile;
  plan.set_nofile = have_start_nofile;
  // The keeper starts with the signals it answers held back (it takes them from a signalfd), so a
  // stop sent the moment it starts is not lost nor ends it before it has reported.
  sigemptyset(&plan.mask);
  if (report_fd >= 0)
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE}) sigaddset(&plan.mask, sig);

  std::string program = spec.program;
  // A relative path names a file relative to our own folder, not to the child's cwd.
  if (!spec.search_path && !program.empty() && program[0] != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(program, ec);
    if (!ec) program = abs.string();
  }
  std::vector<std::string> argv_s;
  std::vector<std::string> env_s;
  std::string path;
  if (report_fd >= 0) {
    const int flags = (spec.search_path ? keeper::kSearchPath : 0) | (group_procs ? keeper::kInGroup : 0);
    argv_s = {keeper::kProgramName, keeper::kRoleArg, std::to_string(kStopGraceMs), std::to_string(keeper_limit_ms),
              std::to_string(flags), std::to_string(spec.env.size())};
    for (const auto& [k, v] : spec.env) argv_s.push_back(k + "=" + v);
    // The path to run (as resolved here), then the name the program is given, as without a keeper.
    argv_s.push_back(program);
    argv_s.push_back(spec.program);
    for (const auto& a : spec.args) argv_s.push_back(a);
    {
      MutexLock lock(keeper_program_mu);
      // The carried keeper, unless a test put a keeper of its own.
      if (keeper_program_override.empty()) plan.exec_fd = carried_keeper_fd();
    }
    path = keeper_program();
    if (plan.exec_fd < 0) plan.path = path.c_str();
  } else {
    argv_s.push_back(spec.program);
    for (const auto& a : spec.args) argv_s.push_back(a);
    if (!spec.env.empty()) env_s = build_env(spec.env);
    if (spec.search_path)
      plan.candidates = search_candidates(program);
    else
      plan.path = program.c_str();
  }
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);
  plan.argv = argv.data();
  plan.envp = (report_fd >= 0 || spec.env.empty()) ? environ : envp.data();
  return run_plan(plan, pid);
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

}  // namespace detail

uint64_t starting_descriptor_limit() {
  rlimit now{};
  if (have_start_nofile) return start_nofile.rlim_cur;
  return ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_cur : 0;
}

namespace detail {

void restore_start_limits() {
  if (have_start_nofile) ::setrlimit(RLIMIT_NOFILE, &start_nofile);
}

int start(const SpawnSpec& spec, int stdout_fd, int stderr_fd, pid_t* pid, int report_fd, const char* group_procs,
          uint64_t keeper_limit_ms) {
  return start_child(spec, stdout_fd, stderr_fd, pid, report_fd, group_procs, keeper_limit_ms);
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
