// Child processes and the process listing, with real children.
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <thread>

#include "core/unique_fd.hpp"
#include "keeper/protocol.hpp"
#include "platform/opener.hpp"
#include "platform/platform.hpp"
#include "platform/service_manager.hpp"
#include "support/keeper_program.hpp"
#include "support/proc_scan.hpp"
#include "support/unprivileged.hpp"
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

// ---- runs kept beneath a keeper ----------------------------------------------------------------

bool alive(pid_t pid) { return testing::running(static_cast<uint32_t>(pid)); }

std::optional<pid_t> pid_in(const std::string& file) {
  std::optional<pid_t> pid;
  testing::wait_until([&] {
    std::ifstream f(file);
    long v = 0;
    if (f >> v && v > 0) pid = static_cast<pid_t>(v);
    return pid.has_value();
  });
  return pid;
}

SpawnSpec kept_sh(const std::string& script, const std::string& tag) {
  SpawnSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  s.hold_tag = tag;
  s.env = {{"VELMO_KEPT_TEST", "1"}};
  return s;
}

// A grandchild that empties its environment and starts a session of its own, from a parent that
// has ended: nothing names its run but where it came from.
std::string escaper(const std::string& pid_file, bool deaf = false) {
  return "(env -i setsid sh -c \"" + std::string(deaf ? "trap '' TERM; " : "") + "echo \\$\\$ > '" + pid_file +
         "'; exec sleep 300.43\" > /dev/null 2>&1 &) ; echo hi";
}

// What a kept run answers is what the same run answers without the keeper.
TEST(KeptRun, AnswersAsAPlainRun) {
  testing::TempDir dir;
  std::vector<SpawnSpec> specs;
  specs.push_back(kept_sh("echo out; echo err >&2; printf %s \"$VELMO_KEPT_TEST\"; exit 3", ""));
  specs.push_back(kept_sh("kill -USR2 $$", ""));
  SpawnSpec missing;
  missing.program = dir.str() + "/no-such-program";
  specs.push_back(missing);
  SpawnSpec searched;
  searched.program = "no-such-program-anywhere";
  specs.push_back(searched);
  SpawnSpec relative;
  relative.program = "sh";
  relative.search_path = true;
  relative.args = {"-c", "echo \"$0\"; pwd"};
  relative.cwd = dir.str();
  specs.push_back(relative);
  for (const auto& plain : specs) {
    SpawnSpec kept = plain;
    kept.hold_tag = "answers";
    const RunResult a = run_captured(plain, RunLimits{});
    const RunResult b = run_captured(kept, RunLimits{});
    SCOPED_TRACE(plain.program + " " + (plain.args.empty() ? "" : plain.args.back()));
    EXPECT_EQ(a.failure, b.failure);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.exit_code, b.exit_code);
    EXPECT_EQ(a.signal, b.signal);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    if (b.failure == RunResult::Failure::None) {
      EXPECT_NE(b.pid, 0u);
    }
  }
}

