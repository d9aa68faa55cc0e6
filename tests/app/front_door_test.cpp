// The same table of calls through headless mode (its standard input and output, over pipes) and
// browser mode (HTTP on loopback): the same answers, in call order, an unknown name and built-in
// calls keeping their place behind a held command thread; a stop with calls queued answers the
// running call and abandons the others. The window runs the same table in shell_window_itest.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "command/front_door.hpp"
#include "config/app_config.hpp"
#include "headless/headless.hpp"
#include "platform/platform.hpp"
#include "serve/serve.hpp"
#include "support/pipe.hpp"
#include "support/front_door_table.hpp"
#include "support/wait.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

using testing::DoorCall;
using testing::DoorGate;

using testing::Pipe;

const config::AppContext& app_context() {
  static const config::AppContext ctx = config::build_app_context(*platform::real_platform().env).value();
  return ctx;
}

// Answers by call index, and the indexes in the order their answers came.
struct Answers {
  std::map<size_t, Json> by_call;
  std::vector<size_t> order;
};

// Headless mode: one line per call, read by the run's reader; `stop` asks the run to stop once
// every call has been handed over and the holding command runs.
Answers run_headless_table(const std::vector<DoorCall>& calls, bool stop) {
  auto gate = std::make_shared<DoorGate>();
  CommandTable table;
  testing::register_door_commands(table, gate);
  ManagedState state;
  RunControl control;
  Pipe in, out;
  std::thread run([&] {
    headless::run_headless(table, state, platform::real_platform(),
                           [](AppHandle&, ShellHooks&) { return Status::ok(); }, in.read, out.write, &control,
                           &app_context());
    std::fclose(out.write);
    out.write = nullptr;
  });
  for (size_t i = 0; i < calls.size(); ++i)
    std::fputs((Json{{"id", i}, {"cmd", calls[i].cmd}, {"args", calls[i].args}}.dump() + "\n").c_str(), in.write);
  std::fflush(in.write);
  if (stop) {
    EXPECT_TRUE(testing::wait_until([&] {
      std::lock_guard lock(gate->mu);
      return gate->holding && gate->last;
    }));
    control.request_stop();
  }
  Answers a;
  for (size_t n = 0; n < calls.size(); ++n) {
    const Json line = Json::parse(out.next_line(), nullptr, false);
    if (!line.is_object() || !line.contains("id")) {
      ADD_FAILURE() << "not an answer: " << line;
      break;
    }
    const size_t id = line["id"].get<size_t>();
    a.by_call[id] = line.contains("error") ? testing::door_err(line["error"].get<std::string>())
                                           : testing::door_ok(line["ok"]);
    a.order.push_back(id);
  }
  in.close_write();
  run.join();
  return a;
}

// Browser mode: each call its own request; the next one is sent once the server has handed the
// previous one over (counted in flight behind the held command).
Answers run_browser_table(const std::vector<DoorCall>& calls, bool stop) {
  auto gate = std::make_shared<DoorGate>();
  CommandTable table;
  testing::register_door_commands(table, gate);
  ManagedState state;
  serve::BrowserServer::Options o;
  o.token = serve::random_token();
  o.context = &app_context();
  o.capabilities = &app_context().capabilities;
  serve::BrowserServer server(table, state, platform::real_platform(), o);
  const auto port = server.start();
  EXPECT_TRUE(port);
  if (!port) return {};
  const std::string origin = "http://127.0.0.1:" + std::to_string(*port);
  std::mutex mu;
  Answers a;
  std::vector<std::thread> posts;
  for (size_t i = 0; i < calls.size(); ++i) {
    const bool control = calls[i].cmd == testing::kDoorLast;
    posts.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", *port);
      c.set_read_timeout(60, 0);
      const Json body = {{"cmd", calls[i].cmd}, {"args", calls[i].args}};
      auto res = c.Post("/ipc", {{serve::kTokenHeader, server.token()}, {"Origin", origin}}, body.dump(),
                        "application/json");
      std::lock_guard lock(mu);
      a.by_call[i] = res ? Json::parse(res->body, nullptr, false) : Json("no answer");
      a.order.push_back(i);
    });
    if (i == 0) {
      EXPECT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(gate->mu);
        return gate->holding;
      }));
    } else if (!control) {
      EXPECT_TRUE(testing::wait_until([&] { return server.calls_in_flight() == i + 1; })) << calls[i].cmd;
    }
  }
  if (stop) {
    EXPECT_TRUE(testing::wait_until([&] {
      std::lock_guard lock(gate->mu);
      return gate->last;
    }));
    server.stop();
  }
  for (auto& t : posts) t.join();
  return a;
}

void expect_table_answers(const std::vector<DoorCall>& calls, const Answers& a, const char* mode) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].answer.is_null()) continue;
    EXPECT_EQ(a.by_call.count(i) ? a.by_call.at(i) : Json(), calls[i].answer) << mode << ": " << calls[i].cmd;
  }
}

// The answers of the calls compared, in the order they came.
std::vector<size_t> compared_order(const std::vector<DoorCall>& calls, const Answers& a) {
  std::vector<size_t> out;
  for (size_t i : a.order)
    if (!calls[i].answer.is_null()) out.push_back(i);
  return out;
}

TEST(FrontDoor, UnknownNamesAndBuiltInCallsKeepTheirPlaceInEveryMode) {
  const auto calls = testing::door_order_table();
  const Answers headless = run_headless_table(calls, false);
  expect_table_answers(calls, headless, "headless");
  EXPECT_EQ(compared_order(calls, headless), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
  const Answers browser = run_browser_table(calls, false);
  expect_table_answers(calls, browser, "browser mode");
}

TEST(FrontDoor, AStopAnswersTheRunningCallAndAbandonsTheQueuedOnesInEveryMode) {
  const auto calls = testing::door_stop_table();
  const Answers headless = run_headless_table(calls, true);
  expect_table_answers(calls, headless, "headless");
  // Those dropped answer first: nothing they name ran after the stop.
  EXPECT_EQ(compared_order(calls, headless), (std::vector<size_t>{1, 2, 3, 0}));
  const Answers browser = run_browser_table(calls, true);
  expect_table_answers(calls, browser, "browser mode");
}

}  // namespace
}  // namespace velmo
