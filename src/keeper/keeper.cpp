// The keeper: runs one approved command and keeps hold of everything it starts.
//
// The keeper is a child subreaper: a process the command starts stays beneath it whatever it does
// (a session or process group of its own, an emptied environment, a parent that has ended), so
// stopping the keeper's subtree reaches all of it. It is carried by the program file (a small
// program of its own, or the program itself in that role), so it is always the keeper of the same
// build. How it is called and what it reports: keeper/protocol.hpp.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "keeper/proc_stat.hpp"
#include "keeper/protocol.hpp"

namespace {

using velmo::keeper::Kind;
using velmo::keeper::Report;

constexpr int kReportFd = velmo::keeper::kReportFd;
// How often the last round of SIGKILLs looks again for what is left (processes reparented to the
// keeper as their parents die, children forked meanwhile).
constexpr int kKillRoundMs = 10;
// How often the keeper looks for processes that have come beneath it (orphans it adopted), to hand
// them to the program while it runs (what it had not handed over yet when it is lost still comes
// to the program, its subreaper of last resort).
constexpr int kHeldLookMs = 200;

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// One report, one message; `fd` (a pidfd) goes with it when >= 0. With `wait` false a full channel
// answers false at once (the report is tried again later) rather than holding the keeper up.
bool report(Kind kind, int32_t value, int fd = -1, bool wait = true) {
  Report r{kind, value};
  iovec iov{&r, sizeof r};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // The program that started us may have gone (EPIPE): then there is nobody to tell.
  for (;;) {
    const ssize_t n = ::sendmsg(kReportFd, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0 && errno == EINTR) continue;
    return n >= 0 || errno != EAGAIN;
  }
}

bool read_small(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// The parent and state of a process; false when it is gone.
bool parent_of(long pid, long& ppid, char& state) {
  const auto st = velmo::keeper::read_proc_stat(pid);
  if (!st) return false;
  ppid = st->ppid;
  state = st->state;
  return true;
}

std::vector<long> numbers_in(const std::string& text) {
  std::vector<long> out;
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    if (v > 0) out.push_back(v);
    p = end;
  }
  return out;
}

std::vector<long> proc_entries(const std::string& dir) {
  std::vector<long> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    out.push_back(std::strtol(e->d_name, nullptr, 10));
  }
  ::closedir(d);
  return out;
}

// Every process beneath this one. The kernel's per-thread child lists read the subtree alone; a
// kernel without them is read whole, each process's parent from its stat.
std::unordered_set<long> descendants() {
  const long self = ::getpid();
  std::unordered_set<long> tree{self};
  std::string text;
  const std::string own_children = "/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children";
  if (read_small(own_children, text)) {
    std::vector<long> todo{self};
    while (!todo.empty()) {
      const long pid = todo.back();
      todo.pop_back();
      const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
      for (long tid : proc_entries(tasks)) {
        if (!read_small(tasks + "/" + std::to_string(tid) + "/children", text)) continue;
        for (long child : numbers_in(text))
          if (tree.insert(child).second) todo.push_back(child);
      }
    }
  } else {
    std::vector<std::pair<long, long>> parents;
    for (long pid : proc_entries("/proc")) {
      long ppid = 0;
      char state = 0;
      if (parent_of(pid, ppid, state)) parents.emplace_back(pid, ppid);
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, ppid] : parents)
        if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  tree.erase(self);
  return tree;
}

// Signals every live process beneath this one, the command first: a command that saw its children
// end before its own signal came could exit with a status of its own making, which would then be
// answered as if it had ended by itself. Each is held by a pidfd and its parent read again once
// held: a number that went to another process meanwhile is not signalled.
void signal_descendants(int sig, pid_t command) {
  std::unordered_set<long> tree = descendants();
  tree.insert(::getpid());
  std::vector<long> order;
  order.reserve(tree.size());
  if (tree.count(command)) order.push_back(command);
  for (long pid : tree)
    if (pid != command) order.push_back(pid);
  for (long pid : order) {
    if (pid == ::getpid()) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    long ppid = 0;
    char state = 0;
    const bool ours = parent_of(pid, ppid, state) && tree.count(ppid) && state != 'Z';
    if (ours) {
      if (fd >= 0)
        ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
      else
        ::kill(static_cast<pid_t>(pid), sig);
    }
    if (fd >= 0) ::close(fd);
  }
}

// The processes directly beneath this one not handed to the program yet: each is handed over with
// its pidfd, taken while it is still our child (so the number names the process read).
void hand_over_new_children(std::unordered_set<long>& handed) {
  const long self = ::getpid();
  std::string text;
  if (!read_small("/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children", text)) return;
  for (long pid : numbers_in(text)) {
    if (handed.count(pid)) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    long ppid = 0;
    char state = 0;
    if (parent_of(pid, ppid, state) && ppid == self && report(Kind::kHeld, static_cast<int32_t>(pid), fd, /*wait=*/false))
      handed.insert(pid);
    ::close(fd);
  }
}

}  // namespace