// Whatever the command left, however it left, ends with the run's stop, its time limit or
// stop_held after it has answered; a run with another tag is left alone.
TEST(KeptRun, TheStopReachesWhatLeftTheCommand) {
  testing::TempDir dir;
  enum class How { Stop, TimeLimit, StopHeldAfterAnswer };
  for (How how : {How::Stop, How::TimeLimit, How::StopHeldAfterAnswer}) {
    for (bool deaf : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(how)) + (deaf ? " deaf" : ""));
      const std::string file = dir.str() + "/p" + std::to_string(static_cast<int>(how)) + (deaf ? "d" : "");
      const std::string tag = "tag-" + file;
      std::string script = escaper(file, deaf);
      // Once what it left is there, the command waits for its end.
      if (how != How::StopHeldAfterAnswer)
        script += "; while [ ! -s '" + file + "' ]; do sleep 0.01; done; exec sleep 300.44";
      RunLimits limits;
      limits.stop = std::make_shared<RunStop>();
      if (how == How::TimeLimit) limits.timeout_ms = 2000;
      auto run = std::async(std::launch::async, [&] { return run_captured(kept_sh(script, tag), limits); });
      const auto pid = pid_in(file);
      ASSERT_TRUE(pid);
      // Held apart: a keeper of another run.
      const std::string other_file = file + ".other";
      auto other = std::async(std::launch::async, [&] {
        return run_captured(kept_sh("echo $$ > '" + other_file + "'; exec sleep 300.45", "other-" + tag), RunLimits{});
      });
      const auto other_pid = pid_in(other_file);
      ASSERT_TRUE(other_pid);

      if (how == How::Stop) limits.stop->stop();
      if (how == How::StopHeldAfterAnswer) {
        const RunResult r = run.get();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "hi\n");
        EXPECT_TRUE(alive(*pid)) << "a command's answer ends nothing it left";
        EXPECT_EQ(stop_held(tag), 1u);
      } else {
        const RunResult r = run.get();
        EXPECT_EQ(how == How::Stop, r.stopped);
        EXPECT_EQ(how == How::TimeLimit, r.timed_out);
      }
      EXPECT_TRUE(testing::wait_until([&] { return !alive(*pid); })) << "what left the command survived";
      EXPECT_TRUE(alive(*other_pid)) << "another run's program was ended";
      EXPECT_EQ(stop_held("other-" + tag), 1u);
      // Ended by the stop: it answers the stop, not the signal the stop ended it with.
      const RunResult stopped_other = other.get();
      EXPECT_TRUE(stopped_other.stopped);
      EXPECT_FALSE(stopped_other.signal);
      EXPECT_TRUE(testing::wait_until([&] { return !alive(*other_pid); }));
    }
  }
}

