#pragma once
// The process-wide asynchronous runtime: worker threads that run asynchronous commands, and a pool
// of blocking threads for their file-system walks and child processes. Created on first use; the
// program stops and joins its threads as a run ends (Runtime::stop).
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "core/error.hpp"
#include "core/status.hpp"

namespace velmo::core {

// Answered for a job when its pool has no thread and cannot start one.
inline constexpr const char* kNoThreadForJob = "no thread could be started for the work";

// Starts a thread with this name running the body and hands it over to be joined; a thread that is
// not joinable when none could be started.
using ThreadStarter = std::function<std::thread(const std::string& name, std::function<void()> body)>;

// A pool that grows up to `max_threads`: a job never waits behind a running one while the pool may
// still grow. Threads stay for later jobs. The pool owns them: stop() ends and joins them, waiting a
// bounded time, since a job may wait on the outside world (a child, a bus call) for longer than a
// quitting program should; a thread that ends on its own is joined when the pool next grows or
// stops. Once the pool is gone its threads end by themselves after the queued jobs.
// Unlike WorkQueue (core/work_queue.hpp), whose fixed threads are started up front, this pool starts
// threads only as jobs need them (dozens for blocking work).
class WorkerPool {
 public:
  // `start` starts the pool's threads (default: start_named_thread).
  WorkerPool(std::string name, size_t max_threads, ThreadStarter start = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. An error (kNoThreadForJob, and the job released unrun) when the pool has no
  // thread and none can be started, since the job would then wait for ever.
  Status submit(std::function<void()> job);

  // Ends the pool's threads and joins them: idle ones at once, busy ones once the queue is empty,
  // waiting at most `limit`. Answers how many were still running then: those are let go (each
  // ends after its job, and is joined when the pool next grows or stops). The pool stays usable: a
  // later job opens it again and starts a thread of its own.
  size_t stop(std::chrono::milliseconds limit);

  // Threads taking jobs, and those of them waiting for a job (for tests).
  size_t threads() const;
  size_t idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // The runtime, created on the first call.
  static Runtime& get();
  // True once get() has created it (for tests).
  static bool created();

  // Runs `task` detached on a worker thread; an error when no worker can run it (the task is
  // released unrun).
  Status spawn(std::function<void()> task);

  // Threads of the blocking pool, started as blocking work needs them. Work beyond them queues.
  static constexpr size_t kMaxBlockingThreads = 64;

  // Runs `fn` on a blocking thread; the future holds its result or its exception (CommandError
  // with kNoThreadForJob when no thread could run it).
  template <class F>
  auto blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    return run_on(&Runtime::submit_blocking, std::move(fn));
  }
  // The same on the threads for long calls (below).
  template <class F>
  auto long_call(F fn) -> std::future<std::invoke_result_t<F>> {
    return run_on(&Runtime::submit_long_call, std::move(fn));
  }

  // Queues `job` on the blocking pool; an error (kNoThreadForJob, the job released unrun) when no
  // thread can run it.
  Status submit_blocking(std::function<void()> job);

  // Threads for work that may run long inside one call it cannot cut short (an SQLite statement
  // running on after its answer): a pool of their own, so no other blocking work waits behind them.
  static constexpr size_t kMaxLongCallThreads = 64;
  Status submit_long_call(std::function<void()> job);

  // Stops and joins the threads of the pools (WorkerPool::stop), waiting at most `limit` in all;
  // answers how many were let go.
  size_t stop(std::chrono::milliseconds limit);

 private:
  Runtime();
  template <class F>
  auto run_on(Status (Runtime::*submit)(std::function<void()>), F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    if (Status st = (this->*submit)([task] { (*task)(); }); !st) {
      std::promise<R> refused;
      refused.set_exception(std::make_exception_ptr(CommandError(st.error())));
      return refused.get_future();
    }
    return fut;
  }
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmo::core
