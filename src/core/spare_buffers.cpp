#include "core/spare_buffers.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "core/thread.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::core {

namespace {

using Steady = std::chrono::steady_clock;
constexpr const char* kReaperThreadName = "velmo-spares";

struct Spares {
  Mutex mu;
  std::condition_variable changed;
  std::vector<std::string> kept GUARDED_BY(mu);
  Steady::time_point last_use GUARDED_BY(mu){};
};

Spares& spares() {
  static Spares* s = new Spares;  // never destroyed: buffers may be given back while the process ends
  return *s;
}

// Waits while buffers are kept and frees them once they have gone unused for kSpareIdle, until
// `stop`; it sleeps on the condition variable while nothing is kept.
void reap_idle_spares(const std::stop_token& stop) {
  Spares& s = spares();
  // A stop wakes the waits below (taken under the mutex, so it cannot fall between a test and a wait).
  std::stop_callback wake(stop, [&s] {
    MutexLock lock(s.mu);
    s.changed.notify_all();
  });
  while (!stop.stop_requested()) {
    {
      MutexLock lock(s.mu);
      lock.wait(s.changed, [&]() REQUIRES(s.mu) { return stop.stop_requested() || !s.kept.empty(); });
      if (stop.stop_requested()) return;
      const Steady::time_point due = s.last_use + kSpareIdle;
      // Woken early by a take or give: the due time moves with it.
      lock.wait_until(s.changed, due, [&]() REQUIRES(s.mu) {
        return stop.stop_requested() || s.kept.empty() || s.last_use + kSpareIdle != due;
      });
      if (stop.stop_requested()) return;
    }
    release_idle_spare_buffers(Steady::now());
  }
}

}  // namespace

std::string take_spare_buffer() {
  Spares& s = spares();
  MutexLock lock(s.mu);
  if (s.kept.empty()) return {};
  s.last_use = Steady::now();
  auto roomiest = std::max_element(s.kept.begin(), s.kept.end(),
                                   [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  std::string out = std::move(*roomiest);
  s.kept.erase(roomiest);
  return out;
}

void give_spare_buffer(std::string&& given) {
  std::string buffer = std::move(given);
  given.clear();
  if (buffer.capacity() < kSpareMinBytes || buffer.capacity() > kSpareMaxBytes) return;
  buffer.clear();
  Spares& s = spares();
  {
    MutexLock lock(s.mu);
    s.last_use = Steady::now();
    s.changed.notify_all();
    if (s.kept.size() < kSpareCount) {
      s.kept.push_back(std::move(buffer));
      return;
    }
    // Full: the smallest kept gives way to a roomier one.
    auto smallest = std::min_element(s.kept.begin(), s.kept.end(),
                                     [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
  }
  // `buffer` now holds the smaller one: freed here, outside the lock.
}

size_t release_idle_spare_buffers(std::chrono::steady_clock::time_point now) {
  Spares& s = spares();
  std::vector<std::string> idle;
  {
    MutexLock lock(s.mu);
    if (now - s.last_use < kSpareIdle) return 0;
    idle.swap(s.kept);
    s.changed.notify_all();
  }
  return idle.size();  // freed here, outside the lock
}

SpareBufferReaper::SpareBufferReaper()
    : thread_([](std::stop_token stop) {
        set_thread_name(kReaperThreadName);
        reap_idle_spares(stop);
      }) {}

SpareBufferReaper::~SpareBufferReaper() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmo::core
