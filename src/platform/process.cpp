#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "core/format.hpp"
#include "keeper/protocol.hpp"
#include "core/nul.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/thread.hpp"

using namespace velmo::core;

extern char** environ;

namespace velmo::platform {

namespace {

using Steady = std::chrono::steady_clock;

// Bytes held beyond a text limit: enough for lossy decoding to show the text is longer than the
// limit without a cut-off sequence at the end changing anything before it.
constexpr size_t kSlack = 4;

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

// The keeper as the answers name it: the program's file.
std::string keeper_name() {
  {
    MutexLock lock(keeper_program_mu);
    if (!keeper_program_override.empty()) return keeper_program_override;
  }
  std::string self = own_program_path();
  return self.empty() ? std::string(keeper::kProgramName) : self;
}

// Starts the program in a session of its own; answers 0 and the pid, or an errno value.
// stdout_fd / stderr_fd: descriptors the child gets as 1 and 2 (-1 keeps this process's own).
// report_fd >= 0: the keeper is started instead, with the program as its command and report_fd as
// its report channel (see keeper/protocol.hpp); spec.env then reaches the program alone.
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

// The children this program started itself and has not collected yet. This program is a child
// subreaper once it runs kept commands (what a lost keeper held comes to it), so its children also
// include processes it adopted; the run loop tells those apart by this list. Starting a child and
// listing it happen under one lock, which a look at the children takes too.
struct OwnChildren {
  core::Mutex mu;
  std::unordered_set<long> pids GUARDED_BY(mu);
};
OwnChildren& own_children() {
  static auto* own = new OwnChildren;
  return *own;
}

int start(const SpawnSpec& spec, int stdout_fd, int stderr_fd, pid_t* pid, int report_fd = -1) {
  auto& own = own_children();
  MutexLock lock(own.mu);
  const int rc = start_unlisted(spec, stdout_fd, stderr_fd, pid, report_fd);
  if (rc == 0) own.pids.insert(*pid);
  return rc;
}

// A text holding a NUL would reach exec cut short at it: the program run would not be the one
// every earlier check looked at.
std::optional<std::string> nul_refusal(const SpawnSpec& spec) {
  if (has_nul(spec.program)) return nul_field_text("program");
  if (has_nul(spec.args)) return nul_field_text("argument");
  if (has_nul(spec.cwd)) return nul_field_text("cwd");
  if (has_nul(spec.env)) return nul_field_text("environment entry");
  return std::nullopt;
}

int64_t ms_until(Steady::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Steady::now()).count();
  return d < 0 ? 0 : d;
}

Steady::time_point saturating_deadline(Steady::time_point from, uint64_t ms) {
  using namespace std::chrono;
  const auto room = duration_cast<milliseconds>(Steady::time_point::max() - from).count();
  if (ms >= static_cast<uint64_t>(room)) return Steady::time_point::max();
  return from + milliseconds(ms);
}

struct Stream {
  UniqueFd fd;
  std::string* buf = nullptr;
  bool* clipped = nullptr;
  size_t keep = 0;
};

// Reads what is available. Answers false with errno set on a read error.
bool drain_once(Stream& s) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(s.fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      size_t room = s.keep > s.buf->size() ? s.keep - s.buf->size() : 0;
      size_t take = std::min(room, static_cast<size_t>(n));
      s.buf->append(chunk, take);
      if (take < static_cast<size_t>(n)) *s.clipped = true;
      continue;
    }
    if (n == 0) {
      s.fd.reset();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Waits up to `ms` for output on the open streams (or for a wake descriptor to become readable)
// and reads it. Answers false (errno set) when a read failed.
bool pump(Stream* streams, size_t n, int64_t ms, int wake_fd = -1, int wake_fd2 = -1) {
  pollfd pfds[4];
  Stream* map[4] = {};
  nfds_t k = 0;
  for (size_t i = 0; i < n && i < 2; ++i) {
    if (streams[i].fd.get() < 0) continue;
    pfds[k] = pollfd{streams[i].fd.get(), POLLIN, 0};
    map[k] = &streams[i];
    ++k;
  }
  if (wake_fd >= 0) pfds[k++] = pollfd{wake_fd, POLLIN, 0};
  if (wake_fd2 >= 0) pfds[k++] = pollfd{wake_fd2, POLLIN, 0};
  int timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
  int r = ::poll(k ? pfds : nullptr, k, timeout);
  if (r < 0) return errno == EINTR;
  for (nfds_t i = 0; i < k; ++i) {
    if (map[i] && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!drain_once(*map[i])) return false;
    }
  }
  return true;
}

// Signals the process group of the pidfd's process (kernels from 6.9 on).
constexpr unsigned kPidfdSignalProcessGroup = 1u << 2;

int send_through_pidfd(int pidfd, int sig, unsigned flags) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags) == 0 ? 0 : errno;
}

// Whether a process other than a zombie is in process group `pgid` (from /proc/<pid>/stat).
bool group_has_live_members(pid_t pgid) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), &::closedir);
  if (!d) return true;  // cannot tell: assume the worst
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses; the last ")" ends it.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == static_cast<long>(pgid) && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

RunStop::RunStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunStop::RunStop(std::stop_token token) : RunStop() {
  on_token_.emplace(std::move(token), [this] { stop(); });
}

