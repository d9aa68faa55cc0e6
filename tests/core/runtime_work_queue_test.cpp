// The work queue: order, several threads, and what stopping does with jobs not yet started.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include "core/work_queue.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

TEST(WorkQueue, OneThreadRunsJobsInOrderAndDrainingRunsTheRestThenRefuses) {
  std::vector<int> order;  // only touched by the queue's one thread until stop() returns
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  WorkQueue q("test-fifo", 1, WorkQueue::OnStop::Drain);
  ASSERT_TRUE(q.post([open] { open.wait(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.post([&order, i] { order.push_back(i); }));
  auto stopped = std::async(std::launch::async, [&] { q.stop(); });
  gate.set_value();
  stopped.get();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  bool ran = false;
  EXPECT_FALSE(q.post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(WorkQueue, DroppingReleasesQueuedJobsUnrunAndWaitsForTheRunningOne) {
  std::promise<void> started, gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> first_done{false};
  std::atomic<int> ran{0};
  auto q = std::make_unique<WorkQueue>("test-drop", 1, WorkQueue::OnStop::Drop);
  q->post([&, open] {
    started.set_value();
    open.wait();
    first_done = true;
  });
  // A queued job's promise breaks when the job is dropped.
  auto abandoned = std::make_shared<std::promise<void>>();
  std::future<void> seen = abandoned->get_future();
  q->post([&ran, p = std::move(abandoned)] {
    ++ran;
    p->set_value();
  });
  for (int i = 0; i < 5; ++i) q->post([&ran] { ++ran; });
  started.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { q.reset(); });
  EXPECT_THROW(seen.get(), std::future_error);  // dropped while the first job still runs
  EXPECT_FALSE(first_done);
  gate.set_value();
  stopped.get();
  EXPECT_TRUE(first_done);
  EXPECT_EQ(ran, 0);
}

TEST(WorkQueue, SeveralThreadsRunJobsSideBySideAndKnowTheirOwnThreads) {
  constexpr int kThreads = 3;
  std::latch all_in(kThreads);
  std::atomic<int> on_queue{0};
  WorkQueue q("test-multi", kThreads);
  EXPECT_FALSE(q.on_queue_thread());
  std::vector<std::future<void>> done;
  for (int i = 0; i < kThreads; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    // Each job waits for all of them: this only ends when they run at the same time.
    q.post([&, p] {
      if (q.on_queue_thread()) ++on_queue;
      all_in.arrive_and_wait();
      p->set_value();
    });
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(on_queue, kThreads);
}

TEST(WorkQueue, AJobMayStopItsOwnQueueAndAFailingJobDoesNotEndTheThread) {
  std::promise<void> stopped;
  std::atomic<int> after{0};
  {
    WorkQueue q("test-self", 1, WorkQueue::OnStop::Drop);
    q.post([] { throw std::runtime_error("boom"); });
    q.post([&] {
      q.stop();
      stopped.set_value();
    });
    q.post([&] { ++after; });
    stopped.get_future().wait();
    EXPECT_FALSE(q.post([&] { ++after; }));
  }
  EXPECT_EQ(after, 0);
}

// A queue stopped from one of its own jobs keeps that thread: the owner's destruction joins it,
// so nothing of the queue runs on once its owner has let it go.
TEST(WorkQueue, AThreadThatStoppedItsOwnQueueIsJoinedByTheOwner) {
  auto q = std::make_unique<WorkQueue>("test-self", 1);
  std::promise<void> stopped, go;
  std::shared_future<void> going = go.get_future().share();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(q->post([&] {
    q->stop();
    stopped.set_value();
    going.wait();
    finished = true;
  }));
  stopped.get_future().wait();
  EXPECT_FALSE(q->post([] {})) << "a stopped queue takes no more jobs";
  go.set_value();
  q.reset();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace velmo
