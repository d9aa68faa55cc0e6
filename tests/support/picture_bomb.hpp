#pragma once
// Pictures that are small on disk and huge once decoded: a one-bit grey PNG of one colour,
// compressed with zlib, declaring `width` x `height` pixels (12000x12000 is about 25 KB), and
// others below. And the program's memory as the kernel counts it, to see that such a picture was
// never decoded.
#include <cstdint>
#include <string>

namespace velmo::testing {

// The PNG's bytes.
std::string picture_bomb_png(uint32_t width, uint32_t height);

// Pictures within the pixel bound whose decoding costs far more than their size:
// an 8000x8000 SVG whose one filter keeps 64 named results (each a full-size surface);
std::string filter_results_svg();
// an 8000x8000 SVG of a million nested uses;
std::string nested_uses_svg();
// a 4000x4000 SVG whose filter blurs it 60 times over (tens of seconds of work in little memory).
std::string slow_blur_svg();
// Pictures whose header is small and whose frames are not: a GIF whose logical screen is 1x1 and
// whose one frame is 20000x20000; a 32-byte lossless WebP of 16383x16383.
std::string large_frame_gif();
std::string large_webp();
// A GIF of one pixel.
std::string one_pixel_gif();

// Resets the process's peak resident size to its current size (false when the kernel refuses).
bool reset_peak_memory();
// The peak and current resident size of this process in KiB, from /proc/self/status.
uint64_t peak_memory_kib();
uint64_t resident_memory_kib();

}  // namespace velmo::testing