RunStop::~RunStop() {
  // Unregisters first: a trip running the callback now is waited for before the descriptor goes.
  on_token_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void RunStop::stop() {
  stopped_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    const uint64_t one = 1;
    // A full counter is already readable: nothing is lost when the write fails.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
}

ChildProcess::ChildProcess(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ChildProcess::~ChildProcess() {
  if (const int fd = pidfd_.exchange(-1); fd >= 0) ::close(fd);
}

bool ChildProcess::ended_locked() {
  if (collected_) return true;
  siginfo_t si{};
  // Looks without collecting: the pid stays this child's until collect().
  if (::waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return si.si_pid != 0;
}

bool ChildProcess::ended() {
  MutexLock lk(mu_);
  return ended_locked();
}

int ChildProcess::signal(int sig, bool group) {
  MutexLock lk(mu_);
  // An ended child is never signalled: after collect() its pid may be another process's, and one
  // that has ended has nothing left to stop.
  if (ended_locked()) return ESRCH;
  // Here the child is uncollected, so neither its pid nor its group id can have been reused.
  const int pidfd = pidfd_.load(std::memory_order_acquire);
  if (pidfd < 0) return ::kill(group ? -pid_ : pid_, sig) == 0 ? 0 : errno;
  if (!group) return send_through_pidfd(pidfd, sig, 0);
  int err = send_through_pidfd(pidfd, sig, kPidfdSignalProcessGroup);
  if (err != EINVAL) return err;
  // A kernel without group signals through a pidfd.
  return ::kill(-pid_, sig) == 0 ? 0 : errno;
}

namespace {

struct StatIds {
  char state = 0;
  long pgrp = 0;
  long session = 0;
};

// The state, process group and session of a process, from /proc/<pid>/stat.
std::optional<StatIds> read_stat_ids(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(f)), {});
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  StatIds ids;
  long ppid = 0;
  std::istringstream rest(line.substr(close + 2));
  if (!(rest >> ids.state >> ppid >> ids.pgrp >> ids.session)) return std::nullopt;
  return ids;
}

// Live processes (not zombies) of process group `pgid` and session `sid`, the leader `pgid` left out.
std::vector<long> group_members(long pgid, long sid) {
  std::vector<long> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid == pgid) continue;
    auto ids = read_stat_ids(pid);
    if (ids && ids->state != 'Z' && ids->pgrp == pgid && ids->session == sid) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace

int ChildProcess::signal_group_left(int sig) {
  MutexLock lk(mu_);
  if (!ended_locked()) return ESRCH;
  // The child started a session of its own: its members carry its pid as group and session id.
  const long id = pid_;
  if (!collected_) {
    // Not collected: the pid is still the child's (a zombie), so the group id cannot be reused.
    if (group_members(id, id).empty()) return ESRCH;
    return ::kill(-pid_, sig) == 0 ? 0 : errno;
  }
  // Collected: the number is free for reuse once the group has no members. A live process with it
  // means that happened.
  if (read_stat_ids(id)) return ESRCH;
  int sent = 0;
  for (long member : group_members(id, id)) {
    // Each member through a pidfd, checked again once held: the process it names can no longer
    // change under it.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, member, 0)));
    if (!fd) continue;
    auto ids = read_stat_ids(member);
    if (!ids || ids->state == 'Z' || ids->pgrp != id || ids->session != id) continue;
    if (send_through_pidfd(fd.get(), sig, 0) == 0) ++sent;
  }
  return sent > 0 ? 0 : ESRCH;
}

int ChildProcess::signal_group_until_collected(int sig) {
  MutexLock lk(mu_);
  if (collected_) return ESRCH;
  return ::kill(-pid_, sig) == 0 ? 0 : errno;
}

ChildProcess::Collected ChildProcess::collect(bool block) {
  if (block) {
    // Waits for the end without collecting it, outside the lock, so signal() answers meanwhile.
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_PID, pid_, &si, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      MutexLock lk(mu_);
      if (collected_) return Collected{true, 0, 0};
      return Collected{false, 0, errno};
    }
  }
  MutexLock lk(mu_);
  if (collected_) return Collected{true, 0, 0};
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (w == pid_) {
      collected_ = true;
      {
        auto& own = own_children();
        MutexLock own_lock(own.mu);
        own.pids.erase(pid_);
      }
      // Nothing is sent through it any more (signal() stops at an ended child).
      if (const int fd = pidfd_.exchange(-1); fd >= 0) ::close(fd);
      return Collected{true, status, 0};
    }
    if (w == 0) return Collected{};
    if (errno == EINTR) continue;
    return Collected{false, 0, errno};
  }
}

std::string own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

constexpr const char* kUnknownErrno = "error {}";

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r answers a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : core::format(kUnknownErrno, err);
}

ChildReaper::ChildReaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() {
  std::thread t;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (t.joinable()) t.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ChildReaper::watch(std::shared_ptr<ChildProcess> child) {
  {
    MutexLock lock(mu_);
    // Going away: the system collects it once this process has ended.
    if (stopping_ || wake_fd_ < 0) return;
    fresh_.push_back(std::move(child));
    ++watched_;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] {
          set_thread_name("child-reaper");
          run();
        });
      } catch (const std::system_error&) {
        // No thread to be had now: the next child handed over tries again, and collects this one too.
      }
    }
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

size_t ChildReaper::watched() const {
  MutexLock lock(mu_);
  return watched_;
}

void ChildReaper::run() {
  // A child without a pidfd (a kernel without pidfd_open) is looked at this often instead.
  constexpr int kPollWithoutPidfdMs = 200;
  std::vector<std::shared_ptr<ChildProcess>> children;
  std::vector<pollfd> fds;
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      for (auto& c : fresh_) children.push_back(std::move(c));
      fresh_.clear();
    }
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    bool without_pidfd = false;
    for (const auto& c : children) {
      fds.push_back(pollfd{c->pidfd(), POLLIN, 0});
      without_pidfd = without_pidfd || c->pidfd() < 0;
    }
    const int ready = ::poll(fds.data(), fds.size(), without_pidfd ? kPollWithoutPidfdMs : -1);
    if (ready < 0 && errno != EINTR) return;
    uint64_t drained = 0;
    (void)!::read(wake_fd_, &drained, sizeof drained);
    size_t gone = 0;
    for (size_t i = 0; i < children.size();) {
      const bool look = fds[i + 1].fd < 0 || (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
      // A child that cannot be waited for (collected by somebody else) is let go too.
      const ChildProcess::Collected c = look ? children[i]->collect(/*block=*/false) : ChildProcess::Collected{};
      if (c.done || c.error != 0) {
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        ++gone;
      } else {
        ++i;
      }
    }
    if (gone) {
      MutexLock lock(mu_);
      watched_ -= gone;
    }
  }
}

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

namespace {

// Ends a stopped run's process group whose leader is `child`, not yet collected: SIGTERM, then
// SIGKILL once the grace is over while anything of the group is left; then collects the leader.
// Output arriving meanwhile is still read, so a member writing on its way out is not blocked on a
// full pipe. Answers the leader's wait status, or nullopt (errno set) when it could not be collected.
std::optional<int> end_stopped_group(ChildProcess& child, Stream* streams) {
  child.signal_group_until_collected(SIGTERM);
  const auto grace_until = saturating_deadline(Steady::now(), kStopGraceMs);
  const pid_t pgid = static_cast<pid_t>(child.pid());
  for (;;) {
    const bool leader_ended = child.ended();
    if (leader_ended && !group_has_live_members(pgid)) break;
    const int64_t left = ms_until(grace_until);
    if (left == 0) break;
    // Once the leader has ended its pidfd stays readable: then only the clock wakes the wait.
    if (!pump(streams, 2, std::min<int64_t>(left, 20), leader_ended ? -1 : child.pidfd())) break;
  }
  // The leader is not collected yet, so the group id is still this group's.
  child.signal_group_until_collected(SIGKILL);
  auto c = child.collect(/*block=*/true);
  if (!c.done) {
    errno = c.error;
    return std::nullopt;
  }
  return c.status;
}

// Ends what is left of a stopped run's group after its leader was collected. The group id cannot
// be taken by another process while the group has members, so it is signalled only while it has.
void end_group_after_leader(pid_t pgid) {
  if (!group_has_live_members(pgid)) return;
  ::kill(-pgid, SIGTERM);
  const auto grace_until = saturating_deadline(Steady::now(), kStopGraceMs);
  while (group_has_live_members(pgid)) {
    if (ms_until(grace_until) == 0) {
      ::kill(-pgid, SIGKILL);
      return;
    }
    ::poll(nullptr, 0, 20);
  }
}

}  // namespace

