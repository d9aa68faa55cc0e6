#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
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
  // Threads end once the queue is empty: set by stop() until the next job comes, and for good when
  // the pool goes away.
  bool closing GUARDED_BY(mu) = false;

  // Every thread the pool started and has not joined. An entry is made
  // before its thread starts and gets the handle once the start has answered; `ended` is set as the
  // last thing the thread does with the pool, so a thread ended and handed over is joined at once.
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  std::list<Worker> workers GUARDED_BY(mu);
  std::condition_variable ended_cv;  // told when a thread ends or is handed over

  bool all_ended() const REQUIRES(mu) {
    return std::all_of(workers.begin(), workers.end(),
                       [](const Worker& w) { return w.ended && w.thread.joinable(); });
  }

  // Moves the threads that ended into `out`, to be joined once the lock is let go.
  void take_ended(std::list<Worker>& out) REQUIRES(mu) {
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (it->ended && it->thread.joinable()) out.splice(out.end(), workers, it);
      it = next;
    }
  }

  static void join_all(std::list<Worker>& done) {
    for (Worker& w : done) w.thread.join();
  }

  // A pool thread's whole life.
  static void body(const std::shared_ptr<State>& st, Worker* self) {
    run(st);
    MutexLock lock(st->mu);
    self->ended = true;
    st->ended_cv.notify_all();
  }

  static void run(const std::shared_ptr<State>& st) {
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
    auto entry = st->workers.emplace(st->workers.end());
    std::list<Worker> ended;
    st->take_ended(ended);
    st->mu.unlock();
    join_all(ended);
    std::thread thread = st->start(name, [s = st, self = &*entry] { State::body(s, self); });
    st->mu.lock();
    if (thread.joinable()) {
      entry->thread = std::move(thread);
      st->ended_cv.notify_all();
      return true;
    }
    // No thread to be had: the job waits for one of the pool's threads to come free, if it has any.
    st->workers.erase(entry);
    --st->threads;
    st->cv.notify_one();
    return st->threads > 0;
  }
};

WorkerPool::WorkerPool(std::string name, size_t max_threads, ThreadStarter start) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max = std::max<size_t>(1, max_threads);
  state_->start = start ? std::move(start) : ThreadStarter(start_named_thread);
}

WorkerPool::~WorkerPool() {
  std::list<State::Worker> ended;
  {
    MutexLock lock(state_->mu);
    state_->closing = true;
    state_->take_ended(ended);
    // The rest end by themselves once the queue is empty; their entries stay until the last of
    // them lets the state go.
    for (State::Worker& w : state_->workers)
      if (w.thread.joinable()) w.thread.detach();
  }
  state_->cv.notify_all();
  State::join_all(ended);
}

Status WorkerPool::submit(std::function<void()> job) {
  // A job taken back is destroyed once the lock has been let go.
  std::function<void()> refused;
  {
    MutexLock lock(state_->mu);
    state_->closing = false;  // a job after a stop opens the pool again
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

size_t WorkerPool::stop(std::chrono::milliseconds limit) {
  std::list<State::Worker> ended;
  size_t let_go = 0;
  {
    State& st = *state_;
    MutexLock lock(st.mu);
    st.closing = true;
    st.cv.notify_all();
    lock.wait_for(st.ended_cv, limit, [&st]() REQUIRES(st.mu) { return st.all_ended(); });
    st.take_ended(ended);
    // The pool stays closed until the next job: a thread let go ends once back from its job, and so
    // does one the wait was too short for.
    let_go = st.workers.size();
  }
  State::join_all(ended);
  return let_go;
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
  WorkerPool long_calls{"velmo-long", Runtime::kMaxLongCallThreads};
};

Runtime::Runtime() : impl_(std::make_shared<Impl>()) {}

Runtime& Runtime::get() {
  // Never destroyed: a task let go by stop() may still run while the process ends.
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

Status Runtime::submit_long_call(std::function<void()> job) { return impl_->long_calls.submit(std::move(job)); }

size_t Runtime::stop(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  // The workers first: a task among them may still hand work to the blocking pool.
  const size_t workers = impl_->workers.stop(left());
  const size_t blocking = impl_->blocking.stop(left());
  return workers + blocking + impl_->long_calls.stop(left());
}

}  // namespace velmo::core
