#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "core/thread.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::core {

struct WorkerPool::State {
  std::string name;
  size_t max = 1;
  ThreadStarter start;
  mutable Mutex mu;
  std::condition_variable cv;
  struct Job {
    uint64_t seq;
    std::function<void()> run;
  };
  std::deque<Job> queue GUARDED_BY(mu);
  uint64_t next_seq GUARDED_BY(mu) = 0;
  size_t threads GUARDED_BY(mu) = 0;
  // Threads waiting for a job. One that has been signalled still counts until it takes a job, so
  // a job is sure to find a thread only while the queue is no longer than this.
  size_t idle GUARDED_BY(mu) = 0;
  size_t started GUARDED_BY(mu) = 0;
  bool closing GUARDED_BY(mu) = false;

  static void run(const std::shared_ptr<State>& st) {
    t_pool = st.get();
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(st->mu);
        ++st->idle;
        lock.wait(st->cv, [&]() REQUIRES(st->mu) { return !st->queue.empty() || st->closing; });
        --st->idle;
        if (st->queue.empty()) {
          --st->threads;
          return;
        }
        job = std::move(st->queue.front().run);
        st->queue.pop_front();
      }
      job();
      job = nullptr;
      if (t_released) {
        // Back from a job that gave up its place: take a place again if one is free, else end.
        MutexLock lock(st->mu);
        t_released = false;
        if (st->closing || st->threads >= st->max) return;
        ++st->threads;
      }
    }
  }

  // Starts a thread when a queued job would otherwise wait for one. Called with the mutex held,
  // which it lets go while a thread starts and holds again when it answers; false when the pool is
  // left without any thread for its queue.
  static bool grow_or_wake(const std::shared_ptr<State>& st) REQUIRES(st->mu) {
    const bool grow = st->queue.size() > st->idle && st->threads < st->max;
    if (!grow) {
      st->cv.notify_one();
      return true;
    }
    ++st->threads;
    std::string name = st->name + "-" + std::to_string(++st->started);
    st->mu.unlock();
    const bool started = st->start(name, [s = st] { State::run(s); });
    st->mu.lock();
    if (started) return true;
    // No thread to be had: the job waits for one of the pool's threads to come free, if it has any.
    --st->threads;
    st->cv.notify_one();
    return st->threads > 0;
  }

  // The pool whose thread this is, and whether its current job has given up its place.
  static thread_local const State* t_pool;
  static thread_local bool t_released;
};

thread_local const WorkerPool::State* WorkerPool::State::t_pool = nullptr;
thread_local bool WorkerPool::State::t_released = false;

WorkerPool::WorkerPool(std::string name, size_t max_threads, ThreadStarter start) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max = std::max<size_t>(1, max_threads);
  state_->start = start ? std::move(start) : ThreadStarter(spawn_detached);
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
}

Status WorkerPool::submit(std::function<void()> job) {
  // A job taken back is destroyed once the lock has been let go.
  std::function<void()> refused;
  {
    MutexLock lock(state_->mu);
    const uint64_t seq = state_->next_seq++;
    state_->queue.push_back({seq, std::move(job)});
    if (State::grow_or_wake(state_)) return Status::ok();
    // Nothing will ever run it: take it back (unless a thread that came meanwhile has it already).
    auto it =
        std::find_if(state_->queue.begin(), state_->queue.end(), [seq](const State::Job& j) { return j.seq == seq; });
    if (it == state_->queue.end()) return Status::ok();
    refused = std::move(it->run);
    state_->queue.erase(it);
  }
  return Status::error(kNoThreadForJob);
}

bool WorkerPool::release_current_thread() {
  if (State::t_pool != state_.get() || State::t_released) return false;
  State::t_released = true;
  MutexLock lock(state_->mu);
  --state_->threads;
  if (state_->queue.empty()) return true;
  // Should no thread start, the released thread takes the queue on once its job ends.
  (void)State::grow_or_wake(state_);
  return true;
}

size_t WorkerPool::threads() const {
  MutexLock lock(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idle() const {
  MutexLock lock(state_->mu);
  return state_->idle;
}

namespace {

std::atomic<bool> g_created{false};

}  // namespace

struct Runtime::Impl {
  WorkerPool workers{"velmo-rt", std::max<size_t>(2, std::thread::hardware_concurrency())};
  WorkerPool blocking{"velmo-blk", Runtime::kMaxBlockingThreads};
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

Status Runtime::spawn(std::function<void()> task) { return impl_->workers.submit(std::move(task)); }

Status Runtime::submit_blocking(std::function<void()> job) { return impl_->blocking.submit(std::move(job)); }

bool Runtime::release_worker() { return impl_->workers.release_current_thread(); }

}  // namespace velmo::core
