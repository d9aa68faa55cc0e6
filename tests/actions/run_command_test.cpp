// Launching programs and running command lines: deny list, time limit, output limits, rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "actions_fixture.hpp"
#include "action_ops/text_forms.hpp"
#include "perception/commands.hpp"
#include "support/proc_scan.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using testing::ActionsTest;

class RunCommandTest : public ActionsTest {
 protected:
  OJson run(const std::string& program, const std::vector<std::string>& args, Json extra = Json::object()) {
    Json a = {{"program", program}, {"args", args}, {"token", "approve:test"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return call("orvu_run_command", {{"a", a}});
  }
  OJson sh(const std::string& script, Json extra = Json::object()) { return run("/bin/sh", {"-c", script}, extra); }
};

TEST_F(RunCommandTest, DenyListTable) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> hit;
  };
  const std::vector<Case> cases = {
      {"Shutdown", {}, "shutdown "},
      {"rm", {"-rf", "/tmp/x"}, "rm -rf /"},
      {"git", {"log", "--format=%H"}, std::nullopt},
      {"FORMAT", {"c:"}, "format "},
      {"cmd", {"/c", "RMDIR /S /Q C:\\"}, "rmdir /s /q c:"},
      {"netsh", {"advfirewall", "reset"}, "netsh advfirewall reset"},
      {"diskpart", {}, "diskpart"},
  };
  for (const auto& c : cases) {
    auto hit = action_ops::deny_match(action_ops::command_text(c.program, c.args));
    EXPECT_EQ(hit ? std::optional<std::string>(std::string(*hit)) : std::nullopt, c.hit) << c.program;
  }
  EXPECT_EQ(action_ops::command_text("Shutdown", {}), "Shutdown ");
  EXPECT_EQ(action_ops::command_text("a", {"b", "c d"}), "a b c d");
}

TEST_F(RunCommandTest, DeniedLineIsJournalledEvenWhenPausedOrMalformed) {
  kill_switch().set_flag(true);
  EXPECT_EQ(call_error("orvu_run_command",
                       {{"a", {{"program", "rm"}, {"args", {"-rf", "/tmp/x"}}, {"token", "nonsense"}}}}),
            "banned by safety filter: rm -rf /");
  auto row = last_action();
  EXPECT_EQ(row.category, "run_command");
  EXPECT_EQ(row.verb, "shell");
  EXPECT_FALSE(row.target);
  EXPECT_EQ(row.command, "rm -rf /tmp/x");
  EXPECT_EQ(row.risk, "WRITE");
  EXPECT_FALSE(row.approved);
  EXPECT_FALSE(row.scope_grant);
  EXPECT_FALSE(row.exit_code);
  EXPECT_EQ(row.error, "banned by safety filter: rm -rf /");
  EXPECT_FALSE(row.rollback);
  // A gate refusal writes nothing.
  EXPECT_EQ(call_error("orvu_run_command", {{"a", {{"program", "true"}, {"args", Json::array()}, {"token", "approve:"}}}}),
            "Orvu paused (kill switch) — un-pause in Permission Center to allow this action");
  EXPECT_EQ(action_rows(), 1);
}

TEST_F(RunCommandTest, ExitStatusAndOutput) {
  auto r = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.dump(), OJson({{"ok", false},
                             {"exit_code", 3},
                             {"stdout", "out"},
                             {"stderr", "err"},
                             {"duration_ms", r["duration_ms"]},
                             {"timed_out", false},
                             {"error", nullptr}})
                          .dump());
  auto row = last_action();
  EXPECT_EQ(row.exit_code, 3);
  EXPECT_TRUE(row.approved);
  EXPECT_FALSE(row.error);
  EXPECT_EQ(row.command, "/bin/sh -c \"printf out; printf err >&2; exit 3\"");
  EXPECT_EQ(run("true", {})["ok"], true);
}

