#include "support/picture_bomb.hpp"

#include <gio/gio.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace velmo::testing {

namespace {

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  put32(out, crc ^ 0xffffffffu);
}

// The rows (each a filter byte 0 and white pixels), deflated a row at a time.
std::string deflated_rows(uint32_t width, uint32_t height) {
  GZlibCompressor* z = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
  std::string row(1 + (width + 7) / 8, '\xff');
  row[0] = '\0';
  std::string out;
  std::vector<char> buf(1 << 16);
  for (uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    const char* in = last ? "" : row.data();
    size_t left = last ? 0 : row.size();
    for (;;) {
      gsize read = 0, written = 0;
      GError* err = nullptr;
      const GConverterResult r =
          g_converter_convert(G_CONVERTER(z), in, left, buf.data(), buf.size(),
                              last ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read, &written, &err);
      if (r == G_CONVERTER_ERROR) {
        const std::string msg = err ? err->message : "zlib failed";
        g_clear_error(&err);
        g_object_unref(z);
        throw std::runtime_error(msg);
      }
      out.append(buf.data(), written);
      in += read;
      left -= read;
      if (last ? r == G_CONVERTER_FINISHED : left == 0) break;
    }
  }
  g_object_unref(z);
  return out;
}

uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(want, 0) == 0) return std::stoull(line.substr(want.size()));
  return 0;
}

}  // namespace

std::string picture_bomb_png(uint32_t width, uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // one bit, grey, deflate, no filter choice, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", deflated_rows(width, height));
  chunk(png, "IEND", "");
  return png;
}

std::string filter_results_svg() {
  constexpr int kResults = 64;
  std::string svg =
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="8000" height="8000">)svg"
      R"svg(<filter id="f" x="0" y="0" width="8000" height="8000" filterUnits="userSpaceOnUse">)svg"
      R"svg(<feFlood flood-color="#c03020" result="r0"/>)svg";
  for (int i = 1; i < kResults; ++i)
    svg += "<feOffset in=\"r" + std::to_string(i - 1) + "\" dx=\"1\" result=\"r" + std::to_string(i) + "\"/>";
  svg += "<feMerge>";
  for (int i = 0; i < kResults; ++i) svg += "<feMergeNode in=\"r" + std::to_string(i) + "\"/>";
  svg += R"svg(</feMerge></filter><rect width="8000" height="8000" filter="url(#f)"/></svg>)svg";
  return svg;
}

std::string nested_uses_svg() {
  // Six levels of ten uses each: a million rectangles drawn.
  std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )svg"
                    R"svg(width="8000" height="8000"><defs><rect id="a0" width="8" height="8"/>)svg";
  for (int level = 1; level <= 6; ++level) {
    svg += "<g id=\"a" + std::to_string(level) + "\">";
    for (int i = 0; i < 10; ++i) svg += "<use xlink:href=\"#a" + std::to_string(level - 1) + "\"/>";
    svg += "</g>";
  }
  svg += R"svg(</defs><use xlink:href="#a6"/></svg>)svg";
  return svg;
}

std::string slow_blur_svg() {
  std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000">)svg"
                    R"svg(<filter id="f" x="0" y="0" width="1" height="1">)svg";
  for (int i = 0; i < 60; ++i) svg += R"svg(<feGaussianBlur stdDeviation="40"/>)svg";
  svg += R"svg(</filter><rect width="4000" height="4000" fill="#2050c0" filter="url(#f)"/></svg>)svg";
  return svg;
}

namespace {
void put16le(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32le(std::string& out, uint32_t v) {
  put16le(out, v & 0xffff);
  put16le(out, v >> 16);
}
// A GIF with a `screen` logical screen and one frame of `frame` (both square), two colours.
std::string gif(uint32_t screen, uint32_t frame) {
  std::string g = "GIF89a";
  put16le(g, screen);
  put16le(g, screen);
  g += std::string("\x00\x00\x00", 3);  // no global colours
  g += ',';
  put16le(g, 0);
  put16le(g, 0);
  put16le(g, frame);
  put16le(g, frame);
  g += std::string("\x80\x00\x00\x00\xff\xff\xff", 7);  // two local colours
  // Code size 2, three bits a code: clear, the first colour, end.
  g += std::string("\x02\x02\x44\x01\x00;", 6);
  return g;
}
}  // namespace

std::string large_frame_gif() { return gif(1, 20000); }
std::string one_pixel_gif() { return gif(1, 1); }

std::string large_webp() {
  std::string w = "RIFF";
  put32le(w, 24);
  w += "WEBPVP8L";
  put32le(w, 12);
  w += '\x2f';
  put32le(w, 16382u | 16382u << 14);
  w += std::string(7, '\0');
  return w;
}

bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

uint64_t peak_memory_kib() { return status_kib("VmHWM"); }
uint64_t resident_memory_kib() { return status_kib("VmRSS"); }

}  // namespace velmo::testing
