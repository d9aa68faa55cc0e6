#pragma once
// Big text buffers kept for reuse. An answer of megabytes read into, or written into, memory the
// last one gave back is spared the system's clearing of fresh pages, which costs more than the
// reading or writing itself. A few buffers of bounded size are kept; the rest are freed as usual.
#include <cstddef>
#include <string>

namespace velmo {

// Buffers with less room than this are not worth keeping, and ones with more are not kept.
inline constexpr size_t kSpareMinBytes = size_t{1} << 20;
inline constexpr size_t kSpareMaxBytes = size_t{32} << 20;
// Buffers kept at most (the largest ones).
inline constexpr size_t kSpareCount = 2;

// The roomiest buffer kept (empty), or an empty string when none is.
std::string take_spare_buffer();
// Keeps `s`'s memory for a later take when its capacity is within the bounds above (its text is
// dropped); `s` is left empty either way.
void give_spare_buffer(std::string&& s);

}  // namespace velmo
