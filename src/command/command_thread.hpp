#pragma once
// One thread that runs jobs one at a time, in the order they were posted. Synchronous commands run
// here rather than on a window system's thread, so that thread keeps drawing while a command waits
// on a child process or another application.
#include <functional>
#include <string>

#include "core/work_queue.hpp"

namespace velmo::command {

class CommandThread {
 public:
  explicit CommandThread(std::string name) : queue_(std::move(name), 1, core::WorkQueue::OnStop::Drop) {}
  // Stops: jobs not yet started are dropped, the running one is waited for.
  ~CommandThread() = default;
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `fn`; false (and `fn` dropped) once stopping.
  bool post(std::function<void()> fn) { return queue_.post(std::move(fn)); }
  bool on_this_thread() const { return queue_.on_queue_thread(); }
  void stop() { queue_.stop(); }
  // Jobs not yet started are dropped and no new ones taken; the running one goes on (stop() waits).
  void close() { queue_.close(); }

 private:
  core::WorkQueue queue_;
};

}  // namespace velmo::command
