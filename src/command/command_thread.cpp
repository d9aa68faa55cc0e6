#include "command/command_thread.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"

namespace velmo {

CommandThread::CommandThread(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] {
    set_thread_name(name_);
    loop();
  });
  id_ = thread_.get_id();
}

CommandThread::~CommandThread() { stop(); }

bool CommandThread::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void CommandThread::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  if (thread_.joinable() && !on_this_thread()) thread_.join();
  // Jobs dropped here release what they hold (their responders) outside the lock.
  dropped.clear();
}

void CommandThread::loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      stderr_line("[" + name_ + "] job failed: " + e.what());
    }
  }
}

}  // namespace velmo
