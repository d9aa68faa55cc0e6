#pragma once
// A first-in first-out queue of jobs run by one or more named threads of its own. With one thread
// jobs run one at a time in the order they were posted.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velmo::core {

class WorkQueue {
 public:
  // What stop() does with jobs posted and not yet started.
  enum class OnStop {
    Drop,   // release them unrun (their captures, e.g. promises, see the job abandoned)
    Drain,  // run them all first
  };

  // Starts `threads` threads (at least one), named `name`, or `name-N` when there are several.
  explicit WorkQueue(std::string name, size_t threads = 1, OnStop on_stop = OnStop::Drop);
  // Stops (see stop()).
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `job`; false (and `job` released unrun) once stopping.
  bool post(std::function<void()> job);
  // Refuses further jobs, drops or drains the queued ones, and waits for the queue's threads. Called
  // from one of them, it does not wait for that one (which ends after its current job); the next
  // stop from elsewhere, the destructor's included, joins it.
  void stop();
  // The first half of stop(): refuses further jobs and drops or drains the queued ones, without
  // waiting for the job that runs (which may wait for what the caller does next).
  void close();
  bool on_queue_thread() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmo::core
