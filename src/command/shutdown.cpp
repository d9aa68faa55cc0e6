#include "command/shutdown.hpp"

#include <mutex>
#include <vector>

namespace velmo {

namespace {

std::mutex& listeners_mu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::function<void()>>& listeners() {
  static std::vector<std::function<void()>> all;
  return all;
}

}  // namespace

void on_shutdown(std::function<void()> fn) {
  std::lock_guard lock(listeners_mu());
  listeners().push_back(std::move(fn));
}

void announce_shutdown() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(listeners_mu());
    now = listeners();
  }
  for (auto& fn : now) fn();
}

}  // namespace velmo
