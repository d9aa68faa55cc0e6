// The worker pool and the process-wide runtime: jobs never queue behind a running one while the
// pool may grow, the pool stops growing at its limit, and idle threads are reused.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <vector>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/blocking_task.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using namespace std::chrono_literals;

// A generous bound for things that happen at once when the pool is right; it only limits how
// long a failing test hangs.
constexpr auto kPatience = velmo::testing::kGenerousWait;

bool ready(std::future<void>& f) { return f.wait_for(kPatience) == std::future_status::ready; }

// Waits until the pool has `n` idle threads (a thread goes back to waiting just after its job).
bool idle_reaches(const WorkerPool& pool, size_t n) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (pool.idle() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// An idle thread woken for a long job must not take the next job too: two submissions in a row
// with one idle thread start a second thread.
TEST(WorkerPool, QuickJobDoesNotWaitBehindALongOne) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WorkerPool pool("test-pool", 8);
    std::promise<void> warm;
    EXPECT_TRUE(pool.submit([&] { warm.set_value(); }));
    warm.get_future().wait();
    ASSERT_TRUE(idle_reaches(pool, 1));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> long_done;
    auto quick_ran = std::make_shared<std::promise<void>>();  // outlives the round if the job runs late
    EXPECT_TRUE(pool.submit([&, released] {
      released.wait();
      long_done.set_value();
    }));
    EXPECT_TRUE(pool.submit([quick_ran] { quick_ran->set_value(); }));
    auto quick = quick_ran->get_future();
    bool quick_started = ready(quick);
    release.set_value();
    auto finished = long_done.get_future();
    ASSERT_TRUE(ready(finished));
    ASSERT_TRUE(quick_started) << "the quick job waited for the long one";
    EXPECT_EQ(pool.threads(), 2u);
  }
}

TEST(WorkerPool, GrowsToItsLimitThenQueuesAndReusesIdleThreads) {
  WorkerPool pool("test-pool", 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started[3];
  for (auto& s : started)
    EXPECT_TRUE(pool.submit([&s, released] {
      s.set_value();
      released.wait();
    }));
  auto first = started[0].get_future(), second = started[1].get_future(), third = started[2].get_future();
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);  // both threads are busy
  release.set_value();
  ASSERT_TRUE(ready(third));
  ASSERT_TRUE(idle_reaches(pool, 2));

  // Jobs one after another keep using the threads there are.
  for (int i = 0; i < 10; ++i) {
    std::promise<void> done;
    EXPECT_TRUE(pool.submit([&] { done.set_value(); }));
    auto f = done.get_future();
    ASSERT_TRUE(ready(f));
    ASSERT_TRUE(idle_reaches(pool, 2));
  }
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(WorkerPool, ThreadsEndWithThePoolAfterTheQueuedJobs) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> last_ran;
  {
    WorkerPool pool("test-pool", 1);
    EXPECT_TRUE(pool.submit([released] { released.wait(); }));
    EXPECT_TRUE(pool.submit([&] { last_ran.set_value(); }));
  }
  release.set_value();
  auto f = last_ran.get_future();
  EXPECT_TRUE(ready(f));
}

// Set by a thread's own teardown, after its body has returned: what a join waits for and a
// thread that only said it ended does not.
std::atomic<int> g_torn_down{0};
struct CountsTeardown {
  ~CountsTeardown() {
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // teardown takes a while
    ++g_torn_down;
  }
};

// Stopping ends every thread of the pool and joins it: idle ones at once, a busy one once its job is
// done. One still in its job when the wait runs out is let go and counted, and the pool stays usable.
TEST(WorkerPool, StopJoinsItsThreadsAndLetsGoOfOneStillInItsJob) {
  std::atomic<int> started{0};
  ThreadStarter starter = [&](const std::string& name, std::function<void()> body) {
    ++started;
    return start_named_thread(name, std::move(body));
  };
  WorkerPool pool("test-pool", 4, starter);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> in_job{0}, ran{0};
  g_torn_down = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit([&in_job, &ran, released] {
    thread_local CountsTeardown teardown;
    ++in_job;
    released.wait();
    ++ran;
  }));
  // Each thread holds its own job (else one back from its job could take a job still queued).
  ASSERT_TRUE(testing::wait_until([&] { return in_job == 3; }));
  EXPECT_EQ(pool.stop(0ms), 3u) << "all three are in their jobs";
  release.set_value();
  EXPECT_EQ(pool.stop(kPatience), 0u);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(g_torn_down.load(), 3) << "stop answered before its threads were gone";
  EXPECT_EQ(pool.threads(), 0u);

  // A job after the stop gets a thread of its own, and a second stop joins that one too.
  std::promise<void> later;
  EXPECT_TRUE(pool.submit([&] { later.set_value(); }));
  auto f = later.get_future();
  EXPECT_TRUE(ready(f));
  EXPECT_EQ(started.load(), 4);
  // A stop whose wait is too short still ends the idle thread: it is not left waiting for ever.
  ASSERT_TRUE(idle_reaches(pool, 1));
  EXPECT_LE(pool.stop(0ms), 1u);
  EXPECT_TRUE(testing::wait_until([&] { return pool.threads() == 0; }));
  EXPECT_EQ(pool.stop(kPatience), 0u);
}

