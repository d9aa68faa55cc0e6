// Child processes and the process listing, with real children.
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/opener.hpp"
#include "platform/platform.hpp"
#include "platform/service_manager.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A child that runs `exe` (argv[0] = `argv0`) for 30 s, or exits at once when `exit_now`.
struct Child {
  pid_t pid = -1;
  Child(const std::string& exe, const std::string& argv0, bool exit_now = false) {
    pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), argv0.c_str(), exit_now ? "0" : "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the new program has replaced the forked copy (or, exiting, become a zombie).
    const std::string expected = fs::canonical(exe).string();
    started = testing::wait_until([&] {
      return exit_now ? !fs::exists("/proc/" + std::to_string(pid) + "/exe") : testing::executable_of(pid) == expected;
    });
  }
  bool started = false;
  ~Child() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

class ProcessNameTest : public ::testing::Test {
 protected:
  std::string copy_of_sleep(const std::string& name) {
    const std::string exe = dir.str(name);
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    return exe;
  }
  testing::TempDir dir{"velmo-proc"};
};

TEST_F(ProcessNameTest, NamesAreNotCutAtTheKernelsFifteenBytes) {
  const std::string exe = copy_of_sleep("a-sleeper-with-a-long-name");
  Child c(exe, exe);
  ASSERT_TRUE(c.started);
  EXPECT_EQ(process_name(static_cast<uint32_t>(c.pid)), "a-sleeper-with-a-long-name");
  auto all = list_processes();
  auto it = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == uint32_t(c.pid); });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->name, "a-sleeper-with-a-long-name");
}

TEST_F(ProcessNameTest, TheExecutableFileNamesTheProcess) {
  // Started through a link with another name, and with an argv[0] of its own choosing.
  const std::string exe = copy_of_sleep("real-executable-name");
  fs::create_symlink(exe, dir.str("services.exe.exe"));
  Child through_link(dir.str("services.exe.exe"), "pretend");
  ASSERT_TRUE(through_link.started);
  EXPECT_EQ(process_name(static_cast<uint32_t>(through_link.pid)), "real-executable-name");
}

TEST_F(ProcessNameTest, DeletedExecutableKeepsItsName) {
  const std::string exe = copy_of_sleep("removed-after-start-sleeper");
  Child c(exe, exe);
  ASSERT_TRUE(c.started);
  fs::remove(exe);
  EXPECT_EQ(process_name(static_cast<uint32_t>(c.pid)), "removed-after-start-sleeper");
}

TEST_F(ProcessNameTest, ShortNameIsTheLastResort) {
  // A zombie has no executable link and no command line left.
  const std::string exe = copy_of_sleep("zombie-with-a-long-name");
  Child z(exe, exe, /*exit_now=*/true);
  ASSERT_TRUE(z.started);
  EXPECT_EQ(process_name(static_cast<uint32_t>(z.pid)), "zombie-with-a-l")  // 15 bytes
      << "comm cut at 15 bytes";
}

// Reads the name of `pid` as a user other than its owner would: on a thread of its own with another
// file-system uid and without the capability to look into other users' processes. Nullopt when
// this process cannot take that role (not root).
std::optional<std::optional<std::string>> name_read_as_another_user(pid_t pid) {
  std::optional<std::optional<std::string>> out;
  std::thread([&] {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (::syscall(SYS_capget, &h, d) != 0) return;
    d[0].effective &= ~(1u << CAP_SYS_PTRACE);
    if (::syscall(SYS_capset, &h, d) != 0) return;
    ::syscall(SYS_setfsuid, 65534);
    char buf[256];
    if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf) >= 0) return;
    out = process_name(static_cast<uint32_t>(pid));
  }).join();  // the thread's credentials end with it
  return out;
}

// Without access to the executable link the first argument names the process whole: a folder or a
// program name with blanks in it is not cut at the first blank.
TEST_F(ProcessNameTest, AnotherUsersProcessIsNamedByItsWholeFirstArgument) {
  fs::create_directories(dir.str("dir with space"));
  const std::string exe = dir.str("dir with space/my sleeper");
  fs::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0755);
  Child c(exe, exe);
  ASSERT_TRUE(c.started);
  auto name = name_read_as_another_user(c.pid);
  if (!name) GTEST_SKIP() << "cannot read as another user here";
  EXPECT_EQ(*name, "my sleeper");
}

