#pragma once
// Big text buffers kept for reuse. An answer of megabytes read into, or written into, memory the
// last one gave back is spared the system's clearing of fresh pages, which costs more than the
// reading or writing itself. A few buffers of bounded size are kept; the rest are freed as usual.
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace velmo::core {

// Buffers with less room than this are not worth keeping, and ones with more are not kept.
inline constexpr size_t kSpareMinBytes = size_t{1} << 20;
inline constexpr size_t kSpareMaxBytes = size_t{32} << 20;
// Buffers kept at most (the largest ones).
inline constexpr size_t kSpareCount = 2;
// Kept buffers are freed once none has been taken or given back for this long, so a program that
// has gone quiet after big answers does not go on holding their memory.
inline constexpr std::chrono::seconds kSpareIdle{30};

// The roomiest buffer kept (empty), or an empty string when none is.
std::string take_spare_buffer();
// Keeps `s`'s memory for a later take when its capacity is within the bounds above (its text is
// dropped); `s` is left empty either way.
void give_spare_buffer(std::string&& s);
// Frees the kept buffers when none has been taken or given back since `now - kSpareIdle`; answers
// how many were freed. A SpareBufferReaper calls it once the time has passed.
size_t release_idle_spare_buffers(std::chrono::steady_clock::time_point now);

// While it exists, a thread of its own ("velmo-spares") frees the kept buffers once they have gone
// unused for kSpareIdle. A run holds one; destroying it stops and joins the thread.
class SpareBufferReaper {
 public:
  SpareBufferReaper();
  ~SpareBufferReaper();
  SpareBufferReaper(const SpareBufferReaper&) = delete;
  SpareBufferReaper& operator=(const SpareBufferReaper&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace velmo::core