namespace {

// A program that exited by itself ran to its end, whenever a stop came: it answers its own end, and
// only one that a signal ended counts as stopped (a stop's signals end a program that way). Answers
// whether the run was marked stopped and is no longer.
bool answers_its_own_end(RunResult& res, const std::optional<int>& status) {
  if (!res.stopped || res.pid == 0 || !status || !WIFEXITED(*status)) return false;
  res.stopped = false;
  return true;
}

void set_status(RunResult& res, const std::optional<int>& status) {
  if (status && WIFEXITED(*status)) res.exit_code = WEXITSTATUS(*status);
  if (status && WIFSIGNALED(*status)) {
    res.signal = WTERMSIG(*status);
    res.core_dumped = WCOREDUMP(*status);
  }
}

// A program started in the keeper's role is that keeper and nothing else: the role is taken before
// main() and before anything else of the program starts.
__attribute__((constructor(101))) void take_keeper_role(int argc, char** argv, char**) {
  if (argc >= 2 && argv && argv[1] && std::strcmp(argv[1], keeper::kRoleArg) == 0)
    ::_exit(keeper::keeper_main(argc - 1, argv + 1));
}

// How long a stopped run waits for its keeper to have ended what it holds, beyond the grace the
// keeper gives it; past that the run loop ends the keeper and what it held itself.
constexpr uint64_t kKeeperMarginMs = 1000;
// A forced end looks again this often for what is left (processes forked meanwhile), for this long.
constexpr int64_t kForceRoundMs = 10;
constexpr uint64_t kForceForMs = 2000;
// The most processes one run holds pidfds for; beyond that the ended ones are let go first.
constexpr size_t kMaxHeld = 1024;

constexpr const char* kKeeperFailedText = "the keeper of the command's processes ({}) could not run it: {}";
constexpr const char* kKeeperSilentText =
    "the keeper of the command's processes ({}) did not report the command's start within {} ms and was ended";
constexpr const char* kKeeperLostText = "the keeper of the command's processes ({}) {}: the command's result is unknown";
constexpr const char* kKeeperGoneWhy = "ended without reporting the command's end";
constexpr const char* kKeeperLateWhy = "did not report the command's end within {} ms and was ended";
constexpr const char* kKeeperFalseWhy = "reported an end the command had not reached and was ended";

bool fd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

struct ProcStat {
  char state = 0;
  long ppid = 0, session = 0;
  unsigned long long start = 0;  // clock ticks since boot
};
// Fields of /proc/<pid>/stat.
std::optional<ProcStat> proc_stat(long pid) {
  char buf[1024];
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  ProcStat st;
  long pgrp = 0;
  if (!close || std::sscanf(close + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                            &st.state, &st.ppid, &pgrp, &st.session, &st.start) != 5)
    return std::nullopt;
  return st;
}

// The children of every thread of a process.
std::vector<long> children_of(long pid) {
  std::vector<long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(tasks.c_str()), &::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/children");
    long child = 0;
    while (f >> child) out.push_back(child);
  }
  return out;
}

struct HeldProc {
  long pid = 0;
  UniqueFd fd;  // its pidfd
  bool alive() const { return fd && !fd_readable(fd.get()); }
};

struct KeptRun;
// What an epoll event names: a run and which of its descriptors.
struct Watch {
  KeptRun* run = nullptr;
  enum Kind { Report, Keeper, Command, Out, Err, Stop } kind = Report;
};

// One kept run as the run loop serves it: from the keeper's start until the keeper has ended,
// which may be long after the run has answered (what the command left is still held).
struct KeptRun {
  enum class Phase { Starting, Running, Draining, Ending, Answered };

  std::string tag;
  RunLimits limits;
  RunDone done;
  RunResult res;
  std::shared_ptr<ChildProcess> keeper;
  UniqueFd report;
  bool stop_watched = false;  // the stop's own descriptor is in the loop's set
  bool stop_by_tick = false;  // another run's is (the stop is shared): looked at on a tick
  HeldProc command;  // pid 0 until the keeper reported the start
  std::vector<HeldProc> held;
  Stream streams[2];
  Watch watches[6];

  Phase phase = Phase::Starting;
  std::optional<int> start_error;  // the exec's errno, as reported
  std::optional<int> status;       // the command's wait status, as reported and checked
  bool report_closed = false;
  bool keeper_gone = false;
  bool command_ended = false;
  bool killed_by_limit = false;
  bool forcing = false;
  unsigned long long keeper_start = 0;  // the keeper's start, in clock ticks since boot
  Steady::time_point started_at, start_deadline, time_limit;
  Steady::time_point report_deadline = Steady::time_point::max();
  Steady::time_point drain_until = Steady::time_point::max();
  Steady::time_point end_deadline = Steady::time_point::max();
  Steady::time_point asked_at = Steady::time_point::max();  // first asked to end
  Steady::time_point next_round = Steady::time_point::max();
  Steady::time_point force_until = Steady::time_point::max();

  bool stop_asked() const { return limits.stop && limits.stop->stopped(); }
  bool answered() const { return phase == Phase::Answered; }
};

// Reads what a stream has (non-blocking), up to what the run keeps; closes it at its end.
void read_stream(Stream& s) {
  if (!s.fd) return;
  if (!drain_once(s)) s.fd.reset();  // a failed read ends the stream; what came is kept
}

// The loop that serves every kept run on one thread (epoll): the command's output, its time
// limit, its stop and its keeper's reports. Never destroyed: runs may be handed over and stopped
// from any thread until the process ends.
class KeptLoop {
 public:
  static KeptLoop& get() {
    static auto* loop = new KeptLoop;
    return *loop;
  }

