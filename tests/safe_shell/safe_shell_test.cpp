// The timed shell command on real child processes, opening paths, and the kill switch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "local_bg/bg_registry.hpp"
#include "perception/commands.hpp"
#include "perception/journal.hpp"
#include "platform/platform.hpp"
#include "safe_shell/safe_shell.hpp"
#include "support/command_test.hpp"
#include "support/journal_store.hpp"
#include "support/proc_scan.hpp"
#include "support/wait.hpp"
#include "support/temp_dir.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

class SafeShellTest : public CommandTest {
 protected:
  void SetUp() override { safe_shell::register_safe_shell_commands(table); }
  Json run(const Json& args) { return Json::parse(call("run_safe_command", {{"args", args}}).dump()); }
  TempDir tmp{"velmo-shell"};
};

TEST_F(SafeShellTest, ExitCodesSignalsAndOutputs) {
  auto r = run({{"program", "sh"}, {"script", "printf out; printf err >&2; exit 3"}});
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["stdout"], "out");
  EXPECT_EQ(r["stderr"], "err");
  EXPECT_FALSE(r["timed_out"]);
  EXPECT_EQ(call("run_safe_command", {{"args", {{"program", "sh"}, {"script", "true"}}}}).begin().key(), "exit_code");

  r = run({{"program", {{"sh", nullptr}}}, {"script", "kill -TERM $$"}});
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_FALSE(r["timed_out"]);
  EXPECT_EQ(r["stderr"], "");

  // Bytes that are not UTF-8 are replaced, not the whole stream dropped.
  r = run({{"program", "sh"}, {"script", "printf 'a\\377b'"}});
  EXPECT_EQ(r["stdout"], "a\xEF\xBF\xBD" "b");

  // Output beyond the cap is cut and marked.
  r = run(Json::array({"sh", "head -c 9000000 /dev/zero | tr '\\0' x", nullptr, nullptr}));
  const std::string out = r["stdout"];
  EXPECT_EQ(out.size(), safe_shell::kOutputCap + std::string("\n… [truncated]").size());
  const std::string tail = "xx\n… [truncated]";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  r = run({{"program", "sh"}, {"script", "pwd"}, {"cwd", tmp.str()}});
  EXPECT_EQ(r["stdout"], tmp.str() + "\n");
}

