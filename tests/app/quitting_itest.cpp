// Quitting and the kill switch end what the assistant's actions have running, wherever it went:
// the real program in headless and browser mode, real child processes (one that ignores SIGTERM,
// a grandchild in a session of its own, a background child of a command that has answered), real
// signals, and a model server on loopback that sends a byte a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "action_ops/gate.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "keeper/protocol.hpp"
#include "platform/process.hpp"
#include "support/fake_model_server.hpp"
#include "support/headless_agent.hpp"
#include "support/proc_scan.hpp"
#include "support/serve_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

#ifndef VELMO_AGENT_BIN
#define VELMO_AGENT_BIN "velmo-agent"
#endif

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::HeadlessAgent;
using testing::ServeAgent;

// Generous: only a fault reaches it (the real figures come from bench/quit_bench).
constexpr auto kLimit = testing::kGenerousWait;

// A model server that answers a byte a second for as long as the client listens.
std::unique_ptr<FakeModelServer> dripping_server() {
  return std::make_unique<FakeModelServer>([](const FakeModelServer::Request&) {
    return FakeModelServer::Script{FakeModelServer::head(200, "application/json"),
                                   FakeModelServer::drip(std::string(600, ' '), 1000ms)};
  });
}
Json post_args(const FakeModelServer& server) {
  return {{"args", {{"url", server.url("/v1/chat/completions")}, {"body", {{"q", 1}}}, {"timeout_ms", 600000}}}};
}

// An approved command line running `script` under sh.
Json command(const std::string& script) {
  return {{"a", {{"program", "/bin/sh"}, {"args", {"-c", script}}, {"token", "approve:once"}}}};
}
// Writes the pid of the sleep it becomes to `pid_file`; with `deaf`, the sleep ignores SIGTERM.
std::string sleeper(const std::string& pid_file, bool deaf = false) {
  return std::string(deaf ? "trap '' TERM; " : "") + "echo $$ > '" + pid_file + "'; exec sleep 300.42";
}
// The same script for an inner `sh -c "..."`.
std::string inner_sleeper(const std::string& pid_file, bool deaf = false) {
  return std::string(deaf ? "trap '' TERM; " : "") + "echo \\$\\$ > '" + pid_file + "'; exec sleep 300.42";
}

std::optional<pid_t> wait_pid_file(const std::string& path) {
  std::optional<pid_t> pid;
  testing::wait_until(
      [&] {
        std::ifstream f(path);
        long v = 0;
        if (f >> v && v > 0) pid = static_cast<pid_t>(v);
        return pid.has_value();
      },
      kLimit);
  return pid;
}

bool running(pid_t pid) { return testing::running(static_cast<uint32_t>(pid)); }
bool ends(pid_t pid) { return testing::wait_until([pid] { return !running(pid); }, kLimit); }

// What every test leaves: nothing of its sleeps.
struct Reap {
  std::vector<pid_t> pids;
  ~Reap() {
    for (pid_t p : pids)
      if (running(p)) ::kill(p, SIGKILL);
  }
};

// ---- quitting ---------------------------------------------------------------------------------