// A kept run lets go of every descriptor it took once its keeper has ended, without waiting for
// the next run.
TEST(KeptRun, DescriptorsOfEndedKeepersAreLetGo) {
  const auto open_descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  (void)run_captured(kept_sh("true", "descriptors"), RunLimits{});
  const size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    const RunResult r = run_captured(kept_sh("(sleep 0.2 &); exit 0", "descriptors"), RunLimits{});
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_TRUE(testing::wait_until([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " open, " << before << " before";
}

// ---- a command that turns on its keeper -------------------------------------------------------
//
// Each case is named after what the command does to the keeper above it ($PPID). What is left is
// judged from /proc, not from the answer.

// A keeper of ours, from the file its command wrote its parent's pid into.
std::optional<pid_t> keeper_in(const std::string& file) { return pid_in(file); }

bool gone_from_proc(const std::string& sleep_arg) {
  return testing::wait_until([&] { return testing::pids_with_arg(sleep_arg).empty(); });
}

TEST(KeptRunKeeperStopped, TheRunStillAnswersAndEverythingBeneathEnds) {
  testing::TempDir dir;
  // Without a stop: the command ends, its keeper cannot report it; the answer says so in time.
  {
    const std::string kfile = dir.str() + "/k1";
    const std::string left = testing::unique_sleep_arg(1);
    RunLimits limits;
    limits.keeper_report_ms = 300;
    const RunResult r = run_captured(
        kept_sh("echo $PPID > '" + kfile + "'; (setsid sleep " + left + " &); kill -STOP $PPID; exit 3", "stopped-1"),
        limits);
    EXPECT_EQ(r.failure, RunResult::Failure::Unknown);
    EXPECT_NE(r.error.find("the command's result is unknown"), std::string::npos) << r.error;
    EXPECT_FALSE(r.exit_code) << "an exit code nobody reported";
    const auto keeper = keeper_in(kfile);
    ASSERT_TRUE(keeper);
    EXPECT_TRUE(testing::wait_until([&] { return !alive(*keeper); })) << "the stopped keeper was left";
    EXPECT_TRUE(gone_from_proc(left)) << "what the command left outlived its stopped keeper";
  }
  // The run's stop (the kill switch, quitting) while the keeper is stopped.
  {
    const std::string kfile = dir.str() + "/k2";
    const std::string arg = testing::unique_sleep_arg(2);
    RunLimits limits;
    limits.stop = std::make_shared<RunStop>();
    auto run = std::async(std::launch::async, [&] {
      return run_captured(kept_sh("kill -STOP $PPID; echo $PPID > '" + kfile + "'; exec sleep " + arg, "stopped-2"),
                          limits);
    });
    const auto keeper = keeper_in(kfile);
    ASSERT_TRUE(keeper);
    ASSERT_TRUE(testing::wait_until([&] { return testing::pids_with_arg(arg).size() == 1; }));
    limits.stop->stop();
    const RunResult r = run.get();
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(testing::wait_until([&] { return !alive(*keeper); }));
    EXPECT_TRUE(gone_from_proc(arg));
  }
  // stop_held after the answer, with a keeper stopped by what the command left.
  {
    const std::string kfile = dir.str() + "/k3";
    const std::string arg = testing::unique_sleep_arg(3);
    const RunResult r = run_captured(
        kept_sh("echo $PPID > '" + kfile + "'; (setsid sh -c 'sleep 0.2; kill -STOP " +
                    "$(cat \"" + kfile + "\"); exec sleep " + arg + "' > /dev/null 2>&1 &); echo hi",
                "stopped-3"),
        RunLimits{});
    EXPECT_EQ(r.exit_code, 0);
    const auto keeper = keeper_in(kfile);
    ASSERT_TRUE(keeper);
    ASSERT_TRUE(testing::wait_until([&] {
      return testing::pids_with_arg(arg).size() == 1 &&
             testing::process_state(*keeper) == 'T';
    }));
    EXPECT_EQ(stop_held("stopped-3"), 1u);
    EXPECT_TRUE(testing::wait_until([&] { return !alive(*keeper); }));
    EXPECT_TRUE(gone_from_proc(arg));
  }
}

bool run_groups_here();

TEST(KeptRunKeeperKilled, TheResultIsUnknownAndWhatWasLeftEnds) {
  testing::TempDir dir;
  const std::string loop = testing::unique_sleep_arg(4);
  // As the command would escape: kill the keeper, then leave a session of its own without its
  // environment; and the same after leaving first.
  const std::vector<std::string> scripts = {
      "kill -9 $PPID; env -i setsid -f sh -c 'while :; do sleep 0.05; done' " + loop + "; sleep 3; exit 7",
      "env -i setsid -f sh -c 'while :; do sleep 0.05; done' " + loop + "; sleep 0.3; kill -9 $PPID; sleep 3; exit 7",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    const RunResult r = run_captured(kept_sh(script, "killed"), RunLimits{});
    EXPECT_EQ(r.failure, RunResult::Failure::Unknown);
    EXPECT_NE(r.error.find("the command's result is unknown"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("before starting"), std::string::npos) << r.error;
    EXPECT_FALSE(r.exit_code);
    if (&script == &scripts[0] && !run_groups_here()) {
      // Without a group, a process that empties its environment once its keeper is gone and
      // before anything held it is the marked way's known escape (README).
      for (uint32_t pid : testing::pids_with_arg(loop)) ::kill(static_cast<pid_t>(pid), SIGKILL);
      continue;
    }
    EXPECT_TRUE(gone_from_proc(loop)) << "what the command left survived its keeper";
  }
}

TEST(KeptRunReportForged, TheCommandCannotWriteIntoItsKeepersReport) {
  // A whole "ended, status 0" report, and one stray byte.
  const std::vector<std::pair<std::string, int>> cases = {
      {"printf '\\003\\000\\000\\000\\000\\000\\000\\000' > /proc/$PPID/fd/3 && echo wrote; exit 5", 5},
      {"printf x > /proc/$PPID/fd/3 && echo wrote; exit 0", 0},
  };
  for (const auto& [script, code] : cases) {
    SCOPED_TRACE(script);
    const RunResult r = run_captured(kept_sh(script, "forged"), RunLimits{});
    EXPECT_EQ(r.failure, RunResult::Failure::None) << r.error;
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(r.out, "") << "the report channel could be opened";
  }
}

// To a command of the same user (not root) the keeper is closed: its descriptors cannot be listed
// or opened through /proc, while the command's own can.
TEST(KeptRunReportForged, TheKeeperIsClosedToItsOwnUser) {
  if (testing::ran_unprivileged()) return;
  ASSERT_NE(::geteuid(), 0u);
  const RunResult r = run_captured(
      kept_sh("ls /proc/$$/fd > /dev/null && echo own; ls /proc/$PPID/fd > /dev/null 2>&1 && echo keeper; "
              "cat /proc/$PPID/fd/3 > /dev/null 2>&1 || echo closed",
              "closed"),
      RunLimits{});
  EXPECT_EQ(r.failure, RunResult::Failure::None) << r.error;
  EXPECT_EQ(r.out, "own\nclosed\n");
}

TEST(KeptRunKeeperSilent, ItIsEndedAndTheAnswerNamesIt) {
  testing::TempDir dir;
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "deaf" : "silent");
    const std::string arg = testing::unique_sleep_arg(deaf ? 6 : 5);
    const std::string keeper = dir.str() + (deaf ? "/deaf-keeper" : "/silent-keeper");
    {
      std::ofstream f(keeper);
      f << "#!/bin/sh\n" << (deaf ? "trap '' TERM USR1 INT HUP\n" : "") << "exec sleep " << arg << "\n";
    }
    fs::permissions(keeper, fs::perms::owner_all);
    use_keeper_program(keeper);
    RunLimits limits;
    limits.keeper_start_ms = 300;
    limits.stop = std::make_shared<RunStop>();
    // Unheard until the bound: the keeper is ended and named.
    const RunResult r = run_captured(kept_sh("echo never", "silent"), limits);
    EXPECT_EQ(r.failure, RunResult::Failure::Unknown);
    EXPECT_NE(r.error.find(keeper), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("did not report the command's start within 300 ms"), std::string::npos) << r.error;
    EXPECT_TRUE(gone_from_proc(arg));
    // Stopped before the bound: the stop ends it too.
    limits.keeper_start_ms = 600000;
    auto run = std::async(std::launch::async, [&] { return run_captured(kept_sh("echo never", "silent"), limits); });
    ASSERT_TRUE(testing::wait_until([&] { return testing::pids_with_arg(arg).size() == 1; }));
    limits.stop->stop();
    EXPECT_TRUE(run.get().stopped);
    EXPECT_TRUE(gone_from_proc(arg));
    testing::use_program_as_keeper();
  }
}

// Two hundred command lines running (seventy under the sanitizers) hold no thread: the program's
// threads stay as they were, and a quick command beside them answers at once.
// Runs with a keeper and without one alike: the run loop serves them, no thread waits.
TEST(KeptRunManyRunning, TwoHundredHoldNoThreadAndAQuickOneAnswers) {
  const auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  for (const std::string tag : {"many", ""}) {
    SCOPED_TRACE(tag.empty() ? "without a keeper" : "kept");
    // The loop's own thread is there before the count.
    (void)run_captured(kept_sh("true", "many"), RunLimits{});
    const size_t before = threads();
    const std::string arg = testing::unique_sleep_arg(tag.empty() ? 8 : 7);
    constexpr int kRuns = testing::kManyRunningCommands;
    RunLimits limits;
    limits.stop = std::make_shared<RunStop>();
    std::atomic<int> answered{0}, stopped{0};
    for (int i = 0; i < kRuns; ++i)
      run_captured_async(kept_sh("exec sleep " + arg, tag), limits, [&](RunResult r) {
        if (r.stopped) ++stopped;
        ++answered;
      });
    ASSERT_TRUE(testing::wait_until([&] { return testing::pids_with_arg(arg).size() == kRuns; }));
    EXPECT_LE(threads(), before) << "running commands hold threads";
    const RunResult quick = run_captured(kept_sh("echo quick", tag), RunLimits{});
    EXPECT_EQ(quick.out, "quick\n");
    EXPECT_EQ(answered.load(), 0);
    limits.stop->stop();
    EXPECT_TRUE(testing::wait_until([&] { return answered.load() == kRuns; }));
    EXPECT_EQ(stopped.load(), kRuns);
    EXPECT_TRUE(gone_from_proc(arg));
  }
}

// A run without a keeper answers the same whether a thread waits for it or the run loop serves it:
// exit codes, signals, output, the time limit, and a stop (with what it left in its group).
TEST(PlainRunOnTheLoop, AnswersAsTheRunThatWaits) {
  struct Case {
    std::string script;
    uint64_t timeout_ms = 30000;
    bool stop = false;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 3"},
      {"kill -USR2 $$"},
      {"echo before; exec sleep 30", 300},
      {"trap '' TERM; echo deaf; touch \"$READY\"; sleep 30 & wait", 30000, true},
      {"sleep 30 & echo left", 30000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult got[2];
    for (int async = 0; async < 2; ++async) {
      RunLimits limits;
      limits.timeout_ms = c.timeout_ms;
      limits.drain_ms = 200;
      limits.stop = std::make_shared<RunStop>();
      std::promise<RunResult> answer;
      auto done = answer.get_future();
      testing::TempDir dir;
      const std::string ready = dir.str("ready");
      SpawnSpec spec = kept_sh(c.script, "");
      spec.env = {{"READY", ready}};
      std::thread waiting;
      if (async)
        run_captured_async(spec, limits, [&](RunResult r) { answer.set_value(std::move(r)); });
      else
        waiting = std::thread([&] { answer.set_value(run_captured(spec, limits)); });
      if (c.stop) {
        ASSERT_TRUE(testing::wait_until([&] { return fs::exists(ready); }));
        limits.stop->stop();
      }
      got[async] = done.get();
      if (waiting.joinable()) waiting.join();
    }
    EXPECT_EQ(got[0].failure, got[1].failure);
    EXPECT_EQ(got[0].exit_code, got[1].exit_code);
    EXPECT_EQ(got[0].signal, got[1].signal);
    EXPECT_EQ(got[0].timed_out, got[1].timed_out);
    EXPECT_EQ(got[0].stopped, got[1].stopped);
    EXPECT_EQ(got[0].out, got[1].out);
    EXPECT_EQ(got[0].err, got[1].err);
  }
}

// What a stop answers, by one rule for every kind of run: a command that ended by itself before the
// stop answers its own end (exit code, output), however late its keeper reports it, and what it left
// is ended; one the stop ended answers the stop, never the exit status the stop made it end with.
TEST(StopAnswer, ACommandThatEndedAnswersItsEndAndOnlyOneTheStopEndedIsStopped) {
  enum class Way { Kept, Plain, Waited };
  unsigned n = 0;
  for (Way way : {Way::Kept, Way::Plain, Way::Waited}) {
    for (bool ended_first : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(way)) + (ended_first ? " ended first" : " ended by the stop"));
      testing::TempDir dir;
      const std::string pid_file = dir.str("pid");
      const std::string left = testing::unique_sleep_arg(20 + n++);
      // Deaf to SIGTERM, it leaves a sleep holding its output. Kept, it stops its keeper first, so
      // the keeper's report comes only once the stop has woken it.
      std::string script = "trap '' TERM; echo done; (exec sleep " + left + ") & ";
      if (ended_first)
        script += std::string(way == Way::Kept ? "kill -STOP $PPID; " : "") + "echo $$ > '" + pid_file + "'; exit 0";
      else
        script += "echo $$ > '" + pid_file + "'; trap 'exit 143' TERM; while :; do sleep 0.05; done";
      RunLimits limits;
      limits.stop = std::make_shared<RunStop>();
      limits.drain_ms = 60000;
      const SpawnSpec spec = kept_sh(script, way == Way::Kept ? "stop-answer" : "");
      std::promise<RunResult> answer;
      auto got = answer.get_future();
      std::thread waiting;
      if (way == Way::Waited)
        waiting = std::thread([&] { answer.set_value(run_captured(spec, limits)); });
      else
        run_captured_async(spec, limits, [&](RunResult r) { answer.set_value(std::move(r)); });
      const auto pid = pid_in(pid_file);
      const bool ready = pid && testing::wait_until([&] {
        return testing::pids_with_arg(left).size() == 1 && (!ended_first || !alive(*pid));
      });
      limits.stop->stop();
      const RunResult r = got.get();
      if (waiting.joinable()) waiting.join();
      ASSERT_TRUE(ready);
      if (ended_first) {
        EXPECT_FALSE(r.stopped);
        EXPECT_EQ(r.failure, RunResult::Failure::None) << r.error;
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "done\n");
      } else {
        EXPECT_TRUE(r.stopped);
        EXPECT_FALSE(r.exit_code) << "an exit status the stop caused: " << *r.exit_code;
        EXPECT_FALSE(r.signal);
      }
      EXPECT_TRUE(gone_from_proc(left)) << "what the command left outlived the stop";
    }
  }
}

