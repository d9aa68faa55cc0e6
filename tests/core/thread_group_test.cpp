// The owner of the long-lived threads: a stop wakes a sleeping body at once and joins it, a unique
// name runs once at a time, and nothing starts after the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "command/managed_state.hpp"
#include "core/clock.hpp"
#include "core/thread.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, StopWakesALongSleepAndJoins) {
  ThreadGroup threads;
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  ASSERT_TRUE(threads.start("hour-sleeper", [&](std::stop_token stop) {
    // An hour between passes: only the stop can end this body in time.
    while (system_clock().sleep_until_stopped(3'600'000, stop)) ++passes;
    ended = true;
  }));
  EXPECT_EQ(threads.running(), 1u);
  EXPECT_FALSE(threads.wait_ended_for(20ms));
  auto stopped = std::async(std::launch::async, [&] { threads.stop_all(); });
  ASSERT_EQ(stopped.wait_for(velmo::testing::kGenerousWait), std::future_status::ready);
  EXPECT_TRUE(ended);
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(threads.running(), 0u);
  // Stopped for good: later starts are refused.
  EXPECT_FALSE(threads.start("late", [](std::stop_token) {}));
}

TEST(ThreadGroup, AUniqueNameRunsOnceAtATime) {
  ThreadGroup threads;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto body = [gate](std::stop_token) { gate.wait(); };
  ASSERT_TRUE(threads.start("keeper", body, /*unique=*/true));
  EXPECT_FALSE(threads.start("keeper", body, /*unique=*/true));
  EXPECT_TRUE(threads.start("keeper", [](std::stop_token) {}));  // not asked to be unique
  release.set_value();
  ASSERT_TRUE(threads.wait_ended_for(velmo::testing::kGenerousWait));
  // Once it has ended, the name may run again.
  EXPECT_TRUE(threads.start("keeper", [](std::stop_token) {}, /*unique=*/true));
}

TEST(ManagedState, ServicesAreBuiltOnceAndThreadsEndBeforeThem) {
  struct Counter {
    explicit Counter(command::ManagedState& s) { s.on_shutdown([this] { ++shutdowns; }); }
    std::atomic<int> uses{0};
    std::atomic<int> shutdowns{0};
  };
  std::atomic<bool> body_saw_service_alive{false};
  {
    command::ManagedState state;
    Counter& c = state.service<Counter>();
    EXPECT_EQ(&c, &state.service<Counter>());
    state.announce_shutdown();
    EXPECT_EQ(c.shutdowns, 1);
    ASSERT_TRUE(state.threads().start("user", [&c, &body_saw_service_alive](std::stop_token stop) {
      while (system_clock().sleep_until_stopped(3'600'000, stop)) ++c.uses;
      // Still alive here: the state joins its threads before it releases its objects.
      body_saw_service_alive = c.shutdowns == 1;
    }));
  }
  EXPECT_TRUE(body_saw_service_alive);
}

}  // namespace
}  // namespace velmo
