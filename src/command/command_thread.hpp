#pragma once
// One thread that runs jobs one at a time, in the order they were posted. Synchronous commands run
// here rather than on a window system's thread, so that thread keeps drawing while a command waits
// on a child process or another application.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmo {

class CommandThread {
 public:
  explicit CommandThread(std::string name);
  ~CommandThread();  // stops: jobs not yet started are dropped, the running one is waited for
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `fn`; false (and `fn` dropped) once stopping.
  bool post(std::function<void()> fn);
  bool on_this_thread() const { return std::this_thread::get_id() == id_; }
  void stop();

 private:
  void loop();
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace velmo