// The same rule for a stop that comes while the keeper starts (the keeper holds itself there,
// stopped, until the stop wakes it): before it runs its command, nothing runs; before it has
// reported the command's start, a command that had ended by then answers its own end and output,
// one still running answers the stop.
TEST(StopAnswer, AStopBeforeTheStartWasReportedAnswersWhatTheCommandDidByThen) {
  enum class Then { NotRun, Ended, Running };
  for (Then then : {Then::Ended, Then::Running, Then::NotRun}) {
    SCOPED_TRACE(then == Then::Ended ? "ended first" : then == Then::Running ? "ended by the stop" : "not run");
    testing::TempDir dir;
    const std::string pids = dir.str("pids");
    // Its own argument (the script's $0) names the keeper and the command in /proc.
    const std::string arg = testing::unique_sleep_arg(32);
    // The shell from a file of the test's own: whether it was run at all is whether it was opened.
    const std::string shell = dir.str("sh");
    fs::copy_file("/bin/sh", shell);
    const core::UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(opens);
    ASSERT_GE(::inotify_add_watch(opens.get(), shell.c_str(), IN_OPEN), 0);
    SpawnSpec spec = kept_sh("echo ran; echo $$ $PPID > '" + pids + ".tmp'; mv '" + pids + ".tmp' '" + pids + "'; " +
                                 (then == Then::Ended ? "exit 3" : "exec sleep " + arg),
                             "held-start");
    spec.program = shell;
    spec.args.push_back(arg);
    spec.env[keeper::kTestHoldEnv] = then == Then::NotRun ? keeper::kHoldBeforeRun : keeper::kHoldBeforeReport;
    RunLimits limits;
    limits.stop = std::make_shared<RunStop>();
    limits.keeper_start_ms = 600000;
    std::promise<RunResult> answer;
    auto got = answer.get_future();
    run_captured_async(spec, limits, [&](RunResult r) { answer.set_value(std::move(r)); });
    // The keeper held; the command not run, ended (a zombie nobody has collected) or running.
    uint32_t command = 0, keeper = 0;
    const bool ready = testing::wait_until([&] {
      if (then == Then::NotRun) {
        const auto found = testing::pids_with_arg(arg);
        keeper = found.size() == 1 ? found[0] : 0;
        return keeper && testing::process_state(keeper) == 'T';
      }
      std::ifstream f(pids);
      if (!(f >> command >> keeper) || testing::process_state(keeper) != 'T') return false;
      return then == Then::Ended ? testing::process_state(command) == 'Z' : testing::pids_with_arg(arg).size() == 2;
    });
    limits.stop->stop();
    const RunResult r = got.get();
    ASSERT_TRUE(ready);
    if (then == Then::Ended) {
      EXPECT_FALSE(r.stopped) << "a command that had run to its end was answered as stopped";
      EXPECT_EQ(r.failure, RunResult::Failure::None) << r.error;
      EXPECT_EQ(r.exit_code, 3);
      EXPECT_EQ(r.out, "ran\n");
    } else {
      EXPECT_TRUE(r.stopped);
      EXPECT_FALSE(r.exit_code) << "an exit status the stop caused: " << *r.exit_code;
      EXPECT_FALSE(r.signal);
    }
    char event[4096];
    EXPECT_EQ(::read(opens.get(), event, sizeof event) > 0, then != Then::NotRun) << "whether the command ran";
    EXPECT_TRUE(gone_from_proc(arg)) << "the keeper or the command outlived the stop";
  }
}