// A second command hidden behind a line break ran although the row showed one harmless line.
TEST_F(RunCommandTest, RowShowsEachArgumentAndItsLineBreaks) {
  const std::string hidden = dir.str("hidden-second-command");
  run("sh", {"-c", "echo tidy notes\ntouch " + hidden});
  EXPECT_EQ(last_action().command, "sh -c \"echo tidy notes\\ntouch " + hidden + "\"");
  // Whatever the row shows is a picture of what ran: the second command did run.
  EXPECT_TRUE(std::filesystem::exists(hidden));
  run("printf", {"%s", "a\u202Eexe.txt", "", "x\"y\\"});
  // The row escapes typed text that could read as a written-out character: the "e" that would
  // extend U+202E, and each backslash.
  EXPECT_EQ(last_action().command, R"(printf %s "aU+202E\exe.txt" "" "x\\"y\\\\")");
}

// A row showed a real escape character and the typed text "U+001B" alike.
TEST_F(RunCommandTest, RowTellsAHiddenCharacterFromTheSameTextTyped) {
  run("printf", {"%s", "U+001B\x1b", "\\n\n", "\\x7F\x7f" "1"});
  const auto row = last_action();
  EXPECT_EQ(row.form, perception::kMarkedForm);
  EXPECT_EQ(row.command, R"(printf %s "\U+001BU+001B" "\\\\n\n" "\\\\x7FU+007F\1")");
}

TEST_F(RunCommandTest, ProgramIsFoundOnPathAndRunsInCwd) {
  auto r = run("pwd", {}, {{"cwd", dir.str()}});
  EXPECT_EQ(r["stdout"], dir.str() + "\n");
}

TEST_F(RunCommandTest, TimeLimitKillsTheWholeGroup) {
  // The shell's background child would keep the pipe open if only the shell were killed.
  const std::string marker = dir.str("survived");
  auto r = sh("(sleep 1; touch " + marker + ") & sleep 30", {{"timeout_ms", 300}});
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["error"], "timeout");
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_EQ(r["ok"], false);
  EXPECT_LT(r["duration_ms"].get<uint64_t>(), 5000u);
  auto row = last_action();
  EXPECT_EQ(row.error, "timeout");
  EXPECT_FALSE(row.exit_code);
  // The grandchild was killed with the group: it never creates the marker.
  EXPECT_EQ(sh("sleep 1.5; test -e " + marker + " && echo yes || echo no")["stdout"], "no\n");
}

TEST_F(RunCommandTest, ZeroTimeoutKillsAtFirstCheck) {
  auto r = run("sleep", {"5"}, {{"timeout_ms", 0}});
  EXPECT_EQ(r["timed_out"], true);
}

TEST_F(RunCommandTest, LargeOutputIsDrainedWhileRunning) {
  // Far more than a pipe holds: it must finish by itself, not be killed at the limit.
  auto r = sh("head -c 3000000 /dev/zero | tr '\\0' a", {{"timeout_ms", 20000}});
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["stdout"].get<std::string>().size(), 64000u + 16u);
}

