#pragma once
// Pieces of a test desktop for the UI integration tests: the accessibility switch of the test's own
// session bus, a window manager and applications started as children (each killed by its pid),
// and bounded waits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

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
    ::kill(-pid_, SIGCONT);  // a test may have frozen it
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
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

// Polls `done` every 50 ms until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace velmo::testing