// Runs ending while others start from several threads: a child just started holds a copy of every
// descriptor until its exec, so an ended run's pipe or pidfd must leave the loop's set before it
// closes, or its events name a run that is gone (the sanitizers see it).
TEST(PlainRunOnTheLoop, ManyStartedFromManyThreadsEachAnswerTheirOwnOutput) {
  constexpr int kThreads = 8, kEach = 40;
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, RunResult> answers;
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t)
    starters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        RunLimits limits;
        limits.timeout_ms = 60000;
        run_captured_async(kept_sh("printf %s " + std::to_string(n), ""), limits, [&, n](RunResult r) {
          std::lock_guard lock(mu);
          answers[n] = std::move(r);
          cv.notify_all();
        });
      }
    });
  for (auto& s : starters) s.join();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, testing::kGenerousWait, [&] { return answers.size() == kThreads * kEach; }))
      << answers.size() << " answered";
  for (const auto& [n, r] : answers) {
    EXPECT_EQ(r.out, std::to_string(n));
    EXPECT_EQ(r.exit_code, 0) << n;
  }
}

TEST(SpawnNul, BrowserAndServiceManagerRefuseToo) {
  EXPECT_EQ(make_desktop_opener(fixed_environment({}), system_process_runner())->reveal("/tmp\0/etc"s).error(), "path contains a NUL character");
  RunResult r = make_systemd_user_services()->status("svc\0x"s, 100, 100);
  EXPECT_EQ(r.failure, RunResult::Failure::Start);
  EXPECT_EQ(r.error, "service name contains a NUL character");
}

