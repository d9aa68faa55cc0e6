#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <regex>

#include "local_plane_fixture.hpp"
#include "core/format.hpp"
#include "core/paths.hpp"
#include "support/proc_scan.hpp"

namespace velmo::testing {
namespace {

using LocalBgTest = LocalPlaneTest;

TEST(LocalBgTrim, TrailingAmpersandsAndBlanks) {
  const std::pair<const char*, const char*> cases[] = {
      {"  sleep 30 &  ", "sleep 30"}, {"& &", "&"}, {"a & b &", "a & b"}, {" \t&&&", ""}, {"\u3000ls\u00a0", "ls"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(local_bg::trim_bg_command(in), want) << in;
}

TEST_F(LocalBgTest, StartTailAndCompletion) {
  auto t = run("local_bg_start", {{"command", "printf 'one\\r\\ntwo\\nthree\\n'; printf 'bad\\377' >&2 &"}});
  std::string id = t["task_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("bg_[0-9a-f]{16,}")));
  EXPECT_EQ(t["label"], "");
  EXPECT_EQ(t["cwd"], "");
  EXPECT_EQ(t["state"], "running");
  EXPECT_TRUE(t["exit_code"].is_null());
  EXPECT_TRUE(std::string(t["started_at"]).rfind("ts:", 0) == 0);
  std::string out_path = t["stdout_path"];
  EXPECT_EQ(out_path, local_bg::bg_log_dir(*bundle.env) + "/" + id + ".out.log");
  EXPECT_EQ(std::string(t["stderr_path"]), local_bg::bg_log_dir(*bundle.env) + "/" + id + ".err.log");
  // Logs live in a folder of ours alone.
  struct stat st {};
  ASSERT_EQ(::stat(out_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(local_bg::bg_log_dir(*bundle.env).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(eventually([&] { return run("local_bg_check", {{"taskId", id}})["state"] == "completed"; }));
  auto c = run("local_bg_check", {{"taskId", id}, {"tailLines", 2}});
  EXPECT_EQ(c["stdout_tail"], "two\nthree");
  EXPECT_EQ(c["stderr_tail"], "bad\xEF\xBF\xBD");  // an invalid byte does not blank the tail
  EXPECT_EQ(run("local_bg_check", {{"taskId", id}, {"tailLines", 0}})["stdout_tail"], "");
  auto l = run("local_bg_list");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["state"], "completed");
}

// Each background task's shell lets go of its descriptor once it has ended and been collected:
// ten thousand tasks under a desktop's default limit of 1,024 descriptors leave the count flat, and
// the program can still open files.
TEST_F(LocalBgTest, TenThousandTasksLeaveTheDescriptorCountFlat) {
  const auto open_descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{was};
  rlimit low = was;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The first task starts the reaper's thread; the count is taken once that is there.
  run("local_bg_start", {{"command", "true"}});
  const size_t before = open_descriptors();
  constexpr int kTasks = 10000;
  for (int i = 0; i < kTasks; ++i) {
    auto t = run("local_bg_start", {{"command", "true"}});
    ASSERT_EQ(t["state"], "running") << "task " << i;
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + 8; }))
      << open_descriptors() << " open, " << before << " before";
  auto list = run("local_bg_list");
  ASSERT_EQ(list.size(), static_cast<size_t>(kTasks + 1));
  EXPECT_TRUE(eventually([&] {
    for (const auto& t : run("local_bg_list"))
      if (t["state"] != "completed") return false;
    return true;
  }));
  // A task's record keeps its result after its descriptor has gone.
  const std::string id = list[kTasks / 2]["task_id"];
  EXPECT_EQ(run("local_bg_check", {{"taskId", id}})["state"], "completed");
}

TEST_F(LocalBgTest, CancelStopsTheWholeGroup) {
  auto t = run("local_bg_start", {{"command", "sleep 300 & sleep 301 | cat; wait"}, {"label", "dev"}});
  std::string id = t["task_id"];
  uint32_t pid = t["pid"];
  ASSERT_TRUE(eventually([&] { return live_group_members(pid).size() >= 4; })) << live_group_members(pid).size();
  auto c = run("local_bg_cancel", {{"taskId", id}, {"signal", "SIGKILL"}});
  EXPECT_EQ(c.dump(), R"({"task_id":")" + id + R"(","pid":)" + std::to_string(pid) + R"(,"killed":true})");
  EXPECT_TRUE(eventually([&] { return live_group_members(pid).empty(); })) << live_group_members(pid).size();
  auto l = run("local_bg_list");
  EXPECT_EQ(l[0]["state"], "cancelled");
  EXPECT_EQ(l[0]["exit_code"], -15);
  // The shell is collected; a check then finds it gone and stores "completed", keeping -15.
  ASSERT_TRUE(eventually([&] { return run("local_bg_check", {{"taskId", id}})["state"] == "completed"; }));
  EXPECT_EQ(run("local_bg_list")[0]["state"], "completed");
  EXPECT_EQ(run("local_bg_list")[0]["exit_code"], -15);
}

// Starts a process with exactly the pid `pid` (clone3 with set_tid; needs CAP_SYS_ADMIN) that leads
// a process group of its own and waits to be signalled. Answers its pid, or -errno.
pid_t start_with_pid(pid_t pid) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&pid);
  args.set_tid_size = 1;
  long r = ::syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  return r < 0 ? -errno : static_cast<pid_t>(r);
}

// A task whose shell has ended is never signalled: its pid, collected, may lead another process
// group by now. Here it does: a new group leader is given the very pid the task had.
TEST_F(LocalBgTest, CancelAfterTheShellEndedSignalsNobodyEvenWhenItsPidIsReused) {
  auto t = run("local_bg_start", {{"command", "true"}});
  const std::string id = t["task_id"];
  const pid_t pid = t["pid"];
  ASSERT_TRUE(eventually([&] { return run("local_bg_check", {{"taskId", id}})["state"] == "completed"; }));
  // Collected: the pid is free.
  ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  const pid_t other = start_with_pid(pid);
  if (other == -EPERM || other == -ENOSYS || other == -EINVAL) GTEST_SKIP() << "cannot choose a pid here";
  if (other == -EEXIST) GTEST_SKIP() << "the pid was taken by another process meanwhile";
  ASSERT_EQ(other, pid);
  const int other_fd = static_cast<int>(::syscall(SYS_pidfd_open, other, 0));
  ASSERT_TRUE(eventually([&] { return ::getpgid(other) == other; }));

  auto c = run("local_bg_cancel", {{"taskId", id}});
  EXPECT_EQ(c["killed"], false) << c.dump();
  // The other group lives on; the task is as it was.
  pollfd p{other_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the process that took over the pid was signalled";
  EXPECT_EQ(run("local_bg_list")[0]["state"], "completed");
  EXPECT_TRUE(run("local_bg_list")[0]["exit_code"].is_null());

  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(other_fd);
}

// The shell has ended, but the "sleep" it put in the background runs on in its group: a cancel
// still stops that, whether or not the shell has been collected yet.
TEST_F(LocalBgTest, CancelAfterTheShellEndedStopsWhatItLeftInItsGroup) {
  auto t = run("local_bg_start", {{"command", "sleep 300 & echo started"}});
  const std::string id = t["task_id"];
  const uint32_t pid = t["pid"];
  ASSERT_TRUE(eventually([&] {
    auto c = run("local_bg_check", {{"taskId", id}});
    return c["state"] == "completed" && c["stdout_tail"] == "started";
  }));
  ASSERT_EQ(live_group_members(pid).size(), 1u);  // the sleep, the shell gone

  auto c = run("local_bg_cancel", {{"taskId", id}});
  EXPECT_EQ(c["killed"], true) << c.dump();
  EXPECT_TRUE(eventually([&] { return live_group_members(pid).empty(); })) << live_group_members(pid).size();
  EXPECT_EQ(run("local_bg_list")[0]["state"], "cancelled");
  EXPECT_EQ(run("local_bg_list")[0]["exit_code"], -15);

  // Nothing left: a second cancel signals nobody.
  EXPECT_EQ(run("local_bg_cancel", {{"taskId", id}})["killed"], false);
}

// A session whose $XDG_RUNTIME_DIR names a folder that does not exist: the logs go to the per-user
// folder in /tmp, as the README says, instead of the start failing.
TEST_F(LocalBgTest, MissingRuntimeDirFallsBackToThePerUserTmpFolder) {
  TempDir dir;
  bundle.env = platform::fixed_environment({{"XDG_RUNTIME_DIR", dir.str("gone/run")}, {"HOME", dir.str()}});
  auto t = run("local_bg_start", {{"command", "echo here"}});
  const std::string fallback = "/tmp/velmo-agent-" + std::to_string(::getuid()) + "/velmo-bg/";
  EXPECT_EQ(std::string(t["stdout_path"]).rfind(fallback, 0), 0u) << t.dump();
  const std::string id = t["task_id"];
  EXPECT_TRUE(eventually([&] { return run("local_bg_check", {{"taskId", id}})["stdout_tail"] == "here"; }));
  struct stat st {};
  EXPECT_FALSE(::stat(dir.str("gone").c_str(), &st) == 0) << "the missing runtime folder was made";
  ::unlink(std::string(t["stdout_path"]).c_str());
  ::unlink(std::string(t["stderr_path"]).c_str());
}

TEST_F(LocalBgTest, Refusals) {
  EXPECT_EQ(run("local_bg_list"), core::OJson::array());
  EXPECT_EQ(run_error("local_bg_start", {{"command", " \t &&& "}}), local_bg::kEmptyCommandText);
  EXPECT_EQ(run_error("local_bg_check", {{"taskId", "bg_nope"}}), "task not found: bg_nope");
  EXPECT_EQ(run_error("local_bg_cancel", {{"taskId", "bg_nope"}}), "task not found: bg_nope");
  EXPECT_EQ(run_error("local_bg_start", {{"command", "true"}, {"cwd", "/nonexistent/dir"}}),
            "spawn failed: No such file or directory");
  EXPECT_EQ(run_error("local_bg_start", {{"command", std::string("true\0x", 6)}}), "command contains a NUL character");
  state.service<perception::KillSwitch>().set_flag(true);
  EXPECT_NE(run_error("local_bg_start", {{"command", "true"}}).find("kill switch"), std::string::npos);
  EXPECT_EQ(run("local_bg_list"), core::OJson::array());
}

// Without a runtime folder the private folder is /tmp/velmo-agent-<uid>, where any user may have
// put something first: local_bg_start names the folder and why it is not used.
TEST_F(LocalBgTest, AFolderPlantedInTmpByAnotherUserIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder takes root";
  // A user nobody has, whose folder in /tmp nobody made: the machine's own users are not touched.
  uid_t uid = 0;
  for (uid_t u = 62000 + static_cast<uid_t>(::getpid() % 1000); u < 64000; ++u) {
    struct stat st {};
    const std::string p = "/tmp/velmo-agent-" + std::to_string(u);
    if (!::getpwuid(u) && !::getpwuid(u + 1) && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT) {
      uid = u;
      break;
    }
  }
  ASSERT_NE(uid, 0u);
  const std::string planted = "/tmp/velmo-agent-" + std::to_string(uid);
  TempDir elsewhere;
  ASSERT_EQ(::chown(elsewhere.str().c_str(), uid, uid), 0);
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string why;
  };
  const Case cases[] = {
      {"another user's folder",
       [&] {
         ::mkdir(planted.c_str(), 0700);
         (void)!::chown(planted.c_str(), uid + 1, uid + 1);
       },
       core::format(core::paths::kPrivateFolderOwnerText, uid + 1, uid)},
      {"a link to a folder of the user's", [&] { (void)!::symlink(elsewhere.str().c_str(), planted.c_str()); },
       core::paths::kPrivateFolderLinkText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    struct Unplant {
      std::string p;
      ~Unplant() {
        std::error_code ec;
        std::filesystem::remove(p, ec);
      }
    } unplant{planted};
    // The command runs as that user, in a child of this test, with no runtime folder named.
    bundle.env = platform::fixed_environment({{"HOME", elsewhere.str()}});
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string text = "could not become the user";
      if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
        try {
          text = "answered " + run("local_bg_start", {{"command", "true"}}).dump();
        } catch (const std::exception& e) {
          text = e.what();
        }
      }
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(answer, core::format(local_bg::kCreateStdoutLogText, core::format(core::paths::kPrivateFolderRefusedText, planted, c.why)));
  }
}

TEST(LocalBgTail, LastLinesOfALongLog) {
  TempDir dir;
  std::string body;
  for (int i = 1; i <= 500; ++i) body += "line " + std::to_string(i) + "\n";
  write_file(dir.str("log"), body);
  std::string tail = local_bg::tail_lines(dir.str("log"), local_bg::kDefaultTailLines);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 199);
  EXPECT_EQ(tail.substr(0, 9), "line 301\n");
  EXPECT_EQ(local_bg::tail_lines(dir.str("log"), 1000).size(), body.size() - 1);
  EXPECT_EQ(local_bg::tail_lines(dir.str("missing"), 5), "");
}

// A tail reaching back past the last 8 MiB of a log is cut there, at a character boundary, and says
// so on a line of its own; one that fits is answered whole and unmarked.
TEST(LocalBgTail, TailsBeyondTheReadCapAreMarked) {
  TempDir dir;
  const std::string line(999, 'x');
  std::string body = "the very first line\n";
  for (int i = 0; i < 9000; ++i) body += line + "\n";  // about 8.6 MiB
  write_file(dir.str("lines"), body);
  const std::string all = local_bg::tail_lines(dir.str("lines"), 100000);
  EXPECT_EQ(all.rfind(local_bg::kTailCutMarker, 0), 0u);
  EXPECT_EQ(all.find("first"), std::string::npos);
  EXPECT_LE(all.size(), local_bg::kTailReadCap + std::string(local_bg::kTailCutMarker).size());
  EXPECT_EQ(all.substr(all.size() - line.size()), line);
  EXPECT_EQ(local_bg::tail_lines(dir.str("lines"), 3), line + "\n" + line + "\n" + line);

  // One line of two-byte characters longer than the cap, the cap falling inside a character.
  std::string wide;
  for (size_t i = 0; i < (local_bg::kTailReadCap / 2) + 1000; ++i) wide += "\xc3\xa9";  // é
  write_file(dir.str("wide"), "x" + wide + "\n");
  const std::string one = local_bg::tail_lines(dir.str("wide"), 1);
  ASSERT_EQ(one.rfind(local_bg::kTailCutMarker, 0), 0u);
  const std::string rest = one.substr(std::string(local_bg::kTailCutMarker).size());
  EXPECT_EQ(rest.size(), local_bg::kTailReadCap - 2);  // less the half character and the line feed
  EXPECT_EQ(rest, wide.substr(wide.size() - rest.size()));
}

}  // namespace
}  // namespace velmo::testing
