#include "command/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "command/command_thread.hpp"
#include "app/commands.hpp"
#include "core/error.hpp"
#include "support/fake_app.hpp"

namespace velmo {
namespace {

// The asynchronous commands (they run on the workers); every other command is synchronous.
const std::set<std::string> kAsyncCommandNames = {
    "git_init", "git_status", "git_create_branch", "list_project_files", "create_project_folder",
    "run_safe_command", "open_path_in_os", "allow_workspace_scope", "llm_stream_open",
};

std::vector<std::string> all_command_names() {
  CommandTable t;
  register_all_commands(t);
  return t.names();
}

struct Settled {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> calls;
  Responder responder() {
    return Responder([this](bool ok, std::string text) {
      std::lock_guard lock(mu);
      calls.emplace_back(ok, std::move(text));
    });
  }
};

TEST(CommandTable, EveryNameReachesOnlyItsOwnCommand) {
  const std::vector<std::string> names = all_command_names();
  CommandTable t;
  for (const auto& name : names) t.sync(name, [name](ArgReader&, CallContext&) -> OJson { return name; });
  for (const auto& n : names) {
    const Command* c = t.find(n);
    ASSERT_NE(c, nullptr) << n;
    EXPECT_EQ(c->name, n);
  }
  // Lengths: 8..33, none of 29..32; the longest is perception_set_foreground_enabled.
  size_t longest = 0;
  for (const auto& n : names) {
    EXPECT_GE(n.size(), 8u);
    EXPECT_LE(n.size(), 33u);
    EXPECT_TRUE(n.size() < 29 || n.size() > 32) << n;
    longest = std::max(longest, n.size());
  }
  EXPECT_EQ(longest, std::string_view("perception_set_foreground_enabled").size());

  const std::vector<std::string> unknown = {
      "Git_pull", "GIT_PULL", "git_pull ", " git_pull", "git-pull", "git_pul", "git_pulll", "git_pull\n",
      "", "git", "abcdefg", std::string(29, 'a'), std::string(32, 'a'), std::string(34, 'a'),
      "perception_set_foreground_enable", "perception_set_foreground_enabled_",
      "plugin:fs|read_file", std::string("git_pull\0", 9),
  };
  for (const auto& n : unknown) EXPECT_EQ(t.find(n), nullptr) << n;
  EXPECT_NE(t.find("git_pull"), nullptr);
}

TEST(CommandTable, RegisteredCommandsHaveTheirModes) {
  CommandTable t;
  register_all_commands(t);
  std::set<std::string> async;
  for (const auto& n : t.names())
    if (t.find(n)->mode == Mode::Async) async.insert(n);
  EXPECT_EQ(async, kAsyncCommandNames);
}

TEST(Dispatcher, UnknownNameIsNotHandledAndNothingIsSettled) {
  CommandTable t;
  testing::FakeApp app;
  ManagedState state;
  Dispatcher d(t, app, state, nullptr, platform::real_platform());
  Settled s;
  EXPECT_FALSE(d.invoke("nope_nope", Json::object(), s.responder()));
  EXPECT_TRUE(s.calls.empty());
  EXPECT_EQ(command_not_found("nope_nope"), "Command nope_nope not found");
  EXPECT_EQ(command_not_allowed("plugin:fs|rename"), "Command plugin:fs|rename not allowed by ACL");
}

TEST(Dispatcher, ParametersReadInOrderFirstBadOneDecides) {
  CommandTable t;
  std::atomic<int> ran{0};
  t.sync("two_required", [&](ArgReader& a, CallContext&) -> OJson {
    a.text("first");
    a.u64("second");
    ++ran;
    return nullptr;
  });
  t.sync("noargs_command", [](ArgReader&, CallContext&) -> OJson { return true; });
  t.sync("failing_command", [](ArgReader&, CallContext&) -> OJson { fail("sql: disk I/O error"); });
  t.sync("throwing_command", [](ArgReader&, CallContext&) -> OJson { throw std::runtime_error("secret detail"); });
  testing::FakeApp app;
  ManagedState state;
  Dispatcher d(t, app, state, nullptr, platform::real_platform());
  Settled s;
  d.invoke("two_required", Json::object(), s.responder());
  d.invoke("two_required", Json{{"second", "x"}}, s.responder());
  d.invoke("two_required", Json{{"first", "x"}, {"second", -2}}, s.responder());
  d.invoke("noargs_command", Json("anything"), s.responder());
  d.invoke("failing_command", Json::object(), s.responder());
  d.invoke("throwing_command", Json::object(), s.responder());
  ASSERT_EQ(s.calls.size(), 6u);
  EXPECT_EQ(s.calls[0].second,
            "invalid args `first` for command `two_required`: command two_required missing required key first");
  EXPECT_EQ(s.calls[1].second,
            "invalid args `first` for command `two_required`: command two_required missing required key first");
  EXPECT_EQ(s.calls[2].second, "invalid args `second` for command `two_required`: invalid value: integer `-2`, expected u64");
  EXPECT_EQ(s.calls[3], std::make_pair(true, std::string("true")));
  EXPECT_EQ(s.calls[4], std::make_pair(false, std::string("sql: disk I/O error")));
  EXPECT_EQ(s.calls[5], std::make_pair(false, std::string("internal error")));  // no C++ texts leak
  EXPECT_EQ(ran, 0);
}

TEST(Dispatcher, AsyncCallsSettleOnceEachWhileASyncCommandRuns) {
  CommandTable t;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  t.async("slow_async_cmd", [&](ArgReader& a, CallContext&) -> OJson {
    auto n = a.u64("n");
    ++started;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return n;
  });
  t.sync("quick_sync_cmd", [](ArgReader&, CallContext&) -> OJson { return "sync"; });
  testing::FakeApp app;
  ManagedState state;
  Dispatcher d(t, app, state, nullptr, platform::real_platform());
  Settled s;
  EXPECT_TRUE(d.invoke("slow_async_cmd", Json{{"n", 1}}, s.responder()));
  EXPECT_TRUE(d.invoke("slow_async_cmd", Json{{"n", 2}}, s.responder()));
  EXPECT_TRUE(d.invoke("slow_async_cmd", Json{{"n", "bad"}}, s.responder()));  // rejected on its task
  // The synchronous command answers at once although both async tasks are still blocked.
  EXPECT_TRUE(d.invoke("quick_sync_cmd", Json::object(), s.responder()));
  {
    std::lock_guard lock(s.mu);
    ASSERT_GE(s.calls.size(), 1u);
    EXPECT_NE(std::find(s.calls.begin(), s.calls.end(), std::make_pair(true, std::string("\"sync\""))), s.calls.end());
  }
  while (started < 2) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(s.mu);
      if (s.calls.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.calls.size(), 4u);  // exactly once each
  std::multiset<std::string> texts;
  for (auto& c : s.calls) texts.insert(c.second);
  EXPECT_EQ(texts.count("1"), 1u);
  EXPECT_EQ(texts.count("2"), 1u);
  EXPECT_EQ(texts.count("invalid args `n` for command `slow_async_cmd`: invalid type: string \"bad\", expected u64"), 1u);
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

// The owner of a dispatcher waits for its calls: a call in flight still uses the handle and the
// state, and a synchronous call dropped with its command thread is no longer counted.
TEST(Dispatcher, CountsCallsInFlightUntilTheyFinishOrAreDropped) {
  CommandTable t;
  std::promise<void> started, gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> finished{false};
  t.async("slow_async_cmd", [&, open](ArgReader&, CallContext&) -> OJson {
    started.set_value();
    open.wait();
    finished = true;
    return nullptr;
  });
  std::promise<void> sync_started, sync_gate;
  std::shared_future<void> sync_open = sync_gate.get_future().share();
  int sync_runs = 0;
  t.sync("slow_sync_cmd", [&, sync_open](ArgReader&, CallContext&) -> OJson {
    if (sync_runs++ == 0) {
      sync_started.set_value();
      sync_open.wait();
    }
    return nullptr;
  });
  testing::FakeApp app;
  ManagedState state;
  CommandThread commands("test-commands");
  Dispatcher d(t, app, state, &commands, platform::real_platform());
  Settled s;
  EXPECT_EQ(d.in_flight(), 0u);
  ASSERT_TRUE(d.invoke("slow_async_cmd", Json::object(), s.responder()));
  ASSERT_TRUE(d.invoke("slow_sync_cmd", Json::object(), s.responder()));
  ASSERT_TRUE(d.invoke("slow_sync_cmd", Json::object(), s.responder()));  // queued behind the first
  started.get_future().wait();
  sync_started.get_future().wait();
  EXPECT_EQ(d.in_flight(), 3u);
  EXPECT_FALSE(d.wait_idle_for(std::chrono::milliseconds(0)));

  // Stopping the command thread drops the queued call unanswered and waits for the running one.
  auto stopped = std::async(std::launch::async, [&] { commands.stop(); });
  while (d.in_flight() != 2u) std::this_thread::yield();
  sync_gate.set_value();
  stopped.get();
  EXPECT_EQ(sync_runs, 1);
  EXPECT_EQ(d.in_flight(), 1u);

  auto releaser = std::async(std::launch::async, [&] { gate.set_value(); });
  d.wait_idle();
  EXPECT_TRUE(finished);  // the task has ended, not merely been answered
  releaser.get();
  EXPECT_EQ(d.in_flight(), 0u);
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.calls.size(), 2u);  // the dropped call was never answered
}

}  // namespace
}  // namespace velmo
