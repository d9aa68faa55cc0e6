#include "command/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "command/after_answer.hpp"
#include "command/command_thread.hpp"
#include "app/commands.hpp"
#include "core/error.hpp"
#include "support/fake_app.hpp"
#include "support/wait.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

// The asynchronous commands (they run on the workers); every other command is synchronous.
const std::set<std::string> kAsyncCommandNames = {
    "git_init", "git_status", "git_create_branch", "list_project_files", "create_project_folder",
    "run_safe_command", "open_path_in_os", "allow_workspace_scope", "llm_stream_open",
};

// Synchronous commands that only read or flip state in memory: answered at once, beside
// everything else.
const std::set<std::string> kControlCommandNames = {
    "orvu_set_killed", "orvu_is_killed", "perception_state", "perception_set_foreground_enabled",
    "perception_set_watch_enabled", "llm_stream_cancel", "local_bg_cancel", "orvu_ui_set_rate_limit",
    "orvu_ui_rate_limit_state", "local_plane_supports",
};
// Synchronous commands that wait on the outside world (child processes, the network, another
// application, the keyring, SQL under a deadline): they leave the command thread while they wait.
const std::set<std::string> kOutsideCommandNames = {
    "perception_snapshot", "orvu_open_app", "orvu_run_command", "orvu_kill_process", "orvu_service_control",
    "orvu_reveal_in_folder", "orvu_ui_click", "orvu_ui_type", "orvu_ui_select", "orvu_ui_toggle",
    "orvu_ui_get_bounds", "orvu_ui_send_keys", "app_bridge_snapshot", "planner_context", "git_commit",
    "git_checkout", "git_push", "git_pull", "git_stage", "git_unstage", "git_branches", "git_recent_commits",
    "browser_fetch_local", "web_search_local", "net_probe", "llm_post_json", "memory_query",
    "local_plane_system_info", "local_ops_services", "local_ops_startup", "local_ops_disks", "auth_start",
    "auth_complete", "auth_status", "auth_refresh_session", "auth_signout", "auth_try_implicit_bind",
    "auth_bind_from_uri", "ui_secret_get", "ui_secret_set",
};

std::vector<std::string> all_command_names() {
  CommandTable t;
  app::register_all_commands(t);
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
  app::register_all_commands(t);
  std::set<std::string> async;
  for (const auto& n : t.names())
    if (t.find(n)->mode == Mode::Async) async.insert(n);
  EXPECT_EQ(async, kAsyncCommandNames);
}