  // Takes over a run whose keeper has been started; hands it back when the loop has no thread.
  std::unique_ptr<KeptRun> hand_over(std::unique_ptr<KeptRun> run) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] {
            set_thread_name("velmo-kept-runs");
            serve();
          });
        } catch (const std::system_error&) {
          return run;
        }
      }
      live_.emplace_back(run->tag, run->keeper);
      incoming_.push_back(std::move(run));
    }
    wake();
    return nullptr;
  }

  // Ends the runs of `tag` whose keeper still runs once their grace is over (see ::end_held); the
  // answer is ready once all of them are gone.
  std::future<void> end_held(const std::string& tag) EXCLUDES(mu_) {
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    {
      MutexLock lock(mu_);
      if (!thread_.joinable()) {
        done->set_value();
        return ready;
      }
      forcing_.push_back({tag, std::move(done)});
    }
    wake();
    return ready;
  }

  size_t stop_held(const std::string& tag) EXCLUDES(mu_) {
    size_t signalled = 0;
    {
      MutexLock lock(mu_);
      for (const auto& [t, keeper] : live_)
        if (t == tag && keeper->signal(SIGTERM, /*group=*/false) == 0) ++signalled;
      ending_.push_back(tag);
    }
    wake();
    return signalled;
  }

 private:
  KeptLoop() : ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  }

  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void watch(KeptRun& r, Watch::Kind kind, int fd) {
    if (fd < 0) return;
    Watch& w = r.watches[kind];
    w.run = &r;
    w.kind = kind;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &w;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void unwatch(int fd) {
    if (fd >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  }

  void adopt(std::unique_ptr<KeptRun> run) {
    KeptRun& r = *run;
    if (auto st = proc_stat(r.keeper->pid())) r.keeper_start = st->start;
    runs_.push_back(std::move(run));
    watch(r, Watch::Report, r.report.get());
    watch(r, Watch::Keeper, r.keeper->pidfd());
    watch(r, Watch::Out, r.streams[0].fd.get());
    watch(r, Watch::Err, r.streams[1].fd.get());
    if (r.limits.stop && r.limits.stop->wake_fd() >= 0) {
      // The stop's own descriptor (no copy: a run takes no more descriptors than it must). A stop
      // shared by several runs is in the set once; the others look at it on a tick.
      Watch& w = r.watches[Watch::Stop];
      w.run = &r;
      w.kind = Watch::Stop;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &w;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, r.limits.stop->wake_fd(), &ev) == 0)
        r.stop_watched = true;
      else
        r.stop_by_tick = true;
    }
  }

  void unwatch_stop(KeptRun& r) {
    if (r.stop_watched) unwatch(r.limits.stop->wake_fd());
    r.stop_watched = false;
    r.stop_by_tick = false;
  }

  void serve() {
    std::vector<epoll_event> events(256);
    for (;;) {
      std::vector<std::unique_ptr<KeptRun>> fresh;
      std::vector<std::string> ending;
      std::vector<EndHeld> forcing;
      {
        MutexLock lock(mu_);
        fresh.swap(incoming_);
        ending.swap(ending_);
        forcing.swap(forcing_);
      }
      for (auto& f : forcing) {
        // Each keeper gets the grace from when it was first asked to end, and no margin.
        const auto now = Steady::now();
        for (auto& r : runs_) {
          if (r->tag != f.tag || r->keeper_gone) continue;
          ask_keeper_to_end(*r, SIGTERM, r->asked_at != Steady::time_point::max(), now);
          r->end_deadline = std::min(r->end_deadline, saturating_deadline(r->asked_at, kStopGraceMs));
        }
        waiting_.push_back(std::move(f));
      }
      for (auto& run : fresh) adopt(std::move(run));
      if (!fresh.empty() && next_stray_look_ == Steady::time_point::max()) look_at_strays();
      const auto now = Steady::now();
      for (const auto& tag : ending)
        for (auto& r : runs_)
          if (r->tag == tag) ask_keeper_to_end(*r, SIGTERM, /*sent=*/true, now);

      // Each run steps until its phase settles: one step may make the next one's facts true.
      for (auto& r : runs_) {
        KeptRun::Phase before;
        do {
          before = r->phase;
          step(*r, Steady::now());
        } while (r->phase != before);
      }
      reap_runs();

      // Each end_held() is answered once no run of its tag has a keeper left.
      std::erase_if(waiting_, [this](EndHeld& w) {
        for (const auto& r : runs_)
          if (r->tag == w.tag && !r->keeper_gone) return false;
        w.done->set_value();
        return true;
      });
      if (Steady::now() >= next_stray_look_) look_at_strays();
      auto next = next_stray_look_;
      for (const auto& r : runs_) next = std::min(next, next_deadline(*r));
      int timeout = -1;
      if (next != Steady::time_point::max()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Steady::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
      }
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        auto* w = static_cast<Watch*>(events[i].data.ptr);
        if (!w) {
          uint64_t drained = 0;
          (void)!::read(wake_, &drained, sizeof drained);
          continue;
        }
        on_event(*w->run, w->kind);
      }
    }
  }

  static Steady::time_point next_deadline(const KeptRun& r) {
    auto t = std::min({r.end_deadline, r.next_round, r.report_deadline});
    if (r.stop_by_tick && !r.answered()) t = std::min(t, Steady::now() + std::chrono::milliseconds(r.limits.poll_ms));
    switch (r.phase) {
      case KeptRun::Phase::Starting:
        t = std::min(t, r.start_deadline);
        break;
      case KeptRun::Phase::Running:
        if (!r.killed_by_limit) t = std::min(t, r.time_limit);
        break;
      case KeptRun::Phase::Draining:
        t = std::min(t, r.drain_until);
        break;
      default:
        break;
    }
    return t;
  }

  void on_event(KeptRun& r, Watch::Kind kind) {
    switch (kind) {
      case Watch::Report:
        read_reports(r);
        break;
      case Watch::Keeper:
        unwatch(r.keeper->pidfd());
        on_keeper_gone(r);
        break;
      case Watch::Command:
        unwatch(r.command.fd.get());
        r.command_ended = true;
        break;
      case Watch::Out:
      case Watch::Err: {
        Stream& s = r.streams[kind == Watch::Out ? 0 : 1];
        const int fd = s.fd.get();
        read_stream(s);
        if (!s.fd) unwatch(fd);
        break;
      }
      case Watch::Stop:
        unwatch_stop(r);
        break;
    }
  }

  // Reads the keeper's reports that have come; a closed channel (or a message that is not a
  // report) means nothing more will come from it.
  void read_reports(KeptRun& r) {
    while (r.report) {
      keeper::Report rep{};
      iovec iov{&rep, sizeof rep};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(r.report.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      UniqueFd passed;
      if (n >= 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
          const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (!passed && i == 0)
              passed.reset(fd);
            else
              ::close(fd);
          }
        }
      }
      if (n != static_cast<ssize_t>(sizeof rep) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        unwatch(r.report.get());
        r.report.reset();
        r.report_closed = true;
        return;
      }
      on_report(r, rep, std::move(passed));
    }
  }

  void on_report(KeptRun& r, const keeper::Report& rep, UniqueFd passed) {
    switch (rep.kind) {
      case keeper::kStarted:
        if (r.command.pid == 0 && rep.value > 0) {
          r.command.pid = rep.value;
          r.command.fd = std::move(passed);
          if (!r.command.fd) r.command.fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, rep.value, 0)));
          watch(r, Watch::Command, r.command.fd.get());
        }
        break;
      case keeper::kStartFailed:
        if (r.command.pid == 0) r.start_error = rep.value;
        break;
      case keeper::kEnded:
        if (r.status) break;
        // Said only of a command that has ended: its own pidfd says so.
        if (r.command.fd && !fd_readable(r.command.fd.get())) {
          lose(r, kKeeperFalseWhy, Steady::now());
          break;
        }
        r.status = rep.value;
        break;
      case keeper::kHeld:
        if (!passed || rep.value <= 0) break;
        if (r.held.size() >= kMaxHeld) std::erase_if(r.held, [](const HeldProc& h) { return !h.alive(); });
        if (r.held.size() < kMaxHeld) r.held.push_back(HeldProc{rep.value, std::move(passed)});
        break;
      default:
        break;
    }
  }

  void on_keeper_gone(KeptRun& r) {
    // What it said before it went comes first.
    read_reports(r);
    r.keeper_gone = true;
    const auto c = r.keeper->collect(/*block=*/false);
    // A keeper exits by itself only once nothing it held is left; one that was killed leaves the
    // rest to us.
    bool left = !c.done || !WIFEXITED(c.status) || r.command.alive();
    for (const auto& h : r.held) left = left || h.alive();
    if (left) force_end(r, Steady::now());
  }

  void ask_keeper_to_end(KeptRun& r, int sig, bool sent, Steady::time_point now) {
    if (r.keeper_gone) return;
    if (!sent) r.keeper->signal(sig, /*group=*/false);
    r.asked_at = std::min(r.asked_at, now);
    // A keeper the command stopped takes the signal once it goes on; the deadline below holds
    // whatever it does then.
    r.keeper->signal(SIGCONT, /*group=*/false);
    const uint64_t wait = (sig == SIGTERM ? kStopGraceMs : 0) + kKeeperMarginMs;
    r.end_deadline = std::min(r.end_deadline, saturating_deadline(now, wait));
  }

  // Ends the keeper and everything it held, without its help: SIGKILL to every process beneath it
  // and to every process it handed over, and their subtrees, in rounds until nothing is left.
  void force_end(KeptRun& r, Steady::time_point now) {
    if (!r.forcing) {
      r.forcing = true;
      r.force_until = saturating_deadline(now, kForceForMs);
    }
    const bool any = kill_round(r);
    // Without its keeper, what the run left may still be on its way to this program (a process
    // whose parent ends meanwhile): looked for throughout the window.
    r.next_round = (any || r.keeper_gone) && now < r.force_until ? now + std::chrono::milliseconds(kForceRoundMs)
                                                                 : Steady::time_point::max();
    r.end_deadline = Steady::time_point::max();
  }

  bool kill_round(KeptRun& r, bool and_keeper = true) {
    look_at_strays();
    bool any = false;
    std::vector<long> todo;
    std::unordered_set<long> tree;
    const auto root = [&](const HeldProc& h) {
      if (!h.alive()) return;
      if (send_through_pidfd(h.fd.get(), SIGKILL, 0) == 0) any = true;
      if (tree.insert(h.pid).second) todo.push_back(h.pid);
    };
    root(r.command);
    for (const auto& h : r.held) root(h);
    const long keeper_pid = r.keeper_gone ? 0 : static_cast<long>(r.keeper->pid());
    if (keeper_pid) {
      tree.insert(keeper_pid);
      todo.push_back(keeper_pid);
    }
    std::vector<long> found;
    while (!todo.empty()) {
      const long pid = todo.back();
      todo.pop_back();
      for (long child : children_of(pid))
        if (tree.insert(child).second) {
          todo.push_back(child);
          found.push_back(child);
        }
    }
    for (long pid : found) {
      UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!fd) continue;
      // Held now: still beneath what the run held, and not yet ended.
      const auto st = proc_stat(pid);
      if (!st || st->state == 'Z' || st->state == 'X' || !tree.count(st->ppid)) continue;
      if (send_through_pidfd(fd.get(), SIGKILL, 0) == 0) any = true;
    }
    if (keeper_pid && and_keeper) {
      // Last, so nothing beneath it was handed on to somebody else before it was signalled. Its
      // group goes too while its number is still its own.
      r.keeper->signal_group_until_collected(SIGKILL);
      if (r.keeper->signal(SIGKILL, /*group=*/false) == 0) any = true;
    }
    return any;
  }

  // Children of this program it did not start: processes it adopted as a child subreaper when
  // whatever held them ended. Those that come while a run whose keeper was lost is being ended, and
  // that came from it (they are in its keeper's session, or left for a session of their own since the
  // keeper started), are that run's; those that have ended are collected once seen ended twice (a
  // library's own child is collected by the library first).
  void look_at_strays() {
    std::vector<long> ended;
    std::unordered_set<long> now;
    {
      auto& own = own_children();
      MutexLock lock(own.mu);
      for (long child : children_of(::getpid()))
        if (!own.pids.count(child)) now.insert(child);
      for (long pid : now) {
        const auto st = proc_stat(pid);
        if (st && st->state == 'Z') ended.push_back(pid);
      }
      strays_ = now;
    }
    // Every stray, not only those new since the last look: one adopted a moment before its run
    // was found lost (a look between the keeper's end and the loop's noticing it) is still that
    // run's.
    for (long pid : now) {
      const auto st = proc_stat(pid);
      if (!st || st->state == 'Z') continue;
      for (auto& r : runs_) {
        if (!r->forcing || !r->keeper_gone) continue;
        if (std::any_of(r->held.begin(), r->held.end(), [&](const HeldProc& h) { return h.pid == pid; })) break;
        const bool from_keeper = st->session == static_cast<long>(r->keeper->pid());
        const bool left_for_own_session = st->session == pid && st->start >= r->keeper_start;
        if (!from_keeper && !left_for_own_session) continue;
        UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (fd) r->held.push_back(HeldProc{pid, std::move(fd)});
        break;
      }
    }
    std::unordered_set<long> still;
    for (long pid : ended) {
      if (!ended_strays_.count(pid)) {
        still.insert(pid);
        continue;
      }
      siginfo_t si{};
      ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
    }
    ended_strays_ = std::move(still);
    next_stray_look_ = Steady::now() + kStrayLookEvery;
  }

  void lose(KeptRun& r, const std::string& why, Steady::time_point now) {
    force_end(r, now);
    if (r.answered()) return;
    r.res.failure = RunResult::Failure::Unknown;
    r.res.error = core::format(kKeeperLostText, keeper_name(), why);
    answer(r);
  }

  void answer(KeptRun& r) {
    if (r.answered()) return;
    r.phase = KeptRun::Phase::Answered;
    for (auto& s : r.streams) {
      unwatch(s.fd.get());
      s.fd.reset();
    }
    unwatch_stop(r);
    RunDone done = std::move(r.done);
    RunResult res = std::move(r.res);
    done(std::move(res));
  }

  void step(KeptRun& r, Steady::time_point now) {
    using P = KeptRun::Phase;
    if (!r.keeper_gone && now >= r.end_deadline) force_end(r, now);
    if (r.forcing && now >= r.next_round) force_end(r, now);
    switch (r.phase) {
      case P::Starting:
        if (r.command.pid) {
          r.res.pid = static_cast<uint32_t>(r.command.pid);
          r.phase = P::Running;
          // The time limit is the command's: it counts from its start, not from the keeper's,
          // which has a bound of its own (a loaded machine may take long to load the keeper).
          r.time_limit = saturating_deadline(now, r.limits.timeout_ms);
          break;
        }
        if (r.start_error) {
          r.res.failure = RunResult::Failure::Start;
          r.res.error = errno_text(*r.start_error);
          answer(r);
        } else if (r.stop_asked()) {
          // Nothing reported started yet: the keeper and whatever it has begun end at once.
          r.res.stopped = true;
          force_end(r, now);
          r.phase = P::Ending;
        } else if (r.keeper_gone || r.report_closed) {
          lose(r, kKeeperGoneWhy, now);
        } else if (now >= r.start_deadline) {
          force_end(r, now);
          r.res.failure = RunResult::Failure::Unknown;
          r.res.error = core::format(kKeeperSilentText, keeper_name(), r.limits.keeper_start_ms);
          answer(r);
        }
        return;
      case P::Running:
        if (r.status) {
          r.phase = P::Draining;
          r.drain_until = saturating_deadline(now, r.limits.drain_ms);
          r.report_deadline = Steady::time_point::max();
          break;
        }
        if (r.stop_asked() && !r.killed_by_limit) {
          r.res.stopped = true;
          ask_keeper_to_end(r, SIGTERM, false, now);
          r.phase = P::Ending;
        } else if (!r.killed_by_limit && now >= r.time_limit) {
          // The command at once, by its own pidfd, and the keeper's whole subtree.
          r.killed_by_limit = true;
          r.res.timed_out = true;
          // Everything beneath the keeper at once, by the loop itself; the keeper ends the rest
          // (and reports the command's end), or is ended itself after its margin.
          kill_round(r, /*and_keeper=*/false);
          ask_keeper_to_end(r, SIGUSR1, false, now);
        } else if (r.command_ended || (r.killed_by_limit && (r.keeper_gone || r.report_closed))) {
          if (r.report_deadline == Steady::time_point::max())
            r.report_deadline = saturating_deadline(now, r.limits.keeper_report_ms);
          if (r.killed_by_limit && (now >= r.report_deadline || r.keeper_gone || r.report_closed)) {
            // Killed by the limit: the answer says so, without a status nobody reported.
            r.phase = P::Draining;
            r.drain_until = saturating_deadline(now, r.limits.drain_ms);
            r.report_deadline = Steady::time_point::max();
            break;
          }
          if (r.keeper_gone || r.report_closed) {
            lose(r, kKeeperGoneWhy, now);
          } else if (now >= r.report_deadline) {
            lose(r, core::format(kKeeperLateWhy, r.limits.keeper_report_ms), now);
          }
        } else if (r.keeper_gone || r.report_closed) {
          lose(r, kKeeperGoneWhy, now);
        }
        if (r.phase != P::Draining) return;
        break;
      default:
        break;
    }
    if (r.phase == P::Draining) {
      if (r.stop_asked()) {
        // The command has ended, but what it left behind is still the run's. A command that exited
        // by itself ran to its end and answers it; one a signal ended counts as stopped.
        r.res.stopped = !(r.status && WIFEXITED(*r.status));
        ask_keeper_to_end(r, SIGTERM, false, now);
        r.phase = P::Ending;
      } else if ((!r.streams[0].fd && !r.streams[1].fd) || now >= r.drain_until) {
        set_status(r.res, r.status);
        answer(r);
        return;
      } else {
        return;
      }
    }
    if (r.phase == P::Ending) {
      // Stopped: answered once the keeper has ended what it held, or once the loop has.
      if (r.keeper_gone || r.forcing) {
        set_status(r.res, r.status);
        answer(r);
      }
    }
  }

  // Lets go of the runs whose keeper has ended and which have nothing left to end.
  void reap_runs() {
    std::vector<const ChildProcess*> gone;
    for (auto it = runs_.begin(); it != runs_.end();) {
      KeptRun& r = **it;
      const bool rounds_left = r.next_round != Steady::time_point::max();
      if (r.answered() && r.keeper_gone && !rounds_left) {
        unwatch(r.report.get());
        unwatch(r.command.fd.get());
        gone.push_back(r.keeper.get());
        // The keeper is collected (its pidfd goes with it); the run's descriptors close here.
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
    if (gone.empty()) return;
    MutexLock lock(mu_);
    std::erase_if(live_, [](const auto& run) { return run.second.use_count() == 1; });
  }

  int ep_;
  int wake_;
  std::list<std::unique_ptr<KeptRun>> runs_;  // the loop's thread only
  // Adopted children seen at the last look, and those of them seen ended (the loop's thread only).
  static constexpr std::chrono::milliseconds kStrayLookEvery{1000};
  std::unordered_set<long> strays_, ended_strays_;
  Steady::time_point next_stray_look_ = Steady::time_point::max();
  core::Mutex mu_;
  std::vector<std::unique_ptr<KeptRun>> incoming_ GUARDED_BY(mu_);
  std::vector<std::string> ending_ GUARDED_BY(mu_);
  struct EndHeld {
    std::string tag;
    std::shared_ptr<std::promise<void>> done;
  };
  std::vector<EndHeld> forcing_ GUARDED_BY(mu_);
  std::vector<EndHeld> waiting_;  // the loop's thread only
  // The keepers still running, by tag, for stop_held().
  std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> live_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

// Once kept commands run: the program becomes a child subreaper, and, since a kept run takes a
// handful of descriptors while it runs (its output, its keeper's channel and pidfd, its command's
// pidfd), it takes as many descriptors as the system grants it, so that hundreds of commands can
// run at once under a desktop's default soft limit.
void prepare_for_kept_runs_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // What a lost keeper held comes to this program rather than to the system's first process, so
    // the run loop can still end it (see KeptLoop::look_at_strays).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

void start_kept_run(const SpawnSpec& spec, const RunLimits& limits, RunDone done) {
  prepare_for_kept_runs_once();
  RunResult res;
  const auto answer_now = [&done](RunResult r) { done(std::move(r)); };
  if (auto refused = nul_refusal(spec)) {
    res.failure = RunResult::Failure::Start;
    res.error = std::move(*refused);
    return answer_now(std::move(res));
  }
  if (limits.stop && limits.stop->stopped()) {
    res.stopped = true;
    return answer_now(std::move(res));
  }
  const auto failed_to_start = [&](std::string error) {
    res.failure = RunResult::Failure::Start;
    res.error = std::move(error);
    answer_now(std::move(res));
  };
  int out_p[2], err_p[2], report_p[2];
  if (::pipe2(out_p, O_CLOEXEC | O_NONBLOCK) != 0) return failed_to_start(errno_text(errno));
  UniqueFd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC | O_NONBLOCK) != 0) return failed_to_start(errno_text(errno));
  UniqueFd err_r(err_p[0]), err_w(err_p[1]);
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report_p) != 0) return failed_to_start(errno_text(errno));
  UniqueFd report_r(report_p[0]), report_w(report_p[1]);
  // The command's output pipes block for the command as they would without us.
  ::fcntl(out_w.get(), F_SETFL, ::fcntl(out_w.get(), F_GETFL) & ~O_NONBLOCK);
  ::fcntl(err_w.get(), F_SETFL, ::fcntl(err_w.get(), F_GETFL) & ~O_NONBLOCK);

  auto run = std::make_unique<KeptRun>();
  run->tag = spec.hold_tag;
  run->limits = limits;
  pid_t pid = -1;
  run->started_at = Steady::now();
  const int rc = start(spec, out_w.get(), err_w.get(), &pid, report_w.get());
  out_w.reset();
  err_w.reset();
  report_w.reset();
  if (rc != 0) return failed_to_start(core::format(kKeeperFailedText, keeper_name(), errno_text(rc)));
  run->keeper = std::make_shared<ChildProcess>(pid);
  run->res.pid = static_cast<uint32_t>(pid);
  run->report = std::move(report_r);
  run->streams[0].fd = std::move(out_r);
  run->streams[0].buf = &run->res.out;
  run->streams[0].clipped = &run->res.out_clipped;
  run->streams[0].keep = limits.stdout_limit + kSlack;
  run->streams[1].fd = std::move(err_r);
  run->streams[1].buf = &run->res.err;
  run->streams[1].clipped = &run->res.err_clipped;
  run->streams[1].keep = limits.stderr_limit + kSlack;
  run->start_deadline = saturating_deadline(run->started_at, limits.keeper_start_ms);
  run->time_limit = saturating_deadline(run->started_at, limits.timeout_ms);
  run->done = std::move(done);
  if (auto refused = KeptLoop::get().hand_over(std::move(run))) {
    // No thread to serve it: the keeper goes with what it started, before it has started it.
    refused->keeper->signal(SIGKILL, /*group=*/true);
    refused->keeper->collect(/*block=*/true);
    RunResult r;
    r.failure = RunResult::Failure::Start;
    r.error = core::kNoThreadForJob;
    refused->done(std::move(r));
  }
}

}  // namespace

