// What a stop ends in the real program: what the approved actions started, never the user's own
// processes; and every child gets the limits the program was started with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/headless_agent.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

core::Json approved(const std::string& program, const std::vector<std::string>& args) {
  return {{"a", {{"program", program}, {"args", args}, {"token", "approve:x"}, {"timeout_ms", 60000}}}};
}

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

void end_all(const std::string& arg) {
  for (uint32_t pid : pids_with_arg(arg)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// An application opened with orvu_open_app that detaches, a background task and the editor the
// opener starts outlive a lost run, the kill switch and quitting; the escape shape ends.
TEST(RunOwnershipHeadless, TheUsersProcessesOutliveEveryStop) {
  TempDir dir;
  const std::string app = unique_sleep_arg(71), task = unique_sleep_arg(72), editor = unique_sleep_arg(73);
  const std::string escaped = unique_sleep_arg(74);
  // The opener (xdg-open) starts an editor that detaches, as desktop openers do.
  fs::create_directories(dir.str("bin"));
  {
    std::ofstream opener(dir.str("bin/xdg-open"));
    opener << "#!/bin/sh\nsetsid -f sleep " << editor << " > /dev/null 2>&1\n";
  }
  ::chmod(dir.str("bin/xdg-open").c_str(), 0755);
  HeadlessAgent::Options opts;
  opts.env["PATH"] = dir.str("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  HeadlessAgent agent(opts);

  // The user's processes start while a run that is about to lose its keeper runs.
  core::Json lost_line = {{"id", "lost"}, {"cmd", "orvu_run_command"}};
  lost_line["args"] = approved("sh", {"-c", "echo before; sleep 1; kill -9 $PPID; sleep 3"});
  agent.send_line(lost_line.dump());
  agent.ok("orvu_open_app", {{"a", {{"path", "/usr/bin/setsid"}, {"args", {"-f", "sleep", app}}, {"token", "approve:x"}}}});
  agent.ok("local_bg_start", {{"command", "sleep " + task}});
  agent.ok("open_path_in_os", {{"path", dir.str()}});
  for (const auto& arg : {app, task, editor})
    ASSERT_TRUE(wait_until([&] { return !pids_with_arg(arg).empty(); })) << arg;

  // A lost run answers the output it had.
  const auto lost_answer = agent.wait_answer("lost", kGenerousWait);
  ASSERT_TRUE(lost_answer);
  const core::Json lost = (*lost_answer)["ok"];
  EXPECT_EQ(lost["ok"], false);
  EXPECT_TRUE(lost["exit_code"].is_null());
  EXPECT_EQ(lost["stdout"], "before\n");
  const core::Json safe = agent.ok("run_safe_command", {{"args", {{"program", "sh"}, {"script", "echo safe; kill -9 $PPID; sleep 3"}}}});
  EXPECT_EQ(safe["stdout"], "safe\n");
  EXPECT_EQ(safe["exit_code"], -1);
  EXPECT_NE(safe["stderr"].get<std::string>().find("result is unknown"), std::string::npos) << safe.dump();

  // The group way where a command finds itself in a group of its own; else the marked way.
  const bool groups = agent.ok("orvu_run_command", approved("cat", {"/proc/self/cgroup"}))["stdout"]
                          .get<std::string>()
                          .find("velmo-run-") != std::string::npos;
  // An emptied environment in a session of its own, the keeper killed before it looks.
  agent.ok("orvu_run_command",
           approved("sh", {"-c", "setsid sh -c \"env -i sleep " + escaped + " & exit\"; kill -9 $PPID; sleep 40"}));
  agent.ok("orvu_set_killed", {{"killed", true}});
  if (groups) {
    EXPECT_TRUE(wait_until([&] { return pids_with_arg(escaped).empty(); })) << "the escape outlived the kill switch";
  } else {
    end_all(escaped);  // the marked way's known escape (README)
  }
  agent.ok("orvu_set_killed", {{"killed", false}});
  EXPECT_EQ(agent.finish(), 0);

  for (const auto& arg : {app, task, editor}) {
    EXPECT_EQ(pids_with_arg(arg).size(), 1u) << arg << " was ended by a stop";
    end_all(arg);
  }
}

// `ulimit -Sn` in every kind of child is the soft limit the program was started with, after the
// program has raised its own for the commands it keeps.
// The program killed while its approved commands run (one deaf to SIGTERM): their keepers notice it
// is gone and end them, as quitting would; nothing is left once the commands' limit has passed.
TEST(RunOwnershipHeadless, AKilledProgramLeavesNoCommandRunning) {
  TempDir dir;
  // Longer than the generous wait below: only a stop ends them in time.
  const std::string plain = "2" + unique_sleep_arg(75), deaf = "2" + unique_sleep_arg(76);
  HeadlessAgent agent;
  const auto keeper_file = [&](const std::string& name) { return dir.str(name); };
  core::Json a = {{"id", "a"}, {"cmd", "orvu_run_command"}};
  a["args"] = {{"a", {{"program", "sh"}, {"args", {"-c", "echo $PPID > '" + keeper_file("ka") + "'; exec sleep " + plain}},
                      {"token", "approve:x"}, {"timeout_ms", 3000}}}};
  core::Json b = {{"id", "b"}, {"cmd", "orvu_run_command"}};
  b["args"] = {{"a", {{"program", "sh"},
                      {"args", {"-c", "trap '' TERM; echo $PPID > '" + keeper_file("kb") + "'; exec sleep " + deaf}},
                      {"token", "approve:x"}, {"timeout_ms", 3000}}}};
  agent.send_line(a.dump());
  agent.send_line(b.dump());
  std::vector<pid_t> keepers;
  for (const char* name : {"ka", "kb"}) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(keeper_file(name)) && !file_text(keeper_file(name)).empty(); }));
    keepers.push_back(static_cast<pid_t>(std::stol(file_text(keeper_file(name)))));
  }
  ASSERT_TRUE(wait_until([&] { return pids_with_arg(plain).size() == 1 && pids_with_arg(deaf).size() == 1; }));
  // The run's group, where the machine gives one: "0::<path>" of the keeper's cgroup.
  std::string group;
  {
    const std::string cg = file_text("/proc/" + std::to_string(keepers[0]) + "/cgroup");
    const size_t at = cg.find("0::");
    const std::string path = at == std::string::npos ? "" : cg.substr(at + 3, cg.find('\n', at) - at - 3);
    if (path.find("velmo-run-") != std::string::npos)
      for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        if (fs::exists(std::string(mount) + path)) group = std::string(mount) + path;
  }
  agent.signal(SIGKILL);
  agent.wait_exit();
  EXPECT_TRUE(wait_until([&] { return pids_with_arg(plain).empty() && pids_with_arg(deaf).empty(); }))
      << "a command outlived its killed program";
  for (pid_t k : keepers) EXPECT_TRUE(wait_until([&] { return !running(static_cast<uint32_t>(k)); })) << "keeper " << k;
  end_all(plain);
  end_all(deaf);
  if (group.empty()) return;
  // The next start removes the groups the killed program left.
  HeadlessAgent next;
  next.ok("orvu_run_command", approved("true", {}));
  EXPECT_FALSE(fs::exists(group)) << group << " was left";
  EXPECT_EQ(next.finish(), 0);
}

