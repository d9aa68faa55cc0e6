#pragma once
// A picture's sizes read from its own bytes, without decoding any pixel: the canvas and every
// frame, for each format the page's engine decodes (PNG and APNG, JPEG, GIF, WebP, AVIF, BMP,
// ICO and CUR, SVG). A decoder sizes its buffers by any of them, so each is bounded.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmo::shell {

struct PictureDims {
  uint64_t width = 0, height = 0;
};

struct PictureHeader {
  const char* format = "";  // "png", "gif", ...
  const char* mime = "";    // what it is served as
  // The canvas first, then each frame and each picture it holds, as declared.
  std::vector<PictureDims> sizes;
};

// Nullopt when the bytes are none of those formats, or their size cannot be read from them.
std::optional<PictureHeader> read_picture_header(std::string_view bytes);

}  // namespace velmo::shell