// A pool that cannot start a thread refuses the job instead of parking it for ever; with a thread
// of its own still busy, the job waits for that one.
TEST(WorkerPool, AJobNoThreadCanTakeIsRefusedNotParked) {
  std::atomic<int> may_start{0};
  ThreadStarter starter = [&](const std::string& name, std::function<void()> body) {
    if (may_start.fetch_sub(1) <= 0) return std::thread();
    return start_named_thread(name, std::move(body));
  };
  {
    WorkerPool pool("test-pool", 2, starter);
    auto held = std::make_shared<int>(0);
    Status st = pool.submit([held] {});
    EXPECT_FALSE(st);
    EXPECT_EQ(st.error(), kNoThreadForJob);
    EXPECT_EQ(held.use_count(), 1) << "the refused job is still held";
    EXPECT_EQ(pool.threads(), 0u);
  }

  may_start = 1;
  WorkerPool pool("test-pool", 2, starter);
  std::promise<void> release, second_ran;
  std::shared_future<void> released = release.get_future().share();
  EXPECT_TRUE(pool.submit([released] { released.wait(); }));
  EXPECT_TRUE(pool.submit([&] { second_ran.set_value(); })) << "refused though a thread of the pool will take it";
  release.set_value();
  auto f = second_ran.get_future();
  EXPECT_TRUE(ready(f));
}

TEST(Runtime, BlockingCarriesResultsAndExceptions) {
  auto& rt = Runtime::get();
  EXPECT_TRUE(Runtime::created());
  auto value = rt.blocking([] { return 42; });
  auto error = rt.blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(value.get(), 42);
  try {
    error.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }

  // A blocking job holding its thread does not keep a spawned task from running.
  std::promise<void> release, spawned;
  std::shared_future<void> released = release.get_future().share();
  auto held = rt.blocking([released] { released.wait(); });
  auto other = rt.blocking([] { return 1; });
  EXPECT_TRUE(rt.spawn([&] { spawned.set_value(); }));
  auto s = spawned.get_future();
  EXPECT_TRUE(ready(s));
  EXPECT_EQ(other.wait_for(kPatience), std::future_status::ready);
  release.set_value();
  held.get();
}

// Tasks that hand work to the blocking pool (a hung git, a long shell command) hold no worker while
// it runs: with more of them in flight than there are workers, a quick task still runs at once,
// and every outcome is handed on once its work ends, failures named as the work's.
TEST(Runtime, BlockingWorkHandedOverHoldsNoWorker) {
  auto& rt = Runtime::get();
  const size_t slow = std::max(16u, 2 * std::thread::hardware_concurrency());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto started = std::make_shared<std::atomic<size_t>>(0);
  std::vector<std::promise<int>> answers(slow);
  std::vector<std::future<int>> answered;
  for (auto& a : answers) answered.push_back(a.get_future());
  for (size_t i = 0; i < slow; ++i)
    EXPECT_TRUE(rt.spawn([&answers, i, released, started] {
      run_blocking_then(
          "test",
          [released, started, i] {
            ++*started;
            released.wait();
            return static_cast<int>(i);
          },
          [&answers, i](auto& outcome) { answers[i].set_value(outcome.get()); });
    }));
  std::promise<void> quick;
  EXPECT_TRUE(rt.spawn([&] { quick.set_value(); }));
  auto q = quick.get_future();
  const bool quick_ran = ready(q);
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (*started < slow && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  const size_t all_started = *started;
  release.set_value();
  for (size_t i = 0; i < slow; ++i) ASSERT_EQ(answered[i].get(), static_cast<int>(i));
  EXPECT_TRUE(quick_ran) << "a quick task waited behind tasks that handed work to the blocking pool";
  EXPECT_EQ(all_started, slow) << "blocking work waited for a free worker";

  // What the work threw reaches `then`: a command's own failure as it was, anything else as a
  // broken task of that name.
  struct Case {
    std::function<int()> work;
    std::string starts;
  };
  for (const Case& c : std::vector<Case>{{[]() -> int { fail("no such folder"); }, "no such folder"},
                                         {[]() -> int { throw std::runtime_error("boom"); },
                                          "walk join failed: task "}}) {
    std::promise<std::string> text;
    run_blocking_then("walk", c.work, [&text](auto& outcome) {
      try {
        outcome.get();
        text.set_value("answered");
      } catch (const CommandError& e) {
        text.set_value(e.what());
      }
    });
    const std::string got = text.get_future().get();
    EXPECT_TRUE(got.starts_with(c.starts)) << got;
  }
}

}  // namespace
}  // namespace velmo