TEST_F(RunCommandTest, OutputLimitsAtTheBoundary) {
  const std::string marker = "\n… [truncated]";
  ASSERT_EQ(marker.size(), 16u);
  auto exact = sh("head -c 64000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(exact["stdout"].get<std::string>(), std::string(64000, 'a'));
  auto over = sh("head -c 64001 /dev/zero | tr '\\0' a");
  EXPECT_EQ(over["stdout"].get<std::string>(), std::string(64000, 'a') + marker);
  auto err = sh("head -c 16001 /dev/zero | tr '\\0' e >&2");
  EXPECT_EQ(err["stderr"].get<std::string>(), std::string(16000, 'e') + marker);
}

TEST_F(RunCommandTest, CutNeverSplitsACharacter) {
  // 63999 ASCII bytes, then "é" (2 bytes) straddling the limit.
  auto r = sh("head -c 63999 /dev/zero | tr '\\0' a; printf '\\303\\251tail'");
  EXPECT_EQ(r["stdout"].get<std::string>(), std::string(63999, 'a') + "\n… [truncated]");
}

TEST_F(RunCommandTest, InvalidUtf8BecomesReplacementCharacters) {
  auto r = sh("printf 'a\\377b'");
  EXPECT_EQ(r["stdout"], "a\xEF\xBF\xBD" "b");
}

TEST_F(RunCommandTest, ProgramThatCannotStart) {
  auto r = run(dir.str("no-such-program"), {});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_EQ(r["stdout"], "");
  EXPECT_EQ(r["stderr"], "");
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  auto row = last_action();
  EXPECT_EQ(row.error, r["error"].get<std::string>());
  EXPECT_FALSE(row.exit_code);
  EXPECT_TRUE(row.approved);
}

TEST_F(RunCommandTest, StandardInputIsNotInherited) {
  auto r = sh("cat; echo done");
  EXPECT_EQ(r["stdout"], "done\n");
}

TEST_F(RunCommandTest, ScopeTokenIsJournalled) {
  grant("run_command", std::nullopt);
  call("orvu_run_command", {{"a", {{"program", "true"}, {"args", Json::array()}, {"token", "scope:run_command"}}}});
  EXPECT_EQ(last_action().scope_grant, "run_command");
}

TEST_F(RunCommandTest, ArgumentRecordErrors) {
  EXPECT_EQ(call_error("orvu_run_command", {{"a", {{"program", "true"}, {"token", "approve:"}}}}),
            "invalid args `a` for command `orvu_run_command`: missing field `args`");
}

// A command the user approved runs on while the kill switch comes on: the switch must end its whole
// process group, not leave it to run out its time limit and answer as if nothing had happened.
TEST_F(RunCommandTest, KillSwitchEndsTheRunningCommandsProcessGroup) {
  perception::register_perception_commands(table);
  struct Case {
    const char* what;
    std::string marker;  // sleep's argument, unique on the machine
    std::string script;
  };
  const std::vector<Case> cases = {
      {"group that ends on SIGTERM", testing::unique_sleep_arg(1), "sleep " + testing::unique_sleep_arg(1) + "; true"},
      // The ignored SIGTERM is inherited by the sleep: only the SIGKILL after the grace ends them.
      {"group that ignores SIGTERM", testing::unique_sleep_arg(7),
       "trap '' TERM; sleep " + testing::unique_sleep_arg(7) + "; true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    call("orvu_set_killed", {{"killed", false}});
    ASSERT_TRUE(testing::pids_with_arg(c.marker).empty()) << "a sleep " << c.marker << " is already running";
    auto answer = std::async(std::launch::async, [&] {
      return call_error("orvu_run_command",
                        {{"a", {{"program", "sh"}, {"args", Json::array({"-c", c.script})}, {"timeout_ms", 30000}, {"token", "approve:x"}}}});
    });
    ASSERT_TRUE(testing::wait_until([&] { return !testing::pids_with_arg(c.marker).empty(); }));
    const auto sleeper = testing::pids_with_arg(c.marker).front();
    const auto pgid = testing::pgrp_of(sleeper);
    ASSERT_TRUE(pgid);
    EXPECT_NE(*pgid, static_cast<uint32_t>(::getpgrp()));  // a group of its own, leader the shell

    call("orvu_set_killed", {{"killed", true}});
    EXPECT_TRUE(testing::wait_until([&] { return testing::live_group_members(*pgid).empty(); }))
        << testing::live_group_members(*pgid).size() << " members left";
    ASSERT_EQ(answer.wait_for(testing::kGenerousWait), std::future_status::ready);
    EXPECT_EQ(answer.get(), platform::kStoppedByKillSwitchText);

    auto row = last_action();
    EXPECT_EQ(row.category, "run_command");
    EXPECT_EQ(row.command, "sh -c " + action_ops::shown_argument(c.script));
    EXPECT_TRUE(row.approved);
    EXPECT_FALSE(row.exit_code);  // ended by a signal
    EXPECT_EQ(row.error, platform::kStoppedByKillSwitchText);
    ASSERT_TRUE(row.duration_ms);
    EXPECT_LT(*row.duration_ms, 30000);
  }
  // Once the switch is off again, commands run to their end as before.
  call("orvu_set_killed", {{"killed", false}});
  EXPECT_EQ(sh("echo again")["stdout"], "again\n");
}

// The switch turned on between the gate and the start: nothing starts, and the row says why.
TEST_F(RunCommandTest, StopBeforeTheStartStartsNothing) {
  const std::string marker = dir.str("ran");
  auto stop = std::make_shared<platform::RunStop>();
  stop->stop();
  action_ops::RunCommandArgs a{"touch", {marker}, std::nullopt, std::nullopt, "approve:x"};
  try {
    action_ops::run_command(journal(), kill_switch(), *platform.runner, a, stop);
    ADD_FAILURE() << "answered";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), platform::kStoppedByKillSwitchText);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(fakes->runner->asked().size(), 1u);
  EXPECT_EQ(last_action().error, platform::kStoppedByKillSwitchText);
}

class OpenAppTest : public ActionsTest {};

TEST_F(OpenAppTest, MissingPathAnswersAndJournals) {
  const std::string p = dir.str("nothing-here");
  auto r = call("orvu_open_app", {{"a", {{"path", p}, {"token", "approve:"}}}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["pid"].is_null());
  EXPECT_EQ(r["error"], "path not found: " + p);
  auto row = last_action();
  EXPECT_EQ(row.verb, "spawn");
  EXPECT_EQ(row.target, p);
  EXPECT_FALSE(row.command);
  EXPECT_FALSE(row.exit_code);
  EXPECT_FALSE(row.rollback);
}

TEST_F(OpenAppTest, StartsAndAnswersThePid) {
  const std::string marker = dir.str("started");
  const std::string script = dir.str("app.sh");
  {
    std::ofstream f(script);
    f << "#!/bin/sh\ntouch \"$1\"\n";
  }
  ::chmod(script.c_str(), 0755);
  auto r = call("orvu_open_app", {{"a", {{"path", script}, {"args", {marker}}, {"token", "approve:"}}}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_GT(r["pid"].get<uint32_t>(), 0u);
  EXPECT_TRUE(r["error"].is_null());
  auto row = last_action();
  EXPECT_EQ(row.command, script + " " + marker);
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_EQ(row.rollback, "Kill by pid via Task Manager or Velmo process list");
  EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::exists(marker); }));

  call("orvu_open_app", {{"a", {{"path", "/bin/true"}, {"token", "approve:"}}}});
  EXPECT_EQ(last_action().command, "/bin/true ");
}

TEST_F(OpenAppTest, ScopeTokenIsJournalledOnEveryRow) {
  grant("open_app", dir.str());
  const std::string missing = dir.str("nothing-here");
  auto r = call("orvu_open_app", {{"a", {{"path", missing}, {"token", "scope:open_app"}}}});
  EXPECT_EQ(r["ok"], false);
  auto row = last_action();
  EXPECT_EQ(row.scope_grant, "open_app");
  EXPECT_EQ(row.duration_ms, r["duration_ms"].get<int64_t>());

  const std::string not_exec = dir.str("data");
  { std::ofstream(not_exec) << "data"; }
  call("orvu_open_app", {{"a", {{"path", not_exec}, {"token", "scope:open_app"}}}});
  EXPECT_EQ(last_action().scope_grant, "open_app");

  grant("open_app", std::nullopt);
  EXPECT_EQ(call("orvu_open_app", {{"a", {{"path", "/bin/true"}, {"token", "scope:open_app"}}}})["ok"], true);
  EXPECT_EQ(last_action().scope_grant, "open_app");
}

TEST_F(OpenAppTest, StartFailureIsReported) {
  const std::string p = dir.str("not-executable");
  { std::ofstream(p) << "data"; }
  auto r = call("orvu_open_app", {{"a", {{"path", p}, {"token", "approve:"}}}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["pid"].is_null());
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  auto row = last_action();
  EXPECT_FALSE(row.exit_code);
  EXPECT_EQ(row.rollback, "Kill by pid via Task Manager or Velmo process list");
}

}  // namespace
}  // namespace velmo
