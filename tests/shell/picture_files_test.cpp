// Pictures a page names or hands over are read, then decoded in a decoder process (the real program
// file in that role) before the command that uses them runs: each outcome is kept under the path as
// named (or the bytes given), the pictures of one call are bounded together, a picture over the
// decoder's budget of memory and time is refused while the caller's loop goes on, and a stop (the
// kill switch, quitting) ends the decoder under way.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "command/run_stop.hpp"
#include "config/capabilities.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "platform/process.hpp"
#include "shell/desktop.hpp"
#include "support/picture_bomb.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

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

struct Decoded {
  bool answered = false;
  PicturesRead read;
  std::optional<std::string> stopped;
  // Turns of this thread's loop taken while the decoder worked.
  unsigned turns = 0;
};

// Reads and decodes as a window command's pictures are, turning the default main context until
// the answer comes; `meanwhile` runs at each turn.
Decoded decode_now(PictureDecoders& decoders, const std::vector<PictureFile>& files, std::vector<std::string> bytes,
                   const std::function<void()>& meanwhile = {}) {
  Decoded d;
  decode_pictures(decoders, read_picture_file_bytes(files), std::move(bytes),
                  [&d](PicturesRead read, std::optional<std::string> stopped) {
                    d.read = std::move(read);
                    d.stopped = std::move(stopped);
                    d.answered = true;
                  });
  const auto until = std::chrono::steady_clock::now() + velmo::testing::kGenerousWait;
  while (!d.answered && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    if (meanwhile) meanwhile();
    ++d.turns;
    g_usleep(1000);
  }
  return d;
}

TEST(PictureFiles, EachOutcomeIsKeptUnderThePathAsNamedOrTheBytesGiven) {
  velmo::testing::TempDir dir;
  const std::string good = dir.str() + "/good.png", text = dir.str() + "/notes.png";
  write_png(good, 3, 2);
  std::ofstream(text) << "not a picture";
  std::string png;
  {
    std::ifstream in(good, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  command::RunStopSource stops;
  PictureDecoders decoders(stops);
  const Decoded d = decode_now(decoders, {{"~/good.png", good}, {"~/notes.png", text}, {"/etc/secret.png", std::nullopt}},
                               {png, "neither"});
  ASSERT_TRUE(d.answered);
  EXPECT_FALSE(d.stopped);
  const PicturesRead& read = d.read;
  ASSERT_EQ(read.files.size(), 3u);
  ASSERT_TRUE(read.files.at("~/good.png").image) << read.files.at("~/good.png").error;
  EXPECT_EQ(read.files.at("~/good.png").image->width, 3u);
  EXPECT_EQ(read.files.at("~/good.png").image->rgba.size(), 3u * 2 * 4);
  EXPECT_EQ(read.files.at("~/good.png").image->rgba[0], 0x80);
  EXPECT_FALSE(read.files.at("~/notes.png").image);
  EXPECT_EQ(read.files.at("~/notes.png").error.rfind("failed to decode image: ", 0), 0u) << read.files.at("~/notes.png").error;
  EXPECT_EQ(read.files.at("/etc/secret.png").error, core::format(config::kForbiddenPath, "/etc/secret.png"));
  ASSERT_EQ(read.bytes.size(), 2u);
  ASSERT_TRUE(read.bytes.at(png).image);
  EXPECT_EQ(read.bytes.at(png).image->height, 2u);
  EXPECT_EQ(read.bytes.at("neither").error.rfind("failed to decode image: ", 0), 0u);
  EXPECT_TRUE(decoders.running().empty());
}

TEST(PictureFiles, OneCallsPicturesAreBoundedTogether) {
  velmo::testing::TempDir dir;
  // Each within the bound of one picture (64 Mi pixels), the two together past it.
  const std::string big = dir.str() + "/big.png";
  write_png(big, 5800, 5800);
  command::RunStopSource stops;
  PictureDecoders decoders(stops);
  const Decoded d = decode_now(decoders, {{"first.png", big}, {"second.png", big}, {"first.png", big}}, {});
  const PicturesRead& read = d.read;
  ASSERT_EQ(read.files.size(), 2u);
  EXPECT_TRUE(read.files.at("first.png").image) << read.files.at("first.png").error;
  EXPECT_FALSE(read.files.at("second.png").image);
  EXPECT_EQ(read.files.at("second.png").error, "the pictures one call names hold more than 67108864 pixels in all");
}

// A PNG a few kilobytes long that declares 12000x12000 (or 30000x30000) pixels, a GIF whose screen
// is 1x1 and whose frame is 20000x20000 and a 32-byte WebP of 16383x16383 are refused by their
// header's sizes: nothing decodes them, so the program's memory does not grow. A picture within
// the bound, decoded the same way, shows that the measure would see a decode.
TEST(PictureFiles, APictureIsRefusedByItsHeaderBeforeAnyPixelBufferExists) {
  velmo::testing::TempDir dir;
  struct Case {
    std::string name, bytes, refusal;
  };
  const std::vector<Case> cases = {
      {"12000.png", velmo::testing::picture_bomb_png(12000, 12000), "image too large: 12000x12000 (at most 67108864 pixels)"},
      {"30000.png", velmo::testing::picture_bomb_png(30000, 30000), "image too large: 30000x30000 (at most 67108864 pixels)"},
      {"frame.gif", velmo::testing::large_frame_gif(), "image too large: 20000x20000 (at most 67108864 pixels)"},
      {"large.webp", velmo::testing::large_webp(), "image too large: 16383x16383 (at most 67108864 pixels)"},
      {"4500.png", velmo::testing::picture_bomb_png(4500, 4500), ""},
  };
  command::RunStopSource stops;
  PictureDecoders decoders(stops);
  for (const Case& c : cases) {
    const std::string path = dir.str() + "/" + c.name;
    ASSERT_LT(c.bytes.size(), 200u * 1024) << c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    ASSERT_TRUE(velmo::testing::reset_peak_memory());
    const uint64_t before = velmo::testing::resident_memory_kib();
    const Decoded d = decode_now(decoders, {{"bomb", path}}, {});
    const uint64_t grown = velmo::testing::peak_memory_kib() - before;
    const PictureRead& r = d.read.files.at("bomb");
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.error, c.refusal) << c.name;
      EXPECT_LT(grown, 16u * 1024) << c.name << ": the picture was decoded before it was refused";
    } else {
      ASSERT_TRUE(r.image) << r.error;
      // Its pixels (81 MB as RGBA) were really handed over.
      EXPECT_GT(grown, 64u * 1024);
    }
  }
}

