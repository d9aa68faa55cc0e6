// Picture files a page names are read and decoded before the command that uses them runs: each
// outcome is kept under the path as named, and the pictures of one call are bounded together, so a
// menu naming many large pictures cannot hold them all at once.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/capabilities.hpp"
#include "core/format.hpp"
#include "shell/desktop.hpp"
#include "support/picture_bomb.hpp"
#include "support/temp_dir.hpp"

namespace velmo::shell {
namespace {

namespace fs = std::filesystem;

// A PNG of one colour, `w` x `h`.
void write_png(const std::string& path, int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x80402010);
  ASSERT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

TEST(PictureFiles, EachOutcomeIsKeptUnderThePathAsNamed) {
  velmo::testing::TempDir dir;
  const std::string good = dir.str() + "/good.png", text = dir.str() + "/notes.png";
  write_png(good, 3, 2);
  std::ofstream(text) << "not a picture";
  const PicturesRead read = read_picture_files({{"~/good.png", good}, {"~/notes.png", text}, {"/etc/secret.png", std::nullopt}});
  ASSERT_EQ(read.size(), 3u);
  ASSERT_TRUE(read.at("~/good.png").image);
  EXPECT_EQ(read.at("~/good.png").image->width, 3u);
  EXPECT_EQ(read.at("~/good.png").image->rgba.size(), 3u * 2 * 4);
  EXPECT_FALSE(read.at("~/notes.png").image);
  EXPECT_EQ(read.at("~/notes.png").error.rfind("failed to decode image: ", 0), 0u) << read.at("~/notes.png").error;
  EXPECT_EQ(read.at("/etc/secret.png").error, core::format(config::kForbiddenPath, "/etc/secret.png"));
}

TEST(PictureFiles, OneCallsPicturesAreBoundedTogether) {
  velmo::testing::TempDir dir;
  // Each within the bound of one picture (64 Mi pixels), the two together past it.
  const std::string big = dir.str() + "/big.png";
  write_png(big, 5800, 5800);
  const PicturesRead read = read_picture_files({{"first.png", big}, {"second.png", big}, {"first.png", big}});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read.at("first.png").image) << read.at("first.png").error;
  EXPECT_FALSE(read.at("second.png").image);
  EXPECT_EQ(read.at("second.png").error, "the pictures one call names hold more than 67108864 pixels in all");
}

// A PNG a few kilobytes long that declares 12000x12000 (or 30000x30000) pixels is refused by its
// header's size: the loader never decodes it, so the program's memory does not grow. A picture
// within the bound, decoded the same way, shows that the measure would see a decode.
TEST(PictureFiles, APictureIsRefusedByItsHeaderBeforeAnyPixelBufferExists) {
  velmo::testing::TempDir dir;
  struct Case {
    uint32_t side;
    bool refused;
  };
  for (const Case c : {Case{12000, true}, Case{30000, true}, Case{4500, false}}) {
    const std::string path = dir.str() + "/" + std::to_string(c.side) + ".png";
    const std::string png = velmo::testing::picture_bomb_png(c.side, c.side);
    ASSERT_LT(png.size(), 200u * 1024) << c.side;
    std::ofstream(path, std::ios::binary) << png;
    ASSERT_TRUE(velmo::testing::reset_peak_memory());
    const uint64_t before = velmo::testing::resident_memory_kib();
    const PicturesRead read = read_picture_files({{"bomb.png", path}});
    const uint64_t grown = velmo::testing::peak_memory_kib() - before;
    const PictureRead& r = read.at("bomb.png");
    if (c.refused) {
      EXPECT_EQ(r.error, core::format("image too large: {}x{} (at most 67108864 pixels)", c.side, c.side));
      EXPECT_LT(grown, 16u * 1024) << c.side << ": the picture was decoded before it was refused";
    } else {
      ASSERT_TRUE(r.image) << r.error;
      // Its pixels (81 MB as RGBA) were really made.
      EXPECT_GT(grown, 64u * 1024);
    }
  }
}

}  // namespace
}  // namespace velmo::shell