// The end of input, SIGTERM and SIGINT used to wait for an approved command (one that ignores
// SIGTERM too) and for a model request to a server that never finishes: now each is ended, answers
// that the program is quitting, and the program exits 0. What a finished command left in a session
// of its own ends too; a background task the user started keeps running.
TEST(QuittingHeadless, QuittingWaitedForRunningCommandsAndRequests) {
  for (const std::string way : {"end of input", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(way);
    auto server = dripping_server();
    HeadlessAgent agent;
    Reap reap;
    const std::string home = agent.home();
    // The user's own background task.
    const Json bg = agent.ok("local_bg_start", {{"command", sleeper(home + "/bg.pid")}});
    ASSERT_TRUE(bg.is_object()) << bg.dump();
    const auto bg_pid = wait_pid_file(home + "/bg.pid");
    ASSERT_TRUE(bg_pid);
    reap.pids.push_back(*bg_pid);
    // A command that has answered and left a grandchild in a session of its own, with an emptied
    // environment: nothing it carries names the run any more.
    const Json left = agent.ok("orvu_run_command", command("env -i setsid sh -c \"" + inner_sleeper(home + "/left.pid") +
                                                           "\" > /dev/null 2>&1 &"));
    const auto left_pid = wait_pid_file(home + "/left.pid");
    ASSERT_TRUE(left_pid) << left.dump();
    reap.pids.push_back(*left_pid);

    agent.send_line(dump_json(Json{{"id", "deaf"}, {"cmd", "orvu_run_command"}, {"args", command(sleeper(home + "/deaf.pid", true))}}));
    agent.send_line(dump_json(Json{{"id", "post"}, {"cmd", "llm_post_json"}, {"args", post_args(*server)}}));
    const auto deaf_pid = wait_pid_file(home + "/deaf.pid");
    ASSERT_TRUE(deaf_pid);
    reap.pids.push_back(*deaf_pid);
    ASSERT_TRUE(server->wait_requests(1, kLimit));

    if (way == "end of input") {
      agent.close_input();
    } else {
      agent.signal(way == "SIGTERM" ? SIGTERM : SIGINT);
    }
    EXPECT_EQ(agent.wait_exit(kLimit), 0) << agent.stderr_text();
    for (const char* id : {"deaf", "post"}) {
      auto answer = agent.wait_answer(id, 0ms);
      ASSERT_TRUE(answer) << id << " was left unanswered";
      EXPECT_EQ((*answer)["error"], kQuittingText) << answer->dump();
    }
    // Ended by its keeper, which may finish that after the program has gone.
    EXPECT_TRUE(ends(*deaf_pid));
    EXPECT_TRUE(ends(*left_pid));
    EXPECT_TRUE(running(*bg_pid)) << "the user's background task was ended";
  }
}

TEST(QuittingBrowser, SignalsWaitedForRunningCommandsAndRequests) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto server = dripping_server();
    ServeAgent agent;
    ASSERT_TRUE(agent.started());
    Reap reap;
    const std::string home = agent.home();
    auto run = agent.ipc_async("orvu_run_command", command(sleeper(home + "/deaf.pid", true)));
    auto post = agent.ipc_async("llm_post_json", post_args(*server));
    const auto deaf_pid = wait_pid_file(home + "/deaf.pid");
    ASSERT_TRUE(deaf_pid);
    reap.pids.push_back(*deaf_pid);
    ASSERT_TRUE(server->wait_requests(1, kLimit));

    agent.signal(sig);
    EXPECT_EQ(agent.wait_exit(kLimit), 0);
    // Ended by its keeper, which may finish that after the program has gone.
    EXPECT_TRUE(ends(*deaf_pid));
    // Answered before the program went (or the connection closed with it).
    for (auto* call : {&run, &post}) {
      const Json answer = call->get();
      if (!answer.is_null()) {
        EXPECT_EQ(answer["error"], kQuittingText) << answer.dump();
      }
    }
  }
}

// ---- the kill switch --------------------------------------------------------------------------

