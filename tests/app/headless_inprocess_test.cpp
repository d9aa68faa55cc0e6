// Headless mode run in process over pipes: answers in input order, and the end of input waits for
// the answers still pending and for the work their commands left for the UI thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <set>
#include <string>

#include "command/dispatcher.hpp"
#include "core/error.hpp"
#include "headless/headless.hpp"
#include "support/pipe.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

using testing::Pipe;

TEST(HeadlessInProcess, AnswersEachLineAndTheEndOfInputWaitsForPendingAnswers) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  CommandTable t;
  t.sync("sync_echo_cmd", [](ArgReader& a, CallContext&) -> OJson { return a.u64("n"); });
  t.sync("sync_fail_cmd", [](ArgReader&, CallContext&) -> OJson { fail("no such thing"); });
  t.async("async_wait_cmd", [open](ArgReader&, CallContext& ctx) -> OJson {
    open.wait();
    // Left for the UI thread after the answer: still runs before headless mode ends.
    AppHandle* app = &ctx.app;
    ctx.app.run_on_ui([app] { app->emit_all("late-event", OJson("after")); });
    return "done";
  });
  ManagedState state;
  int setups = 0;
  SetupHook setup = [&](AppHandle& app, ShellHooks&) -> Status {
    ++setups;
    app.emit_all("setup-event", OJson(nullptr));
    return Status::ok();
  };

  Pipe in, out;
  ASSERT_TRUE(in.read && out.write);
  auto ended = std::async(std::launch::async, [&] {
    const int rc = headless::run_headless(t, state, platform::real_platform(), setup, in.read, out.write);
    out.close_write();
    return rc;
  });
  EXPECT_EQ(out.next_line(), R"({"event":"setup-event","payload":null})");
  in.send(R"({"id":1,"cmd":"async_wait_cmd"})");
  in.send(R"({"id":2,"cmd":"sync_echo_cmd","args":{"n":7}})");
  in.send("   ");  // blank lines are skipped
  in.send("not json");
  in.send(R"({"id":"x","cmd":"nope_nope"})");
  in.send(R"({"id":3,"cmd":"sync_fail_cmd"})");
  in.send(R"({"id":4,"cmd":"sync_echo_cmd","args":{"n":"seven"}})");
  in.close_write();

  EXPECT_EQ(out.next_line(), R"({"id":2,"ok":7})");
  EXPECT_EQ(out.next_line().rfind(R"({"id":null,"error":)", 0), 0u);
  EXPECT_EQ(out.next_line(), R"({"id":"x","error":")" + command_not_found("nope_nope") + "\"}");
  EXPECT_EQ(out.next_line(), R"({"id":3,"error":"no such thing"})");
  EXPECT_EQ(out.next_line().rfind(R"({"id":4,"error":"invalid args `n`)", 0), 0u);
  // The input has ended, but the asynchronous call has not been answered yet.
  EXPECT_NE(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  gate.set_value();
  std::set<std::string> rest;
  for (std::string line = out.next_line(); !line.empty(); line = out.next_line()) rest.insert(line);
  EXPECT_EQ(ended.get(), 0);
  EXPECT_EQ(rest, (std::set<std::string>{R"({"id":1,"ok":"done"})", R"({"event":"late-event","payload":"after"})"}));
  EXPECT_EQ(setups, 1);
}

TEST(HeadlessInProcess, AnswersLargerThanThePipeArriveWholeAndInOrder) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += "line " + std::to_string(i) + " \"caf\xc3\xa9\"\n";
  CommandTable t;
  t.sync("big_answer_cmd", [&big](ArgReader&, CallContext&) -> OJson { return big; });
  t.sync("small_answer_cmd", [](ArgReader&, CallContext&) -> OJson { return 1; });
  ManagedState state;
  SetupHook setup = [](AppHandle&, ShellHooks&) -> Status { return Status::ok(); };

  Pipe in, out;
  ASSERT_TRUE(in.read && out.write);
  auto ended = std::async(std::launch::async, [&] {
    const int rc = headless::run_headless(t, state, platform::real_platform(), setup, in.read, out.write);
    out.close_write();
    return rc;
  });
  in.send(R"({"id":1,"cmd":"big_answer_cmd"})");
  in.send(R"({"id":2,"cmd":"small_answer_cmd"})");
  in.send(R"({"id":3,"cmd":"big_answer_cmd"})");
  in.close_write();
  const std::string big_answer = dump_json(OJson(big));
  EXPECT_EQ(out.next_line(), R"({"id":1,"ok":)" + big_answer + "}");
  EXPECT_EQ(out.next_line(), R"({"id":2,"ok":1})");
  EXPECT_EQ(out.next_line(), R"({"id":3,"ok":)" + big_answer + "}");
  EXPECT_EQ(out.next_line(), "");
  EXPECT_EQ(ended.get(), 0);
}

}  // namespace
}  // namespace velmo
