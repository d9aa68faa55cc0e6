// A started child (ChildProcess), the reaper that collects those nobody waits for, and RunStop.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/format.hpp"
#include "core/thread.hpp"
#include "platform/process_internal.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace detail {

int send_through_pidfd(int pidfd, int sig, unsigned flags) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags) == 0 ? 0 : errno;
}

bool fd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace detail

using namespace detail;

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
  if (proc_stat(id)) return ESRCH;
  int sent = 0;
  for (long member : group_members(id, id)) {
    // Each member through a pidfd, checked again once held: the process it names can no longer
    // change under it.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, member, 0)));
    if (!fd) continue;
    auto ids = proc_stat(member);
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
      // Nothing is sent through it any more (signal() stops at an ended child).
      if (const int fd = pidfd_.exchange(-1); fd >= 0) ::close(fd);
      return Collected{true, status, 0};
    }
    if (w == 0) return Collected{};
    if (errno == EINTR) continue;
    return Collected{false, 0, errno};
  }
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

}  // namespace velmo::platform
