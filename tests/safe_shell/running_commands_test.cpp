// Approved command lines that run for minutes hold no thread of the program: two hundred of them
// (seventy under the sanitizers) leave file walks, git and the other quick calls answering, and
// quitting ends every one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "support/headless_agent.hpp"
#include "support/keeper_program.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;
using namespace std::chrono_literals;

namespace velmo::testing {
namespace {

std::optional<long> parent_of(uint32_t pid) {
  const std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long ppid = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

size_t threads_of(long pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

TEST(RunningCommandLines, TwoHundredLeaveFileWalksAndGitAnsweringAndQuittingEndsThem) {
  HeadlessAgent agent;
  const std::string tree = agent.home() + "/tree";
  std::filesystem::create_directories(tree);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(tree + "/" + name) << name;
  const std::string arg = unique_sleep_arg(51);
  constexpr int kRuns = kManyRunningCommands;
  for (int i = 0; i < kRuns; ++i)
    agent.send_line(dump_json(Json{{"id", "run" + std::to_string(i)},
                                   {"cmd", "run_safe_command"},
                                   {"args", {{"args", {{"program", "sh"}, {"script", "exec sleep " + arg}}}}}}));
  ASSERT_TRUE(wait_until([&] { return pids_with_arg(arg).size() == kRuns; }))
      << pids_with_arg(arg).size() << " running\n" << agent.stderr_text();
  // The program: the parent of a command's keeper.
  const auto keeper = parent_of(pids_with_arg(arg).front());
  ASSERT_TRUE(keeper);
  const auto program = parent_of(static_cast<uint32_t>(*keeper));
  ASSERT_TRUE(program);

  // Answered while all two hundred run (each would wait for a thread of the pool if the running
  // commands held them).
  const Json files = agent.call("list_project_files", {{"path", tree}, {"limit", 10}});
  ASSERT_TRUE(files.contains("ok")) << files.dump();
  EXPECT_EQ(files["ok"].size(), 3u) << files.dump();
  EXPECT_TRUE(agent.call("git_status", {{"path", tree}}).contains("ok"));
  EXPECT_EQ(agent.ok("run_safe_command", {{"args", {{"program", "sh"}, {"script", "echo quick"}}}})["stdout"], "quick\n");
  EXPECT_LT(threads_of(*program), 100u) << "running commands hold threads";
  EXPECT_FALSE(agent.wait_answer("run0", 0ms));

  // Quitting answers each and ends each.
  EXPECT_EQ(agent.finish(), 0);
  EXPECT_TRUE(wait_until([&] { return pids_with_arg(arg).empty(); })) << pids_with_arg(arg).size() << " left";
}

// What a command left with its keeper stopped ends with the program: the keeper cannot take the
// stop, so the program ends it and what it holds itself before it exits.
TEST(RunningCommandLines, QuittingEndsAKeeperTheCommandStopped) {
  HeadlessAgent agent;
  const std::string kfile = agent.home() + "/keeper.pid";
  const std::string arg = unique_sleep_arg(52);
  const Json out = agent.ok(
      "run_safe_command",
      {{"args",
        {{"program", "sh"},
         {"script", "echo $PPID > '" + kfile + "'; (setsid sh -c 'sleep 0.2; kill -STOP $(cat \"" + kfile +
                        "\"); exec sleep " + arg + "' > /dev/null 2>&1 &); echo hi"}}}});
  EXPECT_EQ(out["stdout"], "hi\n");
  std::optional<uint32_t> keeper;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream f(kfile);
    uint32_t v = 0;
    if (f >> v && v > 0) keeper = v;
    return keeper && pids_with_arg(arg).size() == 1 &&
           process_state(*keeper) == 'T';
  }));
  EXPECT_EQ(agent.finish(), 0);
  EXPECT_TRUE(wait_until([&] { return !running(*keeper); })) << "the stopped keeper outlived the program";
  EXPECT_TRUE(wait_until([&] { return pids_with_arg(arg).empty(); })) << "what it held outlived the program";
}

// A copy of the program, alone in a folder, runs its approved commands beneath the keeper it carries,
// run from memory: nothing is looked for beside it.
TEST(RunningCommandLines, ACopiedProgramIsItsOwnKeeper) {
  TempDir dir;
  const std::string copy = dir.str() + "/velmo-agent";
  std::filesystem::copy_file(VELMO_AGENT_BIN, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      ::setenv(v, (dir.str() + "/" + v).c_str(), 1);
    ::execl(copy.c_str(), copy.c_str(), "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string request =
      dump_json(Json{{"id", 1},
                     {"cmd", "run_safe_command"},
                     {"args", {{"args", {{"program", "sh"},
                                         {"script", "tr '\\0' ' ' < /proc/$PPID/cmdline; echo; readlink /proc/$PPID/exe"}}}}}}) +
      "\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string got;
  char c;
  while (got.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) got += c;
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Json answer = Json::parse(got);
  ASSERT_TRUE(answer.contains("ok")) << got;
  const std::string text = answer["ok"]["stdout"];
  EXPECT_EQ(text.rfind("velmo-keeper --velmo-keeper ", 0), 0u) << text;
  EXPECT_NE(text.find("\n/memfd:velmo-keeper (deleted)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmo::testing
