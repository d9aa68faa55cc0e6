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

namespace {

// A growing pool: a job never waits behind a long-running one when fewer than `max` threads exist.
class Pool {
 public:
  Pool(std::string name, size_t max) : name_(std::move(name)), max_(max) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < max_) {
      ++threads_;
      std::string n = name_ + "-" + std::to_string(threads_);
      lock.unlock();
      std::thread([this, n] {
        set_thread_name(n);
        run();
      }).detach();
      return;
    }
    lock.unlock();
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return !queue_.empty(); });
        --idle_;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::string name_;
  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

std::atomic<bool> g_created{false};

}  // namespace

struct Runtime::Impl {
  Pool workers{"velmo-rt", std::max<size_t>(2, std::thread::hardware_concurrency())};
  Pool blocking{"velmo-blk", 512};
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
