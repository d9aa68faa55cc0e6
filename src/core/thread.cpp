#include "core/thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace velmo::core {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread start_named_thread(const std::string& name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)] {
      set_thread_name(name);
      body();
    });
  } catch (const std::system_error&) {
    return {};
  }
}

void ThreadGroup::reap_locked() {
  // Threads that ended are joined here (at once: their bodies have returned) rather than kept.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->ended) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ThreadGroup::start(const std::string& name, std::function<void(std::stop_token)> body, bool unique) {
  MutexLock lock(mu_);
  if (stop_.stop_requested()) return false;
  reap_locked();
  if (unique)
    for (const auto& e : threads_)
      if (e.name == name) return false;
  Entry& e = threads_.emplace_back();
  e.name = name;
  ++running_;
  try {
    // The group's own stop source, not the thread's: one request reaches every thread.
    e.thread = std::jthread([this, &e, name, body = std::move(body), token = stop_.get_token()] {
      set_thread_name(name);
      body(token);
      MutexLock done(mu_);
      e.ended = true;
      if (--running_ == 0) ended_cv_.notify_all();
    });
  } catch (const std::system_error&) {
    threads_.pop_back();
    --running_;
    return false;
  }
  return true;
}

void ThreadGroup::request_stop() { stop_.request_stop(); }

bool ThreadGroup::wait_ended_for(std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  return lock.wait_for(ended_cv_, limit, [&]() REQUIRES(mu_) { return running_ == 0; });
}

void ThreadGroup::stop_all() {
  stop_.request_stop();
  std::list<Entry> all;
  {
    MutexLock lock(mu_);
    lock.wait(ended_cv_, [&]() REQUIRES(mu_) { return running_ == 0; });
    all.swap(threads_);
  }
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
}

size_t ThreadGroup::running() const {
  MutexLock lock(mu_);
  return running_;
}

}  // namespace velmo::core