TEST_F(SafeShellTest, TimeLimitKillsTheWholeGroupAndReadersDoNotHang) {
  auto t0 = std::chrono::steady_clock::now();
  // The background grandchild holds both pipes; the group kill at the limit ends it too. It would
  // sleep well past the shared limit, so a run that waited for it cannot pass. The limit counts
  // from the command's start (not its keeper's), and leaves a loaded machine time to echo.
  auto r = run({{"program", "sh"}, {"script", "echo started; sleep 150 & wait"}, {"timeout_ms", 1000}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, testing::kGenerousWait);
  EXPECT_TRUE(r["timed_out"]);
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_EQ(r["stdout"], "started\n");
  EXPECT_EQ(r["stderr"], "\n[timed out after 1000 ms]");

  r = run({{"program", "sh"}, {"script", "sleep 5"}, {"timeout_ms", 0}});
  EXPECT_TRUE(r["timed_out"]);
  EXPECT_EQ(r["stderr"], "\n[timed out after 0 ms]");

  // The shell ends by itself but leaves a grandchild holding the pipes: answered anyway.
  t0 = std::chrono::steady_clock::now();
  r = run({{"program", "sh"}, {"script", "sleep 150 & echo done"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::kGenerousWait);
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["stdout"], "done\n");
}

TEST_F(SafeShellTest, ArgumentFormsAndRefusals) {
  auto err = [&](const Json& args) { return call_error("run_safe_command", {{"args", args}}); };
  EXPECT_NE(err({{"program", "bash"}, {"script", "true"}}).find("unknown variant `bash`, expected one of `cmd`, `sh`, `pwsh`"),
            std::string::npos);
  const std::string pre = "invalid args `args` for command `run_safe_command`: ";
  EXPECT_EQ(err({{"program", {{"pwsh", 1}}}, {"script", "x"}}), pre + "invalid type: integer `1`, expected unit");
  EXPECT_EQ(err({{"program", {{"sh", nullptr}, {"cmd", nullptr}}}, {"script", "x"}}),
            pre + "invalid value: map, expected map with a single key");
  EXPECT_EQ(err({{"program", Json::object()}, {"script", "x"}}), pre + "invalid value: map, expected map with a single key");
  EXPECT_EQ(err({{"program", 3}, {"script", "x"}}), pre + "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(err(Json::array({"sh", "true"})), pre + "invalid length 2, expected struct RunArgs with 4 elements");
  EXPECT_EQ(err(Json::array({"sh", "true", nullptr, 1, 2})), pre + "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(run(Json::array({Json{{"sh", nullptr}}, "exit 4", nullptr, nullptr}))["exit_code"], 4);
  EXPECT_NE(err({{"program", "sh"}}).find("missing field `script`"), std::string::npos);
  EXPECT_EQ(run(Json::array({"sh", "exit 2", nullptr, 1000}))["exit_code"], 2);
  EXPECT_NE(err({{"program", "sh"}, {"script", "true"}, {"timeout_ms", -1}}), "");
  EXPECT_EQ(err({{"program", "pwsh"}, {"script", "true"}}), "spawn pwsh: No such file or directory");
  EXPECT_EQ(err({{"program", "cmd"}, {"script", "true"}}), "spawn cmd: No such file or directory");
  std::ofstream(tmp.str("file")) << "x";
  EXPECT_EQ(err({{"program", "sh"}, {"script", "true"}, {"cwd", tmp.str("file")}}),
            "cwd does not exist or is not a directory: " + tmp.str("file"));
  EXPECT_EQ(err({{"program", "sh"}, {"script", std::string("echo a\0b", 8)}}), "script contains a NUL character");
  EXPECT_EQ(err({{"program", "sh"}, {"script", "true"}, {"cwd", std::string("/tmp\0x", 6)}}), "cwd contains a NUL character");
}

TEST_F(SafeShellTest, OpenPathAndTheKillSwitch) {
  // The opener is started, not waited for: it is asked for "xdg-open <path>" and its end is not
  // reported; only a start that failed is.
  std::optional<std::string> start_error;
  fakes->runner->start_script = [&](const platform::SpawnSpec&) -> std::optional<platform::Started> {
    if (start_error) return platform::Started{std::nullopt, start_error, nullptr};
    return platform::Started{4242, std::nullopt, nullptr};
  };

  EXPECT_EQ(call_error("open_path_in_os", {{"path", tmp.str("missing")}}), "path does not exist: " + tmp.str("missing"));
  EXPECT_EQ(call("open_path_in_os", {{"path", tmp.str()}}), nullptr);
  EXPECT_EQ(fakes->runner->asked(), (std::vector<std::vector<std::string>>{{"xdg-open", tmp.str()}}));
  EXPECT_EQ(call_error("open_path_in_os", {{"path", std::string("/tmp\0x", 6)}}), "path contains a NUL character");
  start_error = "No such file or directory";
  EXPECT_EQ(call_error("open_path_in_os", {{"path", tmp.str()}}), "open: No such file or directory");
  EXPECT_EQ(fakes->runner->asked().size(), 2u);

  state.service<perception::KillSwitch>().set_flag(true);
  auto killed = call_error("open_path_in_os", {{"path", tmp.str()}});
  EXPECT_NE(killed.find("kill switch"), std::string::npos);
  EXPECT_EQ(call_error("run_safe_command", {{"args", {{"program", "sh"}, {"script", "touch " + tmp.str("ran")}}}}), killed);
  EXPECT_FALSE(std::filesystem::exists(tmp.str("ran")));
  EXPECT_EQ(fakes->runner->asked().size(), 2u);  // nothing was started while paused
}

// The kill switch ends the scripts the assistant runs, whole process groups included, and leaves
// the user's background tasks alone.
class SafeShellKillSwitchTest : public SafeShellTest {
 protected:
  void SetUp() override {
    SafeShellTest::SetUp();
    fakes->bundle = platform::real_platform();
    state.emplace<local_bg::BgRegistry>();
    local_bg::register_local_bg_commands(table);
    perception::register_perception_commands(table);
    // The switch's changes are journalled, as in a run.
    auto opened = perception::testing::replace_store(state.service<store::Store>(), tmp.str("perception.db"));
    ASSERT_TRUE(opened) << opened.error();
  }
  void TearDown() override {
    call("orvu_set_killed", {{"killed", false}});
    if (!bg_task.empty()) call("local_bg_cancel", {{"taskId", bg_task}, {"signal", "SIGKILL"}});
  }
  std::string bg_task;
};

TEST_F(SafeShellKillSwitchTest, EndsTheScriptsProcessGroupButNotABackgroundTask) {
  const std::string script_sleep = unique_sleep_arg(2), task_sleep = unique_sleep_arg(5);
  ASSERT_TRUE(pids_with_arg(script_sleep).empty() && pids_with_arg(task_sleep).empty()) << "a marked sleep is already running";
  auto task = call("local_bg_start", {{"command", "sleep " + task_sleep}});
  bg_task = task["task_id"];
  const uint32_t bg_group = task["pid"];

  // The shell ignores SIGTERM, and so does its sleep: they end only by the SIGKILL after the grace.
  auto answer = std::async(std::launch::async, [&] {
    return call_error("run_safe_command",
                      {{"args", {{"program", "sh"}, {"script", "trap '' TERM; sleep " + script_sleep + " & sleep " + script_sleep + "; true"}, {"timeout_ms", 30000}}}});
  });
  ASSERT_TRUE(wait_until([&] { return pids_with_arg(script_sleep).size() == 2; }));
  const auto pgid = pgrp_of(pids_with_arg(script_sleep).front());
  ASSERT_TRUE(pgid);
  ASSERT_TRUE(wait_until([&] { return !pids_with_arg(task_sleep).empty(); }));

  call("orvu_set_killed", {{"killed", true}});
  EXPECT_TRUE(wait_until([&] { return live_group_members(*pgid).empty(); }))
      << live_group_members(*pgid).size() << " members left";
  ASSERT_EQ(answer.wait_for(testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(answer.get(), platform::kStoppedByKillSwitchText);

  // The user's task runs on, untouched.
  EXPECT_FALSE(live_group_members(bg_group).empty());
  EXPECT_FALSE(pids_with_arg(task_sleep).empty());
  EXPECT_EQ(call("local_bg_check", {{"taskId", bg_task}})["state"], "running");
}

TEST_F(SafeShellKillSwitchTest, AScriptThatEndsOnSigtermIsStoppedAndNewOnesRefused) {
  const std::string marker = unique_sleep_arg(4);
  auto answer = std::async(std::launch::async, [&] {
    return call_error("run_safe_command", {{"args", {{"program", "sh"}, {"script", "sleep " + marker + "; true"}}}});
  });
  ASSERT_TRUE(wait_until([&] { return !pids_with_arg(marker).empty(); }));
  const auto pgid = pgrp_of(pids_with_arg(marker).front());
  ASSERT_TRUE(pgid);
  call("orvu_set_killed", {{"killed", true}});
  ASSERT_EQ(answer.wait_for(testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(answer.get(), platform::kStoppedByKillSwitchText);
  EXPECT_TRUE(live_group_members(*pgid).empty());
  // While the switch is on, a new script is refused before it starts.
  EXPECT_NE(call_error("run_safe_command", {{"args", {{"program", "sh"}, {"script", "true"}}}}).find("kill switch"),
            std::string::npos);
}

}  // namespace
}  // namespace velmo::testing
