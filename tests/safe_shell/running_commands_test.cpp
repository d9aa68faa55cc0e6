// Approved command lines that run for minutes hold no thread of the program: two hundred of them
// leave file walks, git and the other quick calls answering, and quitting ends every one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "support/headless_agent.hpp"
#include "support/proc_scan.hpp"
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
  constexpr int kRuns = 200;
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

}  // namespace
}  // namespace velmo::testing
