#include "core/work_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::core {

namespace {
constexpr const char* kJobFailed = "[{}] job failed: {}";
}  // namespace

// Shared with the threads, so that a queue stopped from one of its own threads stays valid until
// that thread has left its loop.
struct WorkQueue::State {
  std::string name;
  OnStop on_stop;
  Mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::vector<std::thread> threads GUARDED_BY(mu);
  std::vector<std::thread::id> ids;  // written before any job can run, read-only afterwards

  // A queue thread still held here when the state goes is the one letting it go (its queue was
  // destroyed from one of its own jobs): it cannot join itself, and it ends right after.
  ~State() NO_THREAD_SAFETY_ANALYSIS {
    for (auto& t : threads)
      if (t.joinable()) t.detach();
  }

  static void run(const std::shared_ptr<State>& st) {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(st->mu);
        lock.wait(st->cv, [&]() REQUIRES(st->mu) { return st->stopping || !st->jobs.empty(); });
        if (st->jobs.empty() || (st->stopping && st->on_stop == OnStop::Drop)) return;
        job = std::move(st->jobs.front());
        st->jobs.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        stderr_line(core::format(kJobFailed, st->name, e.what()));
      }
    }
  }
};

WorkQueue::WorkQueue(std::string name, size_t threads, OnStop on_stop) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->on_stop = on_stop;
  const size_t n = std::max<size_t>(1, threads);
  // The ids are recorded under the lock the threads take before their first job.
  MutexLock lock(state_->mu);
  for (size_t i = 0; i < n; ++i) {
    std::string thread_name = n == 1 ? state_->name : state_->name + "-" + std::to_string(i + 1);
    state_->threads.emplace_back([st = state_, thread_name] {
      set_thread_name(thread_name);
      State::run(st);
    });
    state_->ids.push_back(state_->threads.back().get_id());
  }
}

WorkQueue::~WorkQueue() { stop(); }

bool WorkQueue::post(std::function<void()> job) {
  {
    MutexLock lock(state_->mu);
    if (state_->stopping) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

bool WorkQueue::on_queue_thread() const {
  const auto me = std::this_thread::get_id();
  return std::find(state_->ids.begin(), state_->ids.end(), me) != state_->ids.end();
}

void WorkQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
    if (state_->on_stop == OnStop::Drop) dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
}

void WorkQueue::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
    if (state_->on_stop == OnStop::Drop) dropped.swap(state_->jobs);
    threads.swap(state_->threads);
  }
  state_->cv.notify_all();
  // Jobs dropped here release what they hold outside the lock.
  dropped.clear();
  // A thread cannot join itself: stopped from one of its jobs, the queue keeps that thread for
  // the next stop (the destructor's, on its owner's thread) to join.
  const auto me = std::this_thread::get_id();
  std::vector<std::thread> own;
  for (auto& t : threads) {
    if (t.get_id() == me) own.push_back(std::move(t));
    else if (t.joinable()) t.join();
  }
  if (own.empty()) return;
  MutexLock lock(state_->mu);
  for (auto& t : own) state_->threads.push_back(std::move(t));
}

}  // namespace velmo::core