TEST(ChildLimitsHeadless, EveryChildGetsTheProgramsStartingDescriptorLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 1000) GTEST_SKIP() << "the hard limit leaves no room below it";
  // The program starts with a soft limit below its hard one, as from a desktop session.
  rlimit lowered = mine;
  lowered.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  TempDir dir;
  HeadlessAgent agent;
  ::setrlimit(RLIMIT_NOFILE, &mine);

  const core::Json kept = agent.ok("orvu_run_command", approved("sh", {"-c", "ulimit -Sn"}));
  EXPECT_EQ(kept["stdout"], "1000\n");
  const core::Json safe = agent.ok("run_safe_command", {{"args", {{"program", "sh"}, {"script", "ulimit -Sn"}}}});
  EXPECT_EQ(safe["stdout"], "1000\n");
  const std::string opened = dir.str("opened"), bg = dir.str("bg");
  agent.ok("orvu_open_app",
           {{"a", {{"path", "/bin/sh"}, {"args", {"-c", "ulimit -Sn > " + opened + ".tmp; mv " + opened + ".tmp " + opened}}, {"token", "approve:x"}}}});
  agent.ok("local_bg_start", {{"command", "ulimit -Sn > " + bg + ".tmp; mv " + bg + ".tmp " + bg}});
  ASSERT_TRUE(wait_until([&] { return fs::exists(opened) && fs::exists(bg); }));
  EXPECT_EQ(file_text(opened), "1000\n");
  EXPECT_EQ(file_text(bg), "1000\n");
  EXPECT_EQ(agent.finish(), 0);
}

}  // namespace
}  // namespace velmo::testing
