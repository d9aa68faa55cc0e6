#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/thread_annotations.hpp"

namespace velmo::core {

// Starts a thread with the given name (cut to the 15 bytes Linux allows) running the body. The
// caller owns it and joins it; a thread that could not be started comes back not joinable.
std::thread start_named_thread(const std::string& name, std::function<void()> body);

// Names the calling thread.
void set_thread_name(const std::string& name);

// The threads that run for as long as the application does (the watchers, the schedulers, the
// session keeper). Each body gets a stop token; stop_all() asks every one to stop and joins them,
// and so does the destructor. Bodies sleep with Clock::sleep_until_stopped so a stop wakes them.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { stop_all(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts a named thread. False when it could not be started, once stopping, or (with `unique`)
  // while a thread of that name still runs.
  bool start(const std::string& name, std::function<void(std::stop_token)> body, bool unique = false);

  // Asks every thread to stop; answers without waiting.
  void request_stop();
  // True when every thread started has ended, waiting up to `limit` for them.
  bool wait_ended_for(std::chrono::milliseconds limit);
  // Asks every thread to stop and joins them all; later starts are refused.
  void stop_all();

  // Threads started whose bodies have not returned.
  size_t running() const;

 private:
  struct Entry {
    std::string name;
    bool ended = false;
    std::jthread thread;
  };
  void reap_locked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::condition_variable ended_cv_;
  std::stop_source stop_;
  std::list<Entry> threads_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace velmo::core
