#pragma once
// SIGTERM and SIGINT as a request to quit. The handler only writes a byte to a pipe; a thread of
// its own turns the byte into a call, so the request runs as ordinary code on an ordinary thread.
// No signal is blocked anywhere: children started meanwhile inherit nothing unusual.
#include <signal.h>

#include <functional>
#include <thread>

#include "core/unique_fd.hpp"

namespace velmo::app {

class StopSignals {
 public:
  // From now on each SIGTERM or SIGINT calls `on_signal` (on the watching thread).
  explicit StopSignals(std::function<void()> on_signal);
  // Puts back what the signals did before and ends the watching thread.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch();
  std::function<void()> on_signal_;
  core::UniqueFd read_end_;
  core::UniqueFd write_end_;
  bool installed_ = false;
  struct sigaction saved_[2] = {};  // what SIGTERM and SIGINT did before, in that order
  std::thread watcher_;
};

}  // namespace velmo::app
