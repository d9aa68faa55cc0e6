#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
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
#include <memory>
#include <sstream>
#include <system_error>

#include "core/format.hpp"
#include "platform/keeper_protocol.hpp"
#include "core/nul.hpp"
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

// The keeper's executable: beside this program's own, else where the build put it.
const std::string& keeper_program() {
  static const std::string path = [] {
    if (const std::string self = own_program_path(); !self.empty()) {
      const auto beside = std::filesystem::path(self).parent_path() / keeper::kProgramName;
      if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
#ifdef VELMO_KEEPER_PATH
    return std::string(VELMO_KEEPER_PATH);
#else
    return std::string(keeper::kProgramName);
#endif
  }();
  return path;
}

// Starts the program in a session of its own; answers 0 and the pid, or an errno value.
// stdout_fd / stderr_fd: descriptors the child gets as 1 and 2 (-1 keeps this process's own).
// report_fd >= 0: the keeper is started instead, with the program as its command and report_fd as
// its report pipe (see keeper_protocol.hpp); spec.env then reaches the program alone.
int start(const SpawnSpec& spec, int stdout_fd, int stderr_fd, pid_t* pid, int report_fd = -1) {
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
    argv_s = {keeper::kProgramName, std::to_string(kStopGraceMs), spec.search_path ? "1" : "0",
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
  if (pidfd_ >= 0) ::close(pidfd_);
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
  if (pidfd_ < 0) return ::kill(group ? -pid_ : pid_, sig) == 0 ? 0 : errno;
  if (!group) return send_through_pidfd(pidfd_, sig, 0);
  int err = send_through_pidfd(pidfd_, sig, kPidfdSignalProcessGroup);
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
      const bool look = fds[i + 1].fd < 0 || (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR));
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

// How long a stopped run waits for its keeper to have ended what it holds, beyond the grace the
// keeper gives it; past that the keeper goes on alone and the answer does not wait for it.
constexpr uint64_t kKeeperMarginMs = 1000;

constexpr const char* kKeeperFailedText = "the keeper of the command's processes ({}) could not run it: {}";
constexpr const char* kKeeperEndedText = "it ended before starting the command";

// The keepers of runs started with a hold tag, for stop_held(); those that have ended are dropped
// as new ones come. Never destroyed: a stop may come from any thread until the process ends.
struct HeldRuns {
  core::Mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> live GUARDED_BY(mu);
  // Collects the keepers, which may outlive their runs by as long as what they hold runs.
  ChildReaper reaper;
};
HeldRuns& held_runs() {
  static auto* held = new HeldRuns;
  return *held;
}

void hold(const std::string& tag, const std::shared_ptr<ChildProcess>& keeper) {
  auto& h = held_runs();
  MutexLock lock(h.mu);
  std::erase_if(h.live, [](const auto& run) { return run.second->ended(); });
  h.live.emplace_back(tag, keeper);
}

enum class ReportRead { Got, None, End };
// Reads one report from the keeper's pipe (non-blocking). End: the keeper has ended (or the pipe
// failed), so nothing more will come.
ReportRead next_report(int fd, keeper::Report& r) {
  for (;;) {
    const ssize_t n = ::read(fd, &r, sizeof r);
    if (n == static_cast<ssize_t>(sizeof r)) return ReportRead::Got;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReportRead::None;
    return ReportRead::End;
  }
}

// What a kept run hears from its keeper: the report pipe and what came through it.
struct Kept {
  UniqueFd report;
  bool ended = false;  // the keeper's pipe has closed: it has ended
  std::optional<int> status;  // the command's wait status, once reported

  // Reads what has come; answers true once the command's end is known.
  bool look() {
    keeper::Report r{};
    while (!ended) {
      const ReportRead got = next_report(report.get(), r);
      if (got == ReportRead::None) break;
      if (got == ReportRead::End) {
        ended = true;
        // Gone without a word on the command (the keeper was killed): the command went with its
        // subtree, as far as can be known, and did not end by itself.
        if (!status) status = W_EXITCODE(0, SIGKILL);
        break;
      }
      if (r.kind == keeper::kEnded) status = r.value;
    }
    return status.has_value();
  }

  // Pumps output until the command's end is known (and, with `until_keeper_ends`, the keeper has
  // ended too) or `deadline` passes. Answers false (errno set) when reading output failed.
  // The keeper's pipe closes as it exits, a moment before the process is gone: it leads the
  // command's process group, so "ended" waits for the process too (its pidfd turns readable).
  bool wait(Stream* streams, bool until_keeper_ends, Steady::time_point deadline) {
    for (;;) {
      look();
      if (status && (!until_keeper_ends || (ended && keeper_gone(0)))) return true;
      const int64_t left = ms_until(deadline);
      if (left == 0) return true;
      if (ended && until_keeper_ends) {
        keeper_gone(left);
        continue;
      }
      if (!pump(streams, 2, std::min<int64_t>(left, 1000), ended ? -1 : report.get())) return false;
    }
  }

  // The keeper process itself, once its pipe has closed.
  int keeper_pidfd = -1;
  bool keeper_gone(int64_t wait_ms) const {
    if (keeper_pidfd < 0) return true;
    pollfd p{keeper_pidfd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait_ms, 1000)));
    while (n < 0 && errno == EINTR);
    return n != 0;
  }
};

}  // namespace