// A command that has answered may leave programs behind: in its process group, in a session of
// their own, or orphaned. The kill switch used to miss them; the user's background task stays.
TEST(KillSwitchHeadless, ProcessesThatLeftTheCommandSurvivedTheKillSwitch) {
  HeadlessAgent agent;
  Reap reap;
  const std::string home = agent.home();
  const Json bg = agent.ok("local_bg_start", {{"command", sleeper(home + "/bg.pid")}});
  ASSERT_TRUE(bg.is_object()) << bg.dump();
  const auto bg_pid = wait_pid_file(home + "/bg.pid");
  ASSERT_TRUE(bg_pid);
  reap.pids.push_back(*bg_pid);

  const std::vector<std::pair<std::string, std::string>> leavers = {
      {"background child", "sh -c \"" + inner_sleeper(home + "/child.pid") + "\" > /dev/null 2>&1 & echo hi"},
      {"own session", "setsid sh -c \"" + inner_sleeper(home + "/session.pid") + "\" > /dev/null 2>&1 & echo hi"},
      {"deaf orphan", "(sh -c \"" + inner_sleeper(home + "/deaf.pid", true) + "\" > /dev/null 2>&1 &) ; echo hi"},
      // Nothing left to find it by but where it came from.
      {"emptied environment, own session, orphan",
       "(env -i setsid sh -c \"" + inner_sleeper(home + "/bare.pid") + "\" > /dev/null 2>&1 &) ; echo hi"},
      {"emptied environment, ignores SIGTERM",
       "(env -i setsid sh -c \"" + inner_sleeper(home + "/bare_deaf.pid", true) + "\" > /dev/null 2>&1 &) ; echo hi"},
  };
  std::vector<pid_t> left;
  for (const auto& [what, script] : leavers) {
    const Json answer = agent.ok("orvu_run_command", command(script));
    EXPECT_EQ(answer["stdout"], "hi\n") << what << ": " << answer.dump();
  }
  for (const char* f : {"/child.pid", "/session.pid", "/deaf.pid", "/bare.pid", "/bare_deaf.pid"}) {
    const auto pid = wait_pid_file(home + f);
    ASSERT_TRUE(pid) << f;
    reap.pids.push_back(*pid);
    left.push_back(*pid);
    EXPECT_TRUE(running(*pid)) << f << ": a command's answer ends nothing it left";
  }

  EXPECT_TRUE(agent.ok("orvu_set_killed", {{"killed", true}}).is_null());
  for (size_t i = 0; i < left.size(); ++i) EXPECT_TRUE(ends(left[i])) << leavers[i].first << " survived";
  EXPECT_TRUE(running(*bg_pid)) << "the user's background task was ended";
  // The switch's row is written after its answer, and is there for the next reader.
  EXPECT_EQ(agent.ok("perception_recent_events", {{"kind", "kill_switch"}}).size(), 1u);
  EXPECT_EQ(agent.finish(), 0);
}

// "On", an action and "off" written at once: the action is refused every time (the control lane
// ran "off" before the action's gate read the switch, so one run in two let it through).
TEST(KillSwitchHeadless, AnOffLineReadAfterTheActionLetItThrough) {
  HeadlessAgent agent;
  const std::string marker = agent.home() + "/ran";
  for (int round = 0; round < 20; ++round) {
    const std::string on = "on" + std::to_string(round), act = "act" + std::to_string(round),
                      off = "off" + std::to_string(round);
    agent.send_line(dump_json(Json{{"id", on}, {"cmd", "orvu_set_killed"}, {"args", {{"killed", true}}}}) + "\n" +
                    dump_json(Json{{"id", act}, {"cmd", "orvu_run_command"}, {"args", command("touch '" + marker + "'")}}) +
                    "\n" + dump_json(Json{{"id", off}, {"cmd", "orvu_set_killed"}, {"args", {{"killed", false}}}}));
    auto answer = agent.wait_answer(act, kLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], action_ops::kKilledActionText) << "round " << round << ": " << answer->dump();
    ASSERT_TRUE(agent.wait_answer(off, kLimit));
  }
  EXPECT_FALSE(fs::exists(marker));
  // Read after the "off" line, an action runs again.
  EXPECT_EQ(agent.ok("orvu_run_command", command("touch '" + marker + "'"))["ok"], true);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(agent.finish(), 0);
}

