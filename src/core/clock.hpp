#pragma once
#include <cstdint>
#include <stop_token>

namespace velmo::core {

// Wall-clock milliseconds since the Unix epoch (0 before the epoch).
int64_t now_ms();

// Injectable time source for loops and tests.
struct Clock {
  virtual ~Clock() = default;
  virtual int64_t now_ms() = 0;
  virtual void sleep_ms(int64_t ms) = 0;
  // Sleeps like sleep_ms unless `stop` is asked for first; a stop asked for meanwhile ends the
  // sleep early where the clock can wake (the system clock can). True when not stopped.
  virtual bool sleep_until_stopped(int64_t ms, const std::stop_token& stop) {
    if (stop.stop_requested()) return false;
    sleep_ms(ms);
    return !stop.stop_requested();
  }
};
Clock& system_clock();

}  // namespace velmo::core
