// The sizes a picture declares, read from its bytes for each format the page's engine decodes: the
// canvas and every frame, so a small canvas cannot hide a huge frame; a format whose size cannot be
// read gives none (and is not served as a picture).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/picture_decoder.hpp"
#include "shell/picture_header.hpp"
#include "support/picture_bomb.hpp"

namespace velmo::shell {
namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le24(uint32_t v) { return le16(v) + static_cast<char>(v >> 16); }
std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }
std::string box(const std::string& type, const std::string& body) { return be32(8 + body.size()) + type + body; }
std::string png_chunk(const std::string& type, const std::string& body) { return be32(body.size()) + type + body + be32(0); }
std::string riff(const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WEBP" + chunks; }
std::string webp_chunk(const std::string& fourcc, const std::string& body) {
  return fourcc + le32(body.size()) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}
std::string vp8(uint32_t w, uint32_t h) { return webp_chunk("VP8 ", std::string("\x10\x02\x00\x9d\x01\x2a", 6) + le16(w) + le16(h)); }
std::string vp8l(uint32_t w, uint32_t h) { return webp_chunk("VP8L", "\x2f" + le32((w - 1) | (h - 1) << 14)); }

struct Case {
  const char* name;
  std::string bytes;
  const char* format;  // "" when no size can be read
  std::vector<PictureDims> sizes;
};

TEST(PictureHeader, EveryFrameOfEveryFormatIsSized) {
  const std::string png_head = std::string("\x89PNG\r\n\x1a\n", 8) +
                               png_chunk("IHDR", be32(100) + be32(50) + std::string("\x08\x06\x00\x00\x00", 5));
  const std::string fctl = be32(0) + be32(30000) + be32(30000) + be32(0) + be32(0) + std::string(6, '\0');
  const std::string ico_png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", be32(9000) + be32(9000) + std::string(5, '\0'));
  const std::string ico = std::string("\0\0\1\0\1\0", 6) + std::string("\x10\x10\0\0\1\0\x20\0", 8) + le32(ico_png.size()) +
                          le32(22) + ico_png;
  const std::string bmp_info = le32(40) + le32(640) + le32(static_cast<uint32_t>(-480));
  const std::string avif =
      box("ftyp", "avif" + be32(0) + "mif1avif") +
      box("meta", std::string(4, '\0') + box("iprp", box("ipco", box("ispe", std::string(4, '\0') + be32(512) + be32(256)) +
                                                                      box("ispe", std::string(4, '\0') + be32(20000) + be32(20000)))));
  const std::vector<Case> cases = {
      {"png", png_head + png_chunk("IEND", ""), "png", {{100, 50}}},
      {"apng frame", png_head + png_chunk("fcTL", fctl) + png_chunk("IEND", ""), "png", {{100, 50}, {30000, 30000}, {30000, 30000}}},
      {"jpeg", std::string("\xff\xd8\xff\xe0\x00\x04\x00\x00\xff\xc2\x00\x0b\x08", 13) + std::string("\x01\x2c\x02\x58", 4) + "\x01",
       "jpeg", {{600, 300}}},
      {"jpeg sized later", std::string("\xff\xd8\xff\xc0\x00\x0b\x08\x00\x00\x02\x58\x01", 12), "", {}},
      {"gif frame past its screen", velmo::testing::large_frame_gif(), "gif", {{1, 1}, {20000, 20000}, {20000, 20000}}},
      {"webp lossy", riff(vp8(320, 200)), "webp", {{320, 200}, {320, 200}}},
      {"webp lossless", velmo::testing::large_webp(), "webp", {{16383, 16383}, {16383, 16383}}},
      {"webp animated", riff(webp_chunk("VP8X", std::string(4, '\x12') + le24(99) + le24(99)) +
                             webp_chunk("ANMF", le24(0) + le24(0) + le24(15999) + le24(15999) + std::string(4, '\0') + vp8l(16000, 16000))),
       "webp", {{100, 100}, {16000, 16000}, {16000, 16000}, {16000, 16000}}},
      {"avif", avif, "avif", {{512, 256}, {20000, 20000}}},
      {"heic is not avif", box("ftyp", "heic" + be32(0) + "mif1heic"), "", {}},
      {"bmp", "BM" + std::string(12, '\0') + bmp_info, "bmp", {{640, 480}}},
      {"ico holding a png", ico, "ico", {{16, 16}, {9000, 9000}}},
      {"svg", R"(<?xml version="1.0"?><!-- a --><svg xmlns="http://www.w3.org/2000/svg" width="8000" height='6000px'/>)", "svg",
       {{8000, 6000}}},
      {"svg in units", "\xEF\xBB\xBF<svg width=\"2in\" height=\"10.5mm\" viewBox=\"0 0 1 1\"></svg>", "svg", {{192, 40}}},
      {"svg by its viewBox", R"(<!DOCTYPE svg [<!ENTITY a "b">]><svg:svg width="100%" viewBox="0,0,300.5 9e9"></svg:svg>)", "svg",
       {{301, 9000000000}}},
      {"svg of no size", R"(<svg width="100%"></svg>)", "", {}},
      {"html", "<html><svg width=\"1\" height=\"1\"/></html>", "", {}},
      {"tiff", std::string("II*\0", 4) + std::string(12, '\0'), "", {}},
      {"jpeg xl", std::string("\xff\x0a", 2) + std::string(10, '\0'), "", {}},
      {"empty", "", "", {}},
  };
  for (const Case& c : cases) {
    const auto h = read_picture_header(c.bytes);
    if (!*c.format) {
      EXPECT_FALSE(h) << c.name << " was sized as " << h->format;
      continue;
    }
    ASSERT_TRUE(h) << c.name;
    EXPECT_STREQ(h->format, c.format) << c.name;
    ASSERT_EQ(h->sizes.size(), c.sizes.size()) << c.name;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(h->sizes[i].width, c.sizes[i].width) << c.name << " #" << i;
      EXPECT_EQ(h->sizes[i].height, c.sizes[i].height) << c.name << " #" << i;
    }
  }
}

TEST(PictureHeader, TheBoundHoldsForTheCanvasAndEveryFrame) {
  PictureHeader h;
  h.sizes = {{1, 1}, {0, 5}};
  EXPECT_FALSE(size_past_bounds(h)) << "an empty frame holds no pixel";
  h.sizes = {{1, 1}, {20000, 20000}};
  ASSERT_TRUE(size_past_bounds(h));
  EXPECT_EQ(picture_too_large_text(*size_past_bounds(h)), "image too large: 20000x20000 (at most 67108864 pixels)");
  h.sizes = {{0, 1}};
  EXPECT_TRUE(size_past_bounds(h)) << "a canvas of no pixel";
  h.sizes = {{8192, 8192}, {1ull << 40, 1}};
  EXPECT_TRUE(size_past_bounds(h));
}

}  // namespace
}  // namespace velmo::shell
