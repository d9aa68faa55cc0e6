// Synchronous commands on their own thread: one at a time, in call order, off the caller's thread.
#include "command/command_thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "command/dispatcher.hpp"
#include "support/fake_app.hpp"

using namespace velmo::command;

namespace velmo {
namespace {

TEST(CommandThread, SyncCommandsRunInOrderOneAtATimeOffTheCallersThread) {
  std::mutex mu;
  std::vector<int> order;
  int running = 0, most = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto caller = std::this_thread::get_id();
  bool ran_on_caller = false;

  CommandTable t;
  t.sync("orvu_is_killed", [&](core::ArgReader& a, CallContext&) -> core::OJson {
    int n = static_cast<int>(a.i64("n"));
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++running);
      order.push_back(n);
      ran_on_caller = ran_on_caller || std::this_thread::get_id() == caller;
    }
    // The first call holds the thread until the caller lets it go.
    if (n == 0) released.wait();
    std::lock_guard lock(mu);
    --running;
    return n;
  });
  testing::FakeApp app;
  ManagedState state;
  CommandThread thread("velmo-test-cmds");
  Dispatcher d(t, app, state, &thread, platform::real_platform());

  std::vector<std::future<std::string>> answers;
  for (int n = 0; n < 5; ++n) {
    auto p = std::make_shared<std::promise<std::string>>();
    answers.push_back(p->get_future());
    // Returns at once even though the first command is still waiting.
    ASSERT_TRUE(d.invoke("orvu_is_killed", core::Json{{"n", n}}, Responder([p](bool, std::string text) { p->set_value(text); })));
  }
  EXPECT_EQ(answers[0].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  for (int n = 0; n < 5; ++n) EXPECT_EQ(answers[n].get(), std::to_string(n));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(ran_on_caller);
}

TEST(CommandThread, StopDropsQueuedJobsAndRefusesNewOnes) {
  CommandThread thread("velmo-test-cmds");
  std::promise<void> started;
  std::atomic<int> ran{0};
  // The running job ends only once the thread refuses new jobs, i.e. once stop has begun.
  thread.post([&] {
    started.set_value();
    while (thread.post([] {})) std::this_thread::yield();
    ++ran;
  });
  started.get_future().wait();
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  thread.post([&ran, dropped] { ++ran; });
  dropped.reset();
  thread.stop();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(watch.expired()) << "a dropped job keeps what it holds";
  EXPECT_FALSE(thread.post([&ran] { ++ran; }));
}

}  // namespace
}  // namespace velmo