TEST(ProcessNameGone, AnEndedProcessHasNoName) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(process_name(static_cast<uint32_t>(pid)));
}

// Programs, arguments, folders and environment entries holding a NUL never reach exec: the
// program would run with the text cut at the NUL.
TEST(SpawnNul, RefusedBeforeAnythingRuns) {
  testing::TempDir dir{"velmo-spawn"};
  const std::string marker = dir.str("ran");
  struct Case {
    SpawnSpec spec;
    std::string error;
  };
  std::vector<Case> cases;
  auto touch = [&] {
    SpawnSpec s;
    s.program = "touch";
    s.args = {marker};
    return s;
  };
  cases.push_back({touch(), ""});
  cases.back().spec.program = "touch\0"s;
  cases.back().error = "program contains a NUL character";
  cases.push_back({touch(), "argument contains a NUL character"});
  cases.back().spec.args = {marker + "\0.other"s};
  cases.push_back({touch(), "cwd contains a NUL character"});
  cases.back().spec.cwd = dir.str() + "\0/x"s;
  cases.push_back({touch(), "environment entry contains a NUL character"});
  cases.back().spec.env = {{"VELMO_X", "a\0b"s}};
  cases.push_back({touch(), "environment entry contains a NUL character"});
  cases.back().spec.env = {{"LD_PRELOAD\0"s, "x"}};

  const std::set<pid_t> children_before = testing::child_pids();
  for (const auto& c : cases) {
    RunResult r = run_captured(c.spec, RunLimits{});
    EXPECT_EQ(r.failure, RunResult::Failure::Start) << c.error;
    EXPECT_EQ(r.error, c.error);
    ChildReaper reaper;
    Started s = spawn_detached(c.spec, reaper);
    EXPECT_FALSE(s.pid) << c.error;
    EXPECT_EQ(s.error, c.error);
  }
  // Nothing was started: no child is running it, and none has run it.
  EXPECT_TRUE(testing::children_since(children_before).empty());
  EXPECT_FALSE(fs::exists(marker));

  // The same spec without the NUL runs.
  EXPECT_EQ(run_captured(touch(), RunLimits{}).exit_code, 0);
  EXPECT_TRUE(fs::exists(marker));
}

// True once `pid` has been collected: it is no child of ours any more (neither running nor a zombie).
bool collected(pid_t pid) {
  siginfo_t si{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST(ChildReaper, CollectsEveryEndedChildAndLetsRunningOnesOutliveIt) {
  std::vector<pid_t> quick;
  std::shared_ptr<ChildProcess> lasting;
  {
    ChildReaper reaper;
    for (int i = 0; i < 20; ++i) {
      Started s = spawn_detached({"true", {}}, reaper);
      ASSERT_TRUE(s.pid) << s.error.value_or("");
      quick.push_back(static_cast<pid_t>(*s.pid));
    }
    Started files = spawn_to_files({"sleep", {"30"}}, 1, 2, reaper);
    ASSERT_TRUE(files.child);
    lasting = files.child;
    EXPECT_TRUE(testing::wait_until([&] { return reaper.watched() == 1; })) << reaper.watched();
    for (pid_t pid : quick) EXPECT_TRUE(collected(pid)) << pid << " was left a zombie";
    // Going away, the reaper joins its thread at once; the running child is not waited for.
  }
  EXPECT_FALSE(lasting->ended());
  ASSERT_EQ(lasting->signal(SIGKILL, /*group=*/true), 0);
  EXPECT_TRUE(lasting->collect(/*block=*/true).done);
}

TEST(SpawnNul, BrowserAndServiceManagerRefuseToo) {
  EXPECT_EQ(make_desktop_opener(fixed_environment({}), system_process_runner())->reveal("/tmp\0/etc"s).error(), "path contains a NUL character");
  RunResult r = make_systemd_user_services()->status("svc\0x"s, 100, 100);
  EXPECT_EQ(r.failure, RunResult::Failure::Start);
  EXPECT_EQ(r.error, "service name contains a NUL character");
}

}  // namespace
}  // namespace velmo::platform