size_t stop_held(const std::string& tag) { return KeptLoop::get().stop_held(tag); }

void end_held(const std::string& tag, uint64_t wait_ms) {
  KeptLoop::get().end_held(tag).wait_for(std::chrono::milliseconds(wait_ms));
}

void use_keeper_program(std::string program) {
  MutexLock lock(keeper_program_mu);
  keeper_program_override = std::move(program);
}


RunResult run_captured(const SpawnSpec& spec, const RunLimits& limits) {
  if (!spec.hold_tag.empty()) {
    // Served by the run loop; this thread only waits for the answer.
    std::promise<RunResult> answer;
    auto got = answer.get_future();
    run_captured_async(spec, limits, [&answer](RunResult r) { answer.set_value(std::move(r)); });
    return got.get();
  }
  RunResult res;
  if (auto refused = nul_refusal(spec)) {
    res.failure = RunResult::Failure::Start;
    res.error = std::move(*refused);
    return res;
  }
  RunStop* const stop = limits.stop.get();
  const int stop_fd = stop ? stop->wake_fd() : -1;
  const auto stop_asked = [stop] { return stop && stop->stopped(); };
  if (stop_asked()) {
    res.stopped = true;
    return res;
  }
  const auto failed_to_start = [&res](std::string error) {
    res.failure = RunResult::Failure::Start;
    res.error = std::move(error);
    return res;
  };
  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) return failed_to_start(errno_text(errno));
  UniqueFd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) return failed_to_start(errno_text(errno));
  UniqueFd err_r(err_p[0]), err_w(err_p[1]);

  pid_t pid = -1;
  const auto started_at = Steady::now();
  int rc = start(spec, out_w.get(), err_w.get(), &pid);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return failed_to_start(errno_text(rc));
  // Its pidfd is readable once the child has ended: the end is noticed at once instead of at the
  // next poll.
  auto child = std::make_shared<ChildProcess>(pid);
  res.pid = static_cast<uint32_t>(pid);
  ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, ::fcntl(err_r.get(), F_GETFL) | O_NONBLOCK);

  Stream streams[2];
  streams[0].fd = std::move(out_r);
  streams[0].buf = &res.out;
  streams[0].clipped = &res.out_clipped;
  streams[0].keep = limits.stdout_limit + kSlack;
  streams[1].fd = std::move(err_r);
  streams[1].buf = &res.err;
  streams[1].clipped = &res.err_clipped;
  streams[1].keep = limits.stderr_limit + kSlack;

  const auto deadline = saturating_deadline(started_at, limits.timeout_ms);
  std::optional<int> status;
  for (;;) {
    auto c = child->collect(/*block=*/false);
    if (c.done) {
      status = c.status;
      break;
    }
    if (c.error) {
      res.failure = RunResult::Failure::Status;
      res.error = errno_text(c.error);
      return res;
    }
    if (stop_asked()) {
      res.stopped = true;
      break;
    }
    if (Steady::now() >= deadline) {
      // The whole group: a shell's children must not outlive the limit.
      child->signal(SIGKILL, /*group=*/true);
      res.timed_out = true;
      break;
    }
    int64_t wait_ms = std::min<int64_t>(limits.poll_ms, ms_until(deadline));
    if (!pump(streams, 2, wait_ms, child->pidfd(), stop_fd)) {
      int e = errno;
      child->signal(SIGKILL, /*group=*/true);
      child->collect(/*block=*/true);
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(e);
      return res;
    }
  }
  if (res.stopped) {
    status = end_stopped_group(*child, streams);
    if (!status) {
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(errno);
      return res;
    }
  }
  if (!status && !res.stopped) {
    auto c = child->collect(/*block=*/true);
    if (!c.done) {
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(c.error);
      return res;
    }
    status = c.status;
  }

  // A stop asked while the program was ending (the stop's own signals may have ended it first)
  // still stops the run: what it left is ended, and the answer says it was stopped.
  if (!res.stopped && stop_asked()) {
    res.stopped = true;
    end_group_after_leader(pid);
  }

  // Output still buffered in the pipes, and whatever descendants holding them write, for a while;
  // a stopped run waits for none of it.
  const auto drain_until = saturating_deadline(Steady::now(), limits.drain_ms);
  while (!res.stopped && (streams[0].fd.get() >= 0 || streams[1].fd.get() >= 0)) {
    int64_t left = ms_until(drain_until);
    if (!pump(streams, 2, left, stop_fd)) {
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(errno);
      return res;
    }
    if (stop_asked()) {
      // The program has ended, but what it left behind is still the run's.
      res.stopped = true;
      end_group_after_leader(pid);
      break;
    }
    if (left == 0) break;
  }

  // A program that exited by itself ran to its end, whenever the stop came: it answers its own end.
  if (answers_its_own_end(res, status)) {
    // What it wrote before it ended, still in the pipes, is its answer's.
    if (!pump(streams, 2, 0)) {
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(errno);
      return res;
    }
  }
  set_status(res, status);
  return res;
}