// Many commands running: each is ended and answers the kill switch's text.
TEST(KillSwitchHeadless, EveryRunningCommandIsEndedAndAnswers) {
  HeadlessAgent agent;
  Reap reap;
  constexpr int kRuns = 32;
  for (int i = 0; i < kRuns; ++i)
    agent.send_line(dump_json(Json{{"id", "run" + std::to_string(i)}, {"cmd", "orvu_run_command"},
                                   {"args", command(sleeper(agent.home() + "/s" + std::to_string(i) + ".pid"))}}));
  std::vector<pid_t> pids;
  for (int i = 0; i < kRuns; ++i) {
    const auto pid = wait_pid_file(agent.home() + "/s" + std::to_string(i) + ".pid");
    ASSERT_TRUE(pid);
    reap.pids.push_back(*pid);
    pids.push_back(*pid);
  }
  EXPECT_TRUE(agent.ok("orvu_set_killed", {{"killed", true}}).is_null());
  for (int i = 0; i < kRuns; ++i) {
    auto answer = agent.wait_answer("run" + std::to_string(i), kLimit);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ((*answer)["error"], platform::kStoppedByKillSwitchText) << answer->dump();
    EXPECT_TRUE(ends(pids[static_cast<size_t>(i)]));
  }
  EXPECT_EQ(agent.finish(), 0);
}