// Whether this machine keeps runs apart in a cgroup each: a kept run finds itself in one.
bool run_groups_here() {
  use_run_groups(std::nullopt);
  const RunResult r = run_captured(kept_sh("cat /proc/self/cgroup", "groups-probe"), RunLimits{});
  return r.out.find("velmo-run-") != std::string::npos;
}

// Param: true for the group way (a cgroup per run), false for the marked way (groups made
// unavailable), which is all a machine without cgroup delegation has.
class RunOwnership : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !run_groups_here())
      GTEST_SKIP() << "no cgroup this program may make groups in here: only the marked way is tested";
    use_run_groups(GetParam() ? std::nullopt : std::optional<std::string>(""));
  }
  void TearDown() override { use_run_groups(std::nullopt); }
};

// The user's own processes (an application that detached with setsid -f, a background task) outlive
// a lost run and the stop of every run; what the run started ends with the stop, wherever it went.
TEST_P(RunOwnership, AStopEndsWhatTheRunStartedAndNothingOfTheUsers) {
  const std::string app = testing::unique_sleep_arg(61), task = testing::unique_sleep_arg(62);
  const std::string escaped = testing::unique_sleep_arg(63), marked = testing::unique_sleep_arg(64);
  ChildReaper reaper;
  SpawnSpec detaching;
  detaching.program = "setsid";
  detaching.args = {"-f", "sleep", app};
  ASSERT_TRUE(spawn_detached(detaching, reaper).pid);
  SpawnSpec bg;
  bg.program = "sleep";
  bg.args = {task};
  ASSERT_TRUE(spawn_to_files(bg, -1, -1, reaper).pid);
  ASSERT_TRUE(testing::wait_until([&] { return !testing::pids_with_arg(app).empty(); }));

  const std::string tag = GetParam() ? "ownership-group" : "ownership-marked";
  // A lost run answers what the command wrote.
  const RunResult lost = run_captured(kept_sh("echo before; kill -9 $PPID; sleep 3", tag), RunLimits{});
  EXPECT_EQ(lost.failure, RunResult::Failure::Unknown);
  EXPECT_EQ(lost.out, "before\n");
  // Escapes: a session of its own and an ended parent, the keeper killed before it can look; with an
  // emptied environment, and with the environment kept.
  const RunResult a = run_captured(
      kept_sh("setsid sh -c \"env -i sleep " + escaped + " & exit\"; kill -9 $PPID; sleep 40", tag), RunLimits{});
  const RunResult b =
      run_captured(kept_sh("setsid sh -c \"sleep " + marked + " & exit\"; kill -9 $PPID; sleep 40", tag), RunLimits{});
  EXPECT_EQ(a.failure, RunResult::Failure::Unknown);
  EXPECT_EQ(b.failure, RunResult::Failure::Unknown);
  // What the kill switch and quitting do.
  stop_held(tag);
  end_held(tag, 5000);

  EXPECT_TRUE(gone_from_proc(marked)) << "a process carrying the run's mark survived";
  if (GetParam()) {
    EXPECT_TRUE(gone_from_proc(escaped)) << "a process in the run's group survived";
  } else {
    // The marked way's known escape (README): nothing names that process as the run's.
    for (uint32_t pid : testing::pids_with_arg(escaped)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  EXPECT_EQ(testing::pids_with_arg(app).size(), 1u) << "the user's detached application was ended";
  EXPECT_EQ(testing::pids_with_arg(task).size(), 1u) << "a background task was ended";
  for (const auto& arg : {app, task})
    for (uint32_t pid : testing::pids_with_arg(arg)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// A command that makes a group inside its run's group and moves a child into it: the stop ends
// both, and the run's group goes with the group inside it.
TEST(RunGroups, ARunGroupGoesWithTheGroupsMadeInsideIt) {
  if (!run_groups_here()) GTEST_SKIP() << "no cgroup this program may make groups in here";
  const std::string arg = testing::unique_sleep_arg(30);
  const std::string script =
      "g=$(awk '$9 == \"cgroup2\" { print $5; exit }' /proc/self/mountinfo)$(sed -n 's/^0:://p' /proc/self/cgroup); "
      "echo \"$g\"; mkdir \"$g/inner\" && (echo 0 > \"$g/inner/cgroup.procs\" && exec sleep " + arg + ") & exec sleep " + arg;
  RunLimits limits;
  limits.stop = std::make_shared<RunStop>();
  std::promise<RunResult> answer;
  auto got = answer.get_future();
  run_captured_async(kept_sh(script, "inner-groups"), limits, [&](RunResult r) { answer.set_value(std::move(r)); });
  const bool both = testing::wait_until([&] { return testing::pids_with_arg(arg).size() == 2; });
  limits.stop->stop();
  const RunResult r = got.get();
  ASSERT_TRUE(both);
  EXPECT_TRUE(r.stopped);
  const std::string group = r.out.substr(0, r.out.find('\n'));
  ASSERT_NE(group.find("velmo-run-"), std::string::npos) << r.out;
  EXPECT_TRUE(gone_from_proc(arg));
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(group); })) << group << " was left";
}

INSTANTIATE_TEST_SUITE_P(Ways, RunOwnership, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Group" : "Marked"; });

}  // namespace
}  // namespace velmo::platform
