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

}  // namespace
}  // namespace velmo::shell