// The resident size of `pid` in KiB (0 once it is gone).
uint64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// An SVG within the pixel bound whose filter keeps 64 full-size results (16 GB of surfaces), and
// one of a million nested uses, given as bytes: each is refused (or drawn) within the decoder's
// budget, the program and its decoder together stay far below the gigabytes they used to take, and
// the caller's loop keeps turning meanwhile.
TEST(PictureFiles, CostlySvgsAreDecodedWithinTheBudget) {
  command::RunStopSource stops;
  PictureDecoders decoders(stops);
  for (const auto& [name, svg] : {std::pair<std::string, std::string>{"filter results", velmo::testing::filter_results_svg()},
                                  {"nested uses", velmo::testing::nested_uses_svg()}}) {
    ASSERT_LT(svg.size(), 5000u) << name;
    ASSERT_TRUE(velmo::testing::reset_peak_memory());
    const uint64_t before = velmo::testing::resident_memory_kib();
    uint64_t decoder_peak = 0;
    const auto started = std::chrono::steady_clock::now();
    const Decoded d = decode_now(decoders, {}, {svg}, [&] {
      for (pid_t pid : decoders.running()) decoder_peak = std::max(decoder_peak, resident_kib(pid));
    });
    ASSERT_TRUE(d.answered) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, velmo::testing::kGenerousWait) << name;
    const uint64_t grown = velmo::testing::peak_memory_kib() - before;
    EXPECT_LT(grown + decoder_peak, 900u * 1024) << name << ": program grew " << grown << " KiB, its decoder held "
                                                 << decoder_peak << " KiB";
    EXPECT_GT(d.turns, 10u) << name << ": the loop waited for the decode";
    const PictureRead& r = d.read.bytes.at(svg);
    if (!r.image) {
      EXPECT_EQ(r.error.rfind("failed to decode image: ", 0), 0u) << name << ": " << r.error;
    }
    std::fprintf(stderr, "[picture-budget] %s: %s; program +%llu KiB, decoder %llu KiB\n", name.c_str(),
                 r.image ? "drawn" : r.error.c_str(), static_cast<unsigned long long>(grown),
                 static_cast<unsigned long long>(decoder_peak));
  }
}

// A decoder past its time is killed and its picture refused, and the next call decodes again.
TEST(PictureFiles, ADecodePastItsTimeIsRefused) {
  command::RunStopSource stops;
  PictureDecoders decoders(stops, std::chrono::seconds(3));
  const Decoded slow = decode_now(decoders, {}, {velmo::testing::slow_blur_svg()});
  ASSERT_TRUE(slow.answered);
  EXPECT_FALSE(slow.stopped);
  EXPECT_EQ(slow.read.bytes.begin()->second.error, "failed to decode image: the picture takes more than 3 seconds to decode");
  EXPECT_TRUE(decoders.running().empty());
  const Decoded next = decode_now(decoders, {}, {velmo::testing::picture_bomb_png(3, 3)});
  EXPECT_TRUE(next.read.bytes.begin()->second.image) << next.read.bytes.begin()->second.error;
}

// A slow decode is ended by the kill switch's stop and by quitting: the decoder is killed, the call
// answers the stop's text, and the next call decodes again.
TEST(PictureFiles, TheKillSwitchAndQuittingEndADecodeUnderWay) {
  for (const bool quitting : {false, true}) {
    command::RunStopSource stops;
    PictureDecoders decoders(stops);
    Decoded d;
    decode_pictures(decoders, {}, {velmo::testing::slow_blur_svg()}, [&d](PicturesRead, std::optional<std::string> stopped) {
      d.stopped = std::move(stopped);
      d.answered = true;
    });
    pid_t decoder = 0;
    ASSERT_TRUE(velmo::testing::wait_until([&] {
      g_main_context_iteration(nullptr, FALSE);
      if (!decoders.running().empty()) decoder = decoders.running().front();
      return decoder != 0;
    }));
    if (quitting) stops.quit();
    else stops.take().request_stop();
    ASSERT_TRUE(velmo::testing::wait_until([&] {
      g_main_context_iteration(nullptr, FALSE);
      return d.answered;
    }));
    EXPECT_EQ(d.stopped, std::optional<std::string>(quitting ? core::kQuittingText : platform::kStoppedByKillSwitchText));
    EXPECT_TRUE(decoders.running().empty());
    EXPECT_FALSE(velmo::testing::running(static_cast<uint32_t>(decoder))) << "the decoder was left running";
    if (quitting) continue;
    // Once the switch is off again a call decodes.
    const Decoded next = decode_now(decoders, {}, {velmo::testing::picture_bomb_png(3, 3)});
    EXPECT_FALSE(next.stopped);
    EXPECT_TRUE(next.read.bytes.begin()->second.image) << next.read.bytes.begin()->second.error;
  }
}

}  // namespace
}  // namespace velmo::shell
