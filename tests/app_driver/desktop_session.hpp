#pragma once
// Pieces of a test desktop for the UI integration tests: the accessibility switch of the test's own
// session bus, a window manager and applications started as children (each killed by its pid),
// and bounded waits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace velmo::testing {

// Ends the process group led by `pid`: SIGTERM, up to a second to end, then SIGKILL for what is
// left of the group; the leader is collected either way.
inline void end_process_group(pid_t pid) {
  ::kill(-pid, SIGCONT);  // a test may have frozen it
  ::kill(-pid, SIGTERM);
  // Its pidfd turns readable the moment the leader ends; a leader still there after the second
  // (a busy machine, or one that ignores SIGTERM) ends with the rest of its group below.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    (void)::poll(&p, 1, 1000);
    ::close(pidfd);
  }
  ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// A child process in its own process group, ended (group and all) when the holder goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
             const std::vector<std::string>& unset = {}) {
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      if (!std::getenv("VELMO_ITEST_VERBOSE")) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      for (const auto& u : unset) ::unsetenv(u.c_str());
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    end_process_group(pid_);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A child that reports on its standard output, one line each, and takes requests on its standard
// input (a test window written for one test). Ended, group and all, when the holder goes.
class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() { stop(); }

  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
             const std::vector<std::string>& unset = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0) return false;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      for (const auto& u : unset) ::unsetenv(u.c_str());
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return true;
  }
  void stop() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (pid_ > 0) {
      end_process_group(pid_);
      pid_ = -1;
    }
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  // The next line that starts with `prefix` within `limit`; the lines read before it are kept in
  // seen().
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        seen_.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) return std::nullopt;
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Every line read so far, after draining what has arrived.
  const std::vector<std::string>& seen() {
    (void)wait_line("\x01", std::chrono::milliseconds(0));
    return seen_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::vector<std::string> seen_;
};

// Runs a program to its end; true when it exited 0.
inline bool run_program(const std::vector<std::string>& argv) {
  Child c;
  if (!c.start(argv)) return false;
  int st = 0;
  const pid_t pid = c.pid();
  bool ok = ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  c.stop();
  return ok;
}

// The desktop's accessibility switch on the test's private session bus (a real desktop's setting
// is never touched: each test session has its own bus and settings folder).
inline bool set_accessibility_switch(bool on) {
  return run_program({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                      "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                      on ? "<true>" : "<false>"});
}


// Whether a window manager has taken the display (it names itself on the root window).
inline bool window_manager_running() {
  return run_program({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"});
}

}  // namespace velmo::testing
