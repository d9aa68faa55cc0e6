#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.hpp"

namespace velmo {

struct WorkerPool::State {
  std::string name;
  size_t max = 1;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  // Threads waiting for a job. One that has been signalled still counts until it takes a job, so
  // a job is sure to find a thread only while the queue is no longer than this.
  size_t idle = 0;
  size_t started = 0;
  bool closing = false;

  static void run(const std::shared_ptr<State>& st) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(st->mu);
        ++st->idle;
        st->cv.wait(lock, [&] { return !st->queue.empty() || st->closing; });
        --st->idle;
        if (st->queue.empty()) {
          --st->threads;
          return;
        }
        job = std::move(st->queue.front());
        st->queue.pop_front();
      }
      job();
    }
  }
};

WorkerPool::WorkerPool(std::string name, size_t max_threads) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max = std::max<size_t>(1, max_threads);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
}

void WorkerPool::submit(std::function<void()> job) {
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  st.queue.push_back(std::move(job));
  const bool grow = st.queue.size() > st.idle && st.threads < st.max;
  if (!grow) {
    lock.unlock();
    st.cv.notify_one();
    return;
  }
  ++st.threads;
  std::string name = st.name + "-" + std::to_string(++st.started);
  lock.unlock();
  if (!spawn_detached(name, [s = state_] { State::run(s); })) {
    // No thread to be had: the job waits for one of the pool's threads to come free.
    lock.lock();
    --st.threads;
    lock.unlock();
    st.cv.notify_one();
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

namespace {

std::atomic<bool> g_created{false};

}  // namespace

struct Runtime::Impl {
  WorkerPool workers{"velmo-rt", std::max<size_t>(2, std::thread::hardware_concurrency())};
  WorkerPool blocking{"velmo-blk", 512};
};

Runtime::Runtime() : impl_(std::make_shared<Impl>()) {}

Runtime& Runtime::get() {
  // Never destroyed: detached tasks may still run while the process ends.
  static Runtime* rt = [] {
    auto* r = new Runtime();  // NOLINT: intentionally leaked, lives as long as the process
    g_created = true;
    return r;
  }();
  return *rt;
}

bool Runtime::created() { return g_created; }

void Runtime::spawn(std::function<void()> task) { impl_->workers.submit(std::move(task)); }

void Runtime::submit_blocking(std::function<void()> job) { impl_->blocking.submit(std::move(job)); }

}  // namespace velmo