RunResult run_captured(const SpawnSpec& spec, const RunLimits& limits) {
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
  int out_p[2], err_p[2], report_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) return failed_to_start(errno_text(errno));
  UniqueFd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) return failed_to_start(errno_text(errno));
  UniqueFd err_r(err_p[0]), err_w(err_p[1]);
  const bool kept = !spec.hold_tag.empty();
  UniqueFd report_r, report_w;
  if (kept) {
    if (::pipe2(report_p, O_CLOEXEC) != 0) return failed_to_start(errno_text(errno));
    report_r.reset(report_p[0]);
    report_w.reset(report_p[1]);
  }

  pid_t pid = -1;
  const auto started_at = Steady::now();
  int rc = start(spec, out_w.get(), err_w.get(), &pid, kept ? report_w.get() : -1);
  out_w.reset();
  err_w.reset();
  report_w.reset();
  if (rc != 0) {
    if (kept) return failed_to_start(core::format(kKeeperFailedText, keeper_program(), errno_text(rc)));
    return failed_to_start(errno_text(rc));
  }
  // Its pidfd is readable once the child has ended: the end is noticed at once instead of at the
  // next poll.
  auto child = std::make_shared<ChildProcess>(pid);
  res.pid = static_cast<uint32_t>(pid);

  Kept keep;
  if (kept) {
    hold(spec.hold_tag, child);
    keep.report = std::move(report_r);
    keep.keeper_pidfd = child->pidfd();
    // Collected whenever it ends, which may be long after this run has answered.
    held_runs().reaper.watch(child);
    // Its first word says whether the command started: the answer a failed exec gives without one.
    keeper::Report first{};
    ReportRead got;
    do {
      pollfd p{keep.report.get(), POLLIN, 0};
      ::poll(&p, 1, -1);
      got = next_report(keep.report.get(), first);
    } while (got == ReportRead::None);
    if (got == ReportRead::End) {
      // Ended as it started, by a stop that came meanwhile: the run was stopped, not refused.
      if (stop_asked()) {
        res.stopped = true;
        return res;
      }
      return failed_to_start(core::format(kKeeperFailedText, keeper_program(), kKeeperEndedText));
    }
    if (first.kind == keeper::kStartFailed) return failed_to_start(errno_text(first.value));
    res.pid = static_cast<uint32_t>(first.value);
    ::fcntl(keep.report.get(), F_SETFL, ::fcntl(keep.report.get(), F_GETFL) | O_NONBLOCK);
  }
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

  // Kills at once: the keeper's whole subtree, or the child's process group.
  const auto kill_now = [&] {
    if (kept)
      child->signal(SIGUSR1, /*group=*/false);
    else
      child->signal(SIGKILL, /*group=*/true);
  };

  const auto deadline = saturating_deadline(started_at, limits.timeout_ms);
  std::optional<int> status;
  for (;;) {
    if (kept) {
      if (keep.look()) {
        status = keep.status;
        break;
      }
    } else {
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
    }
    if (stop_asked()) {
      res.stopped = true;
      break;
    }
    if (Steady::now() >= deadline) {
      // The whole group: a shell's children must not outlive the limit.
      kill_now();
      res.timed_out = true;
      break;
    }
    int64_t wait_ms = std::min<int64_t>(limits.poll_ms, ms_until(deadline));
    if (!pump(streams, 2, wait_ms, kept ? keep.report.get() : child->pidfd(), stop_fd)) {
      int e = errno;
      kill_now();
      if (!kept) child->collect(/*block=*/true);
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(e);
      return res;
    }
  }
  if (res.stopped) {
    if (kept) {
      // The keeper ends the subtree (SIGTERM, SIGKILL after the grace); its end says it is done.
      child->signal(SIGTERM, /*group=*/false);
      const auto until = saturating_deadline(Steady::now(), kStopGraceMs + kKeeperMarginMs);
      if (!keep.wait(streams, /*until_keeper_ends=*/true, until)) {
        res.failure = RunResult::Failure::Collect;
        res.error = errno_text(errno);
        return res;
      }
      // Unknown when the keeper is still at it: the answer says stopped, without a status.
      status = keep.status;
    } else {
      status = end_stopped_group(*child, streams);
      if (!status) {
        res.failure = RunResult::Failure::Collect;
        res.error = errno_text(errno);
        return res;
      }
    }
  }
  if (!status && !res.stopped) {
    if (kept) {
      if (!keep.wait(streams, /*until_keeper_ends=*/false, Steady::time_point::max())) {
        res.failure = RunResult::Failure::Collect;
        res.error = errno_text(errno);
        return res;
      }
      status = keep.status;
    } else {
      auto c = child->collect(/*block=*/true);
      if (!c.done) {
        res.failure = RunResult::Failure::Collect;
        res.error = errno_text(c.error);
        return res;
      }
      status = c.status;
    }
  }

  // Ends what the program left behind once the run is stopped after its end. Beneath a keeper the
  // answer waits (within the grace and a margin) for the keeper to have ended its whole subtree, so
  // "stopped" is not said while something the command started still runs.
  const auto end_left_behind = [&]() -> bool {
    if (!kept) {
      end_group_after_leader(pid);
      return true;
    }
    child->signal(SIGTERM, /*group=*/false);
    return keep.wait(streams, /*until_keeper_ends=*/true,
                     saturating_deadline(Steady::now(), kStopGraceMs + kKeeperMarginMs));
  };

  // A stop asked while the program was ending (the stop's own signals may have ended it first)
  // still stops the run: what it left is ended, and the answer says it was stopped.
  if (!res.stopped && stop_asked()) {
    res.stopped = true;
    if (!end_left_behind()) {
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(errno);
      return res;
    }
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
      if (!end_left_behind()) {
        res.failure = RunResult::Failure::Collect;
        res.error = errno_text(errno);
        return res;
      }
      break;
    }
    if (left == 0) break;
  }

  // A program that exited by itself ran to its end, whenever the stop came: it answers its own end.
  // Only one that a signal ended counts as stopped (a stop's signals end a program that way).
  if (res.stopped && res.pid != 0 && status && WIFEXITED(*status)) {
    res.stopped = false;
    // What it wrote before it ended, still in the pipes, is its answer's.
    if (!pump(streams, 2, 0)) {
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(errno);
      return res;
    }
  }
  if (status && WIFEXITED(*status)) res.exit_code = WEXITSTATUS(*status);
  if (status && WIFSIGNALED(*status)) {
    res.signal = WTERMSIG(*status);
    res.core_dumped = WCOREDUMP(*status);
  }
  return res;
}

size_t stop_held(const std::string& tag) {
  std::vector<std::shared_ptr<ChildProcess>> now;
  {
    auto& h = held_runs();
    MutexLock lock(h.mu);
    for (const auto& [t, keeper] : h.live)
      if (t == tag) now.push_back(keeper);
  }
  size_t signalled = 0;
  for (const auto& keeper : now)
    if (keeper->signal(SIGTERM, /*group=*/false) == 0) ++signalled;
  return signalled;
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