void run_captured_async(const SpawnSpec& spec, const RunLimits& limits, RunDone done) {
  if (!spec.hold_tag.empty()) {
    start_kept_run(spec, limits, std::move(done));
    return;
  }
  auto shared = std::make_shared<RunDone>(std::move(done));
  const core::Status queued = core::Runtime::get().submit_blocking(
      [spec, limits, shared] { (*shared)(run_captured(spec, limits)); });
  if (!queued) {
    RunResult r;
    r.failure = RunResult::Failure::Start;
    r.error = queued.error();
    (*shared)(std::move(r));
  }
}

namespace {

// Whether the environment a process started with holds `entry` ("NAME=value"). Unreadable (gone,
// another user's): false.
bool environ_holds(long pid, const std::string& entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string env;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
    if (env.size() > (4u << 20)) break;
  }
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

// The processes (pidfds) whose environment holds `entry`, this one left out. Each pidfd is opened
// before the environment is read and is still not readable after it: the process read is the one held.
std::vector<UniqueFd> processes_with_entry(const std::string& entry) {
  std::vector<UniqueFd> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), &::closedir);
  if (!d) return out;
  const long self = ::getpid();
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid == self) continue;
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) continue;
    if (!environ_holds(pid, entry)) continue;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) continue;  // ended meanwhile: its number may be somebody else's
    out.push_back(std::move(fd));
  }
  return out;
}

}  // namespace

