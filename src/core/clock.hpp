#pragma once
#include <cstdint>

namespace velmo {

// Wall-clock milliseconds since the Unix epoch (0 before the epoch).
int64_t now_ms();

// Injectable time source for loops and tests.
struct Clock {
  virtual ~Clock() = default;
  virtual int64_t now_ms() = 0;
  virtual void sleep_ms(int64_t ms) = 0;
};
Clock& system_clock();

}  // namespace velmo
