// SIGTERM and SIGINT end the desktop application the way its Quit item does: the real program,
// its window on the session's display, ended by a signal once it has started, exits with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#ifndef VELMO_AGENT_BIN
#define VELMO_AGENT_BIN "velmo-agent"
#endif

namespace velmo {
namespace {

namespace fs = std::filesystem;

// True once a perception store exists somewhere under `dir`.
bool has_store(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "perception.db") return true;
  return false;
}

TEST(DesktopStop, SigtermAndSigintEndTheWindowAsQuittingDoes) {
  for (int sig : {SIGTERM, SIGINT}) {
    testing::TempDir dir("velmo-stop");
    const std::string home = dir.str();
    for (const char* sub : {"/data", "/config", "/state", "/cache"}) fs::create_directories(home + sub);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
      ::execl(VELMO_AGENT_BIN, VELMO_AGENT_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // The setup hook has run (the window exists) once the perception store is there.
    int status = 0;
    bool exited = false;
    const bool started = testing::wait_until([&] {
      if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
      return exited || has_store(home + "/data");
    });
    ASSERT_FALSE(exited) << "the program ended by itself with " << status;
    if (!started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the program did not start";
    }
    ::kill(pid, sig);
    const bool ended = testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "signal " << sig << " did not end the program";
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << " killed it instead: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
  }
}

}  // namespace
}  // namespace velmo