size_t end_processes_with_env(const std::string& name, const std::string& value, uint64_t grace_ms) {
  const std::string entry = name + "=" + value;
  std::vector<UniqueFd> found = processes_with_entry(entry);
  if (found.empty()) return 0;
  size_t signalled = 0;
  for (const auto& fd : found)
    if (send_through_pidfd(fd.get(), SIGTERM, 0) == 0) ++signalled;
  const auto until = saturating_deadline(Steady::now(), grace_ms);
  for (;;) {
    std::vector<pollfd> live;
    for (const auto& fd : found) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) live.push_back(p);
    }
    const int64_t left = ms_until(until);
    if (live.empty() || left == 0) break;
    // Wakes when any of them ends; then looks again at the rest.
    ::poll(live.data(), live.size(), static_cast<int>(std::min<int64_t>(left, 1 << 30)));
  }
  for (const auto& fd : found) send_through_pidfd(fd.get(), SIGKILL, 0);
  // Those started while the first ones were ending.
  for (const auto& fd : processes_with_entry(entry))
    if (send_through_pidfd(fd.get(), SIGKILL, 0) == 0) ++signalled;
  return signalled;
}

namespace {

class SystemProcessRunner final : public ProcessRunner {
 public:
  RunResult run(const SpawnSpec& spec, const RunLimits& limits) override { return run_captured(spec, limits); }
  void run_async(const SpawnSpec& spec, const RunLimits& limits, RunDone done) override {
    run_captured_async(spec, limits, std::move(done));
  }
  Started start(const SpawnSpec& spec) override { return spawn_detached(spec, reaper_); }
  Started start_to_files(const SpawnSpec& spec, int stdout_fd, int stderr_fd) override {
    return spawn_to_files(spec, stdout_fd, stderr_fd, reaper_);
  }
  std::string replace_this_process(const std::string& program, const std::vector<std::string>& argv) override {
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program.c_str(), av.data());
    return errno_text(errno);
  }