TEST(CommandTable, SynchronousCommandsHaveTheirLanes) {
  CommandTable t;
  app::register_all_commands(t);
  std::set<std::string> control, outside;
  for (const auto& n : t.names()) {
    const Command* c = t.find(n);
    if (c->mode != Mode::Sync) continue;
    if (c->lane == Lane::Control) control.insert(n);
    if (c->lane == Lane::Outside) outside.insert(n);
  }
  EXPECT_EQ(control, kControlCommandNames);
  EXPECT_EQ(outside, kOutsideCommandNames);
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

namespace velmo {
namespace {

// An answer that arrives later, from whichever thread settles it.
struct Answer {
  std::shared_ptr<std::promise<std::string>> p = std::make_shared<std::promise<std::string>>();
  std::future<std::string> f = p->get_future();
  Responder responder() {
    return Responder([p = p](bool, std::string text) { p->set_value(std::move(text)); });
  }
  bool ready() { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// With a command thread, a call that waits on the outside world leaves that thread, and control
// calls run beside everything: neither waits behind the slow call, nor behind a stuck ordered one.
TEST(Dispatcher, QuickCallsAreNotQueuedBehindSlowOnes) {
  CommandTable t;
  std::promise<void> outside_started, ordered_started, gate;
  std::shared_future<void> open = gate.get_future().share();
  t.outside("slow_outside_cmd", [&, open](ArgReader&, CallContext&) -> OJson {
    outside_started.set_value();
    open.wait();
    return "outside";
  });
  t.sync("stuck_ordered_cmd", [&, open](ArgReader&, CallContext&) -> OJson {
    ordered_started.set_value();
    open.wait();
    return "stuck";
  });
  t.sync("quick_ordered_cmd", [](ArgReader&, CallContext&) -> OJson { return "ordered"; });
  t.control("quick_control_cmd", [](ArgReader&, CallContext&) -> OJson { return "control"; });
  testing::FakeApp app;
  ManagedState state;
  CommandThread commands("test-commands");
  Dispatcher d(t, app, state, &commands, platform::real_platform());

  Answer slow, quick, control1, stuck, control2, behind;
  ASSERT_TRUE(d.invoke("slow_outside_cmd", Json::object(), slow.responder()));
  outside_started.get_future().wait();
  // The outside-world call runs; the command thread takes the next call.
  ASSERT_TRUE(d.invoke("quick_ordered_cmd", Json::object(), quick.responder()));
  ASSERT_TRUE(d.invoke("quick_control_cmd", Json::object(), control1.responder()));
  EXPECT_EQ(quick.f.get(), "\"ordered\"");
  EXPECT_EQ(control1.f.get(), "\"control\"");
  // An ordered call that is stuck holds the ordered calls behind it, never a control call.
  ASSERT_TRUE(d.invoke("stuck_ordered_cmd", Json::object(), stuck.responder()));
  ordered_started.get_future().wait();
  ASSERT_TRUE(d.invoke("quick_ordered_cmd", Json::object(), behind.responder()));
  ASSERT_TRUE(d.invoke("quick_control_cmd", Json::object(), control2.responder()));
  EXPECT_EQ(control2.f.get(), "\"control\"");
  EXPECT_FALSE(slow.ready());
  EXPECT_FALSE(behind.ready());
  gate.set_value();
  EXPECT_EQ(slow.f.get(), "\"outside\"");
  EXPECT_EQ(stuck.f.get(), "\"stuck\"");
  EXPECT_EQ(behind.f.get(), "\"ordered\"");
  d.wait_idle();
}

// A call handed over after a control call starts only once that control call has finished, so a
// caller that sends the kill switch and an action without waiting between them is not overtaken.
TEST(Dispatcher, ACallStartsAfterTheControlCallsHandedOverBeforeIt) {
  CommandTable t;
  std::atomic<bool> flag{false};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  t.control("flip_control_cmd", [&, open](ArgReader&, CallContext&) -> OJson {
    open.wait();
    flag = true;
    return nullptr;
  });
  t.sync("read_ordered_cmd", [&](ArgReader&, CallContext&) -> OJson { return flag.load(); });
  t.outside("read_outside_cmd", [&](ArgReader&, CallContext&) -> OJson { return flag.load(); });
  t.async("read_async_cmd", [&](ArgReader&, CallContext&) -> OJson { return flag.load(); });
  testing::FakeApp app;
  ManagedState state;
  CommandThread commands("test-commands");
  Dispatcher d(t, app, state, &commands, platform::real_platform());
  Answer flipped, ordered, outside, async;
  ASSERT_TRUE(d.invoke("flip_control_cmd", Json::object(), flipped.responder()));
  ASSERT_TRUE(d.invoke("read_ordered_cmd", Json::object(), ordered.responder()));
  ASSERT_TRUE(d.invoke("read_outside_cmd", Json::object(), outside.responder()));
  ASSERT_TRUE(d.invoke("read_async_cmd", Json::object(), async.responder()));
  // Every later call has had time to run, were it not held.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(ordered.ready());
  gate.set_value();
  EXPECT_EQ(ordered.f.get(), "true");
  EXPECT_EQ(outside.f.get(), "true");
  EXPECT_EQ(async.f.get(), "true");
  d.wait_idle();
}

// A command that answers later hands its responder to work that ends elsewhere: the thread that
// started it is free at once, the call counts as in flight until the work settles it, a refusal
// thrown before the hand-over is its answer, and what it leaves for after its answer runs once it
// has handed the call on. Called straight from the table (as tests do), it is waited for.
TEST(Dispatcher, ACommandThatAnswersLaterIsCountedUntilSettled) {
  CommandTable t;
  std::mutex mu;
  Responder parked;  // the work "in flight": settled by the test
  std::atomic<bool> after{false};
  t.async_later("later_command", [&](ArgReader& a, CallContext&, Responder& r) {
    if (a.text("how") == "refuse") fail("refused before anything started");
    after_answer([&] { after = true; });
    std::lock_guard lock(mu);
    parked = std::move(r);
  });
  t.outside_later("later_outside", [&](ArgReader&, CallContext&, Responder& r) {
    std::thread([r = std::make_shared<Responder>(std::move(r))] { r->resolve(OJson("from another thread")); })
        .detach();
  });
  testing::FakeApp app;
  ManagedState state;
  CommandThread commands("test-commands");
  Dispatcher d(t, app, state, &commands, platform::real_platform());

  Answer refused, held, outside;
  ASSERT_TRUE(d.invoke("later_command", Json{{"how", "refuse"}}, refused.responder()));
  EXPECT_EQ(refused.f.get(), "refused before anything started");
  ASSERT_TRUE(d.invoke("later_command", Json{{"how", "hold"}}, held.responder()));
  EXPECT_TRUE(testing::wait_until([&] { return after.load(); })) << "work left for after the hand-over did not run";
  EXPECT_FALSE(held.ready());
  // The refused call is answered before it stops counting: wait for that, not for a moment.
  EXPECT_TRUE(testing::wait_until([&] { return d.in_flight() == 1u; }))
      << d.in_flight() << ": a call handed on stopped counting before it was settled";
  ASSERT_TRUE(d.invoke("later_outside", Json::object(), outside.responder()));
  EXPECT_EQ(outside.f.get(), "\"from another thread\"");
  {
    std::lock_guard lock(mu);
    parked.resolve(OJson(7));
  }
  EXPECT_EQ(held.f.get(), "7");
  EXPECT_TRUE(d.wait_idle_for(testing::kGenerousWait));

  // Straight from the table: the answer comes back as a value, a rejection as CommandError.
  std::thread settle_soon([&] {
    while (true) {
      std::lock_guard lock(mu);
      if (!parked.settled()) return parked.resolve(OJson("waited for"));
      std::this_thread::yield();
    }
  });
  const Command* c = t.find("later_command");
  Json hold{{"how", "hold"}};
  ArgReader reader(hold, c->name);
  CallContext ctx{app, state, d.platform()};
  EXPECT_EQ(c->fn(reader, ctx), OJson("waited for"));
  settle_soon.join();
}

}  // namespace
}  // namespace velmo