// The switch turned on 0-100 ms behind a command, round after round: the command is refused or
// ended, never left running past the switch's answer (its gate and the switch share one order).
TEST(KillSwitchHeadless, TheSwitchRightBehindACommandEndsIt) {
  HeadlessAgent agent;
  Reap reap;
  constexpr int kRounds = 40;
  const std::string arg = testing::unique_sleep_arg(71);
  for (int round = 0; round < kRounds; ++round) {
    const std::string run = "run" + std::to_string(round), on = "on" + std::to_string(round),
                      off = "off" + std::to_string(round);
    agent.send_line(dump_json(Json{{"id", run}, {"cmd", "orvu_run_command"}, {"args", command("exec sleep " + arg)}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 101 % 100));
    agent.send_line(dump_json(Json{{"id", on}, {"cmd", "orvu_set_killed"}, {"args", {{"killed", true}}}}));
    ASSERT_TRUE(agent.wait_answer(on, kLimit));
    // Off again at once: a command read before "on" and not yet started is still the switch's.
    agent.send_line(dump_json(Json{{"id", off}, {"cmd", "orvu_set_killed"}, {"args", {{"killed", false}}}}));
    auto answer = agent.wait_answer(run, kLimit);
    ASSERT_TRUE(answer) << "round " << round;
    ASSERT_TRUE(answer->contains("error")) << "round " << round << ": " << answer->dump();
    const std::string error = (*answer)["error"];
    EXPECT_TRUE(error == platform::kStoppedByKillSwitchText || error == action_ops::kKilledActionText)
        << "round " << round << ": " << error;
    EXPECT_TRUE(testing::wait_until([&] { return testing::pids_with_arg(arg).empty(); }, kLimit)) << "round " << round;
    ASSERT_TRUE(agent.wait_answer(off, kLimit));
  }
  EXPECT_EQ(agent.finish(), 0);
}

// A command deaf to SIGTERM that wrote its file and exited 0 by itself while its keeper was stopped:
// the kill switch and the end of input that come before its keeper could report its end answer
// that end. The keeper is stopped either in its loop, its start reported (the command stops it once
// it waits there), or before it has reported the start at all (the keeper's own hold for tests).
TEST(KillSwitchHeadless, ACommandThatRanToItsEndAnswersItWithItsKeepersReportLate) {
  for (bool start_reported : {true, false}) {
    for (bool quitting : {false, true}) {
      SCOPED_TRACE(std::string(quitting ? "quitting" : "the kill switch") +
                   (start_reported ? ", its start reported" : ", its start not reported"));
      HeadlessAgent::Options opts;
      if (!start_reported) opts.env[keeper::kTestHoldEnv] = keeper::kHoldBeforeReport;
      HeadlessAgent agent(opts);
      const std::string done = agent.home() + "/done";
      const std::string stop_keeper =
          start_reported ? "until read n _ < /proc/$PPID/syscall && { [ \"$n\" = 7 ] || [ \"$n\" = 271 ]; }; "
                           "do :; done; kill -STOP $PPID; "
                         : "";
      agent.send_line(dump_json(Json{{"id", "run"}, {"cmd", "orvu_run_command"},
                                     {"args", command("trap '' TERM; " + stop_keeper + "echo ran; echo $$ $PPID > '" +
                                                      done + ".tmp'; mv '" + done + ".tmp' '" + done + "'; exit 0")}}));
      const auto pid = wait_pid_file(done);
      ASSERT_TRUE(pid);
      ASSERT_TRUE(ends(*pid));
      long command_pid = 0, keeper = 0;
      std::ifstream(done) >> command_pid >> keeper;
      ASSERT_GT(keeper, 0);
      ASSERT_TRUE(testing::wait_until([&] { return testing::process_state(static_cast<uint32_t>(keeper)) == 'T'; }, kLimit));
      if (quitting) {
        EXPECT_EQ(agent.finish(), 0);
      } else {
        EXPECT_TRUE(agent.ok("orvu_set_killed", {{"killed", true}}).is_null());
      }
      auto answer = agent.wait_answer("run", kLimit);
      ASSERT_TRUE(answer);
      ASSERT_TRUE(answer->contains("ok")) << answer->dump();
      EXPECT_EQ((*answer)["ok"]["exit_code"], 0) << answer->dump();
      EXPECT_EQ((*answer)["ok"]["stdout"], "ran\n") << answer->dump();
      if (!quitting) {
        EXPECT_EQ(agent.finish(), 0);
      }
    }
  }
}

// Forty commands, then the end of input: every command that had ended before it answers its own
// end, whatever its keeper had reported by then; the others answer that the program is quitting.
TEST(QuittingHeadless, CommandsThatEndedBeforeTheEndAnswerTheirOwnEnd) {
  HeadlessAgent agent;
  constexpr int kRuns = 40;
  std::string lines;
  for (int i = 0; i < kRuns; ++i) {
    const std::string done = agent.home() + "/done" + std::to_string(i);
    // Deaf to SIGTERM: a command the stop reached still writes its file, so the file alone says
    // nothing; what counts is whether it had ended when the input ended.
    lines += dump_json(Json{{"id", "run" + std::to_string(i)}, {"cmd", "orvu_run_command"},
                            {"args", command("trap '' TERM; echo $$ > '" + done + ".tmp'; mv '" + done + ".tmp' '" +
                                             done + "'; exit 0")}}) +
             "\n";
  }
  agent.send_line(lines);
  // Those whose command had ended before the end of input.
  testing::wait_until([&] { return fs::exists(agent.home() + "/done" + std::to_string(kRuns / 2)); }, kLimit);
  std::vector<bool> ended(kRuns, false);
  for (int i = 0; i < kRuns; ++i) {
    std::ifstream f(agent.home() + "/done" + std::to_string(i));
    long pid = 0;
    ended[static_cast<size_t>(i)] = f >> pid && pid > 0 && !running(static_cast<pid_t>(pid));
  }
  EXPECT_EQ(agent.finish(), 0);
  int own = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto answer = agent.wait_answer("run" + std::to_string(i), 0ms);
    ASSERT_TRUE(answer) << i;
    if (ended[static_cast<size_t>(i)]) {
      ++own;
      ASSERT_TRUE(answer->contains("ok")) << i << ": " << answer->dump();
      EXPECT_EQ((*answer)["ok"]["exit_code"], 0) << i << ": " << answer->dump();
    } else if (answer->contains("error")) {
      EXPECT_EQ((*answer)["error"], kQuittingText) << i << ": " << answer->dump();
    } else {
      // Answered its end: it ended before the stop reached it, with nothing the stop caused.
      EXPECT_EQ((*answer)["ok"]["exit_code"], 0) << i << ": " << answer->dump();
    }
  }
  EXPECT_GT(own, 0);
}

}  // namespace
}  // namespace velmo