 private:
  // Collects the programs started without waiting; joined when the runner goes.
  ChildReaper reaper_;
};

}  // namespace

std::shared_ptr<ProcessRunner> system_process_runner() { return std::make_shared<SystemProcessRunner>(); }

std::string captured_text(const std::string& raw, bool clipped, size_t limit, const std::string& marker) {
  std::string decoded = text::lossy_utf8(raw);
  if (decoded.size() <= limit && !clipped) return decoded;
  std::string out(text::cut_utf8(decoded, limit));
  out += marker;
  return out;
}

namespace {

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a small /proc file whole; nullopt when it cannot be opened (process gone, no access).
std::optional<std::string> read_proc_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    out.append(buf, static_cast<size_t>(f.gcount()));
    if (out.size() > (136u << 10)) break;  // past the longest first argument the kernel takes
  }
  return out;
}

// The name from what could be read of a process: the target of /proc/<pid>/exe, the bytes of
// /proc/<pid>/cmdline and of /proc/<pid>/comm (each nullopt when unreadable).
std::optional<std::string> name_from_proc(const std::optional<std::string>& exe_link,
                                          const std::optional<std::string>& cmdline,
                                          const std::optional<std::string>& comm) {
  // The executable's own file: its name is not cut, and the process cannot rename it.
  if (exe_link) {
    std::string_view t(*exe_link);
    constexpr std::string_view kDeleted = " (deleted)";
    if (t.size() > kDeleted.size() && t.substr(t.size() - kDeleted.size()) == kDeleted)
      t.remove_suffix(kDeleted.size());
    std::string name = base_name(t);
    if (!name.empty()) return name;
  }
  // No access to the link (another user's process): the first argument, whole; a folder or a
  // program name may hold blanks.
  if (cmdline) {
    std::string_view first(*cmdline);
    first = first.substr(0, first.find('\0'));
    std::string name = base_name(first);
    if (!name.empty()) return name;
  }
  // Kernel threads have neither; their short name is all there is.
  if (!comm) return std::nullopt;
  std::string c = *comm;
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

}  // namespace

std::optional<std::string> process_name(uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::optional<std::string> exe;
  char target[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n > 0 && static_cast<size_t>(n) < sizeof target) exe.emplace(target, static_cast<size_t>(n));
  if (auto name = name_from_proc(exe, std::nullopt, std::nullopt)) return name;
  if (auto name = name_from_proc(std::nullopt, read_proc_file(dir + "/cmdline"), std::nullopt)) return name;
  auto comm = read_proc_file(dir + "/comm");
  if (!comm) return std::nullopt;  // ended meanwhile
  return name_from_proc(std::nullopt, std::nullopt, comm);
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), &::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    const char* n = e->d_name;
    if (!*n) continue;
    bool digits = true;
    for (const char* p = n; *p; ++p) digits = digits && (*p >= '0' && *p <= '9');
    if (!digits) continue;
    unsigned long long v = std::strtoull(n, nullptr, 10);
    if (v == 0 || v > 0xFFFFFFFFull) continue;
    auto name = process_name(static_cast<uint32_t>(v));
    if (!name) continue;  // ended meanwhile
    out.push_back(ProcessEntry{static_cast<uint32_t>(v), std::move(*name)});
  }
  return out;
}

}  // namespace velmo::platform
