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

bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

uint64_t peak_memory_kib() { return status_kib("VmHWM"); }
uint64_t resident_memory_kib() { return status_kib("VmRSS"); }

}  // namespace velmo::testing
