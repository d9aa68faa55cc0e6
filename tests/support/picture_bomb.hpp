#pragma once
// Pictures that are small on disk and huge once decoded: a one-bit grey PNG of one colour,
// compressed with zlib, declaring `width` x `height` pixels (12000x12000 is about 25 KB). And the
// program's memory as the kernel counts it, to see that such a picture was never decoded.
#include <cstdint>
#include <string>

namespace velmo::testing {

// The PNG's bytes.
std::string picture_bomb_png(uint32_t width, uint32_t height);

// Resets the process's peak resident size to its current size (false when the kernel refuses).
bool reset_peak_memory();
// The peak and current resident size of this process in KiB, from /proc/self/status.
uint64_t peak_memory_kib();
uint64_t resident_memory_kib();

}  // namespace velmo::testing