namespace velmo::keeper {

int keeper_main(int argc, char** argv) {
  if (argc < 6) return 125;
  const uint64_t grace_ms = std::strtoull(argv[1], nullptr, 10);
  const uint64_t limit_ms = std::strtoull(argv[2], nullptr, 10);
  const long flags = std::strtol(argv[3], nullptr, 10);
  const bool search_path = (flags & kSearchPath) != 0;
  const bool in_group = (flags & kInGroup) != 0;
  const long entries = std::strtol(argv[4], nullptr, 10);
  if (entries < 0 || 6 + entries >= argc) return 125;
  const char* path = argv[5 + entries];
  char** command = argv + 6 + entries;

  // The report channel must be the socket the program gave us, never something else on 3.
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(kReportFd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_SEQPACKET) return 125;
  // The command must not hold the report channel: its end tells the starter that we have ended.
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  // Not dumpable: a process of the same user cannot take our descriptors (pidfd_getfd), trace us
  // or read /proc/<pid>/fd, so the command cannot reach the report channel through us.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(Kind::kStartFailed, errno);
    return 125;
  }
  sigset_t mine;
  sigemptyset(&mine);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) sigaddset(&mine, s);
  ::sigprocmask(SIG_BLOCK, &mine, nullptr);
  const int sigfd = ::signalfd(-1, &mine, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) {
    report(Kind::kStartFailed, errno);
    return 125;
  }
  for (long i = 0; i < entries; ++i) ::putenv(argv[5 + i]);

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    report(Kind::kStartFailed, errno);
    return 125;
  }
  const char* const hold = std::getenv(velmo::keeper::kTestHoldEnv);
  const auto test_hold = [hold](const char* point) {
    if (hold && std::strcmp(hold, point) == 0) ::raise(SIGSTOP);
  };
  test_hold(velmo::keeper::kHoldBeforeRun);
  // A stop that came while the keeper started (held back since its start): nothing is run.
  sigset_t pending;
  if (::sigpending(&pending) == 0)
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
      if (sigismember(&pending, s)) return 0;
  const pid_t keeper = ::getpid();
  // The keeper waits until the command has executed (or failed to) anyway, so the command shares
  // its memory until then instead of copying it: the child only makes system calls before its exec.
  const pid_t child = ::vfork();
  if (child < 0) {
    report(Kind::kStartFailed, errno);
    return 125;
  }
  if (child == 0) {
    // The command goes with its keeper: killing the keeper cannot leave it running unheld.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (search_path)
      ::execvp(path, command);
    else
      ::execv(path, command);
    const int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  int exec_error = 0;
  ssize_t got;
  do got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    report(Kind::kStartFailed, exec_error);
    return 0;
  }
  test_hold(velmo::keeper::kHoldBeforeReport);
  {
    // Taken before the command can be collected: the pidfd names it whatever its number becomes.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    report(Kind::kStarted, child, fd);
    if (fd >= 0) ::close(fd);
  }
  std::unordered_set<long> handed{child};
  // The output pipes are the command's: we hold no end of them, so they close when it and what it
  // left behind are done with them.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }

  bool stopping = false;
  bool killing = false;
  uint64_t kill_at = 0;
  // The command's own time limit, held here too: should the program be gone, nothing else ends it.
  const uint64_t limit_at = limit_ms ? now_ms() + limit_ms : 0;
  // The program's end of the report channel: once it has closed, the program is gone and what the
  // command holds is ended as quitting would.
  bool program_gone = false;
  bool child_collected = false;
  const auto stop = [&] {
    if (stopping) return;
    stopping = true;
    // The program tells the command's own end from the stop's by what it hears first: the end the
    // command had reached when the stop came, or word that the stop found it running.
    if (!child_collected) {
      int status = 0;
      pid_t w;
      do w = ::waitpid(child, &status, WNOHANG);
      while (w < 0 && errno == EINTR);
      child_collected = w == child;
      if (child_collected) handed.erase(child);
      report(child_collected ? Kind::kEnded : Kind::kStopReached, child_collected ? status : 0);
    }
    kill_at = now_ms() + grace_ms;
    signal_descendants(SIGTERM, child);
  };
  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t w = ::waitpid(-1, &status, WNOHANG);
      if (w > 0) {
        if (w == child && !child_collected) {
          child_collected = true;
          report(Kind::kEnded, status);
        }
        handed.erase(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == ECHILD) {
        // Nothing of the command is left (the command itself was collected above).
        return 0;
      }
      break;
    }
    if (limit_at && now_ms() >= limit_at) stopping = killing = true;
    if (stopping && !killing && now_ms() >= kill_at) killing = true;
    if (killing) signal_descendants(SIGKILL, child);
    if (!killing && !in_group) hand_over_new_children(handed);

    // In a group nothing needs looking for: the signals (a child's end, a stop) wake the wait.
    int timeout = in_group ? -1 : kHeldLookMs;
    if (killing) {
      timeout = kKillRoundMs;
    } else if (stopping) {
      const uint64_t now = now_ms();
      timeout = kill_at > now ? static_cast<int>(std::min<uint64_t>(kill_at - now, kHeldLookMs)) : 0;
    }
    if (limit_at && !killing) {
      const uint64_t now = now_ms();
      const int to_limit = limit_at > now ? static_cast<int>(std::min<uint64_t>(limit_at - now, 1 << 30)) : 0;
      timeout = timeout < 0 ? to_limit : std::min(timeout, to_limit);
    }
    pollfd p[2] = {{sigfd, POLLIN, 0}, {program_gone ? -1 : kReportFd, POLLIN | POLLRDHUP, 0}};
    const int ready = ::poll(p, 2, timeout);
    if (ready < 0 && errno != EINTR) return 125;
    if (ready > 0 && (p[1].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
      program_gone = true;
      stop();
    }
    signalfd_siginfo si{};
    while (::read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      switch (si.ssi_signo) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
          stop();
          break;
        case SIGUSR1:
          stopping = true;
          killing = true;
          break;
        default:
          break;  // SIGCHLD: collected at the top; SIGPIPE: the report's send answers EPIPE
      }
    }
  }
}

}  // namespace velmo::keeper
