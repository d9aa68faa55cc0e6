#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::testing {

namespace {

// Set in the child's environment: a child still root there could not drop its rights.
constexpr const char* kChildMark = "VELMO_TEST_UNPRIVILEGED_CHILD";
constexpr const char* kMountsMark = "VELMO_TEST_PRIVATE_MOUNTS_CHILD";

// Runs the current test again in a child process of this test program, made by `prepare` after
// the fork (false: the child gives up), with `mark` set in its environment; reports its failures
// here.
bool rerun_current_test(const char* mark, const char* what, bool (*prepare)()) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // The program is run through a descriptor opened while still root: its folder need not be
  // reachable for the other user.
  const int self = ::open("/proc/self/exe", O_RDONLY);
  if (self < 0) {
    ADD_FAILURE() << "cannot open the test program";
    return true;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(self);
    ADD_FAILURE() << "pipe failed";
    return true;
  }
  // The child's environment, made before the fork: this one, without GoogleTest's own settings
  // (a shard or a report file of the parent's run), with a home the other user may write.
  std::vector<std::string> env_text{std::string(mark) + "=1", "HOME=/tmp"};
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GTEST_") || entry.starts_with("HOME=")) continue;
    env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>("velmo_unit_tests"), const_cast<char*>(filter.c_str()),
                          const_cast<char*>("--gtest_color=no"), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (!prepare()) ::_exit(126);
    ::fexecve(self, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(self);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << what << ":\n" << text;
  // It ran, and did not skip.
  EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
  EXPECT_EQ(text.find("[  SKIPPED ]"), std::string::npos) << text;
  return true;
}

bool drop_to_unprivileged() {
  return ::chdir("/") == 0 && ::setgroups(0, nullptr) == 0 &&
         ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) == 0 &&
         ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) == 0;
}

// A mount namespace of the child's own, whose mounts reach nobody else.
bool enter_private_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

bool ran_unprivileged() {
  if (::geteuid() != 0) return false;
  if (::getenv(kChildMark)) {
    ADD_FAILURE() << "still root after dropping to user " << kUnprivilegedId;
    return true;
  }
  return rerun_current_test(kChildMark, "as user 65534", drop_to_unprivileged);
}

bool ran_in_private_mounts() {
  if (::getenv(kMountsMark)) return false;
  return rerun_current_test(kMountsMark, "in a mount namespace of its own", enter_private_mounts);
}

}  // namespace velmo::testing
