// Pictures within the pixel bound that cost gigabytes or minutes to decode, handed to the real
// window: an 8000x8000 SVG whose one filter keeps 64 named results and one of a million nested
// uses, each by path and as bytes. Each is answered within the generous wait while the program and
// its decoders stay well below a gigabyte, and the window takes the user's keys and answers other
// commands meanwhile. The asset scheme refuses a GIF whose 1x1 screen hides a 20000x20000 frame
// and a 32-byte 16383x16383 WebP, and still serves a picture within bounds.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "command/command_table.hpp"
#include "core/paths.hpp"
#include "platform/platform.hpp"
#include "shell/desktop_module.hpp"
#include "support/picture_bomb.hpp"
#include "support/proc_scan.hpp"
#include "support/wait.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using shell::testing::Control;
using testing::reply_error;
using testing::reply_value;
using testing::StepChain;

constexpr const char* kMain = "main";
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body>picture budget <input id="typed" autofocus></body></html>)HTML";

struct Files {
  std::string filter, nested, filter_bytes, nested_bytes;
  std::string asset_gif, asset_webp, asset_small;
};

struct Record {
  int rc = -1;
  Files files;
  std::map<std::string, Json> seen;
  uint64_t base_kib = 0, peak_kib = 0;
};

Record& record() {
  static Record r;
  return r;
}

std::string resident(const std::string& status) {
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? "0" : status.substr(at + 6, status.find('\n', at) - at - 6);
}

// The resident size of this process and of every picture decoder it started, in KiB.
uint64_t program_kib() {
  uint64_t kib = std::stoull(resident(testing::read_proc_file("/proc/self/status")));
  const std::string parent = std::to_string(::getpid());
  for (uint32_t pid : testing::pids_with_arg(shell::kPictureDecoderRole)) {
    const std::string cmdline = testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(std::string(shell::kPictureDecoderRole) + '\0' + parent) == std::string::npos) continue;
    kib += std::stoull(resident(testing::read_proc_file("/proc/" + std::to_string(pid) + "/status")));
  }
  return kib;
}

// Samples program_kib() until stopped, keeping the peak.
struct Sampler {
  std::atomic<bool> stop{false};
  std::thread thread;
  void start() {
    record().base_kib = program_kib();
    thread = std::thread([this] {
      while (!stop.load()) {
        record().peak_kib = std::max(record().peak_kib, program_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void finish() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

Sampler& sampler() {
  static Sampler s;
  return s;
}

Files make_files() {
  Files f;
  const std::string data = paths::app_data_dir(*platform::real_platform().env);
  fs::create_directories(data + "/pictures");
  fs::create_directories(data + "/previews");
  f.filter = data + "/pictures/filter.svg";
  f.nested = data + "/pictures/nested.svg";
  f.filter_bytes = testing::filter_results_svg();
  f.nested_bytes = testing::nested_uses_svg();
  std::ofstream(f.filter, std::ios::binary) << f.filter_bytes;
  std::ofstream(f.nested, std::ios::binary) << f.nested_bytes;
  f.asset_gif = data + "/previews/frame.gif";
  f.asset_webp = data + "/previews/large.webp";
  f.asset_small = data + "/previews/small.gif";
  std::ofstream(f.asset_gif, std::ios::binary) << testing::large_frame_gif();
  std::ofstream(f.asset_webp, std::ios::binary) << testing::large_webp();
  std::ofstream(f.asset_small, std::ios::binary) << testing::one_pixel_gif();
  return f;
}

Json byte_list(const std::string& s) {
  Json a = Json::array();
  for (unsigned char c : s) a.push_back(c);
  return a;
}

// Started and left running: the two SVGs by path and as bytes; the order answers come in is kept.
// A command sent after them is answered meanwhile.
constexpr const char* kStartDecodes = R"JS(
window.__reads = {}; window.__order = [];
const started = performance.now();
const keep = (name, p) => p.then((r) => { window.__reads[name] = { reply: r, ms: performance.now() - started }; window.__order.push(name); });
keep('filter.path', ipc('plugin:image|from_path', { path: window.__paths.filter }));
keep('nested.path', ipc('plugin:image|from_path', { path: window.__paths.nested }));
keep('filter.bytes', ipc('plugin:image|from_bytes', { bytes: window.__bytes.filter }));
keep('nested.bytes', ipc('plugin:image|from_bytes', { bytes: window.__bytes.nested }));
const img = await ipc('plugin:image|new', { rgba: [1, 2, 3, 4], width: 1, height: 1 });
const other = await ipc('plugin:image|size', { rid: img.value });
window.__order.push('other');
document.getElementById('typed').focus();
return { other };
)JS";

constexpr const char* kAssets = R"JS(
const url = (p) => 'asset://localhost/' + encodeURIComponent(p);
const img = (p) => new Promise((res) => { const i = new Image();
  i.onload = () => res(`loaded ${i.naturalWidth}x${i.naturalHeight}`); i.onerror = () => res('refused'); i.src = url(p); });
const [gif, webp, small] = window.__assets;
return { gif: await img(gif), webp: await img(webp), small: await img(small) };
)JS";

void build_steps(StepChain& chain, Control& c) {
  const Files& f = record().files;
  const std::string setup = fmt::format(
      "window.__paths = {}; window.__bytes = {};",
      dump_json(Json{{"filter", f.filter}, {"nested", f.nested}}),
      dump_json(Json{{"filter", byte_list(f.filter_bytes)}, {"nested", byte_list(f.nested_bytes)}}));
  chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
  chain.steps.push_back([](std::function<void()> next) {
    sampler().start();
    next();
  });
  chain.steps.push_back(testing::ipc_script_step(c, kMain, setup + kStartDecodes, record().seen["start"]));
  // A key the user types lands in the page while the pictures are decoded.
  chain.steps.push_back([&c](std::function<void()> next) {
    testing::press_keys(c.x11_window(kMain), {XK_a});
    next();
  });
  testing::PageSteps on{&c, kMain, &record().seen, nullptr};
  chain.steps.push_back(on.wait_for(
      "typed", "const v = document.getElementById('typed').value; return v ? { v, done: Object.keys(window.__reads).length } : null;",
      60000));
  chain.steps.push_back(on.wait_for(
      "reads", "return Object.keys(window.__reads).length >= 4 ? { reads: window.__reads, order: window.__order } : null;",
      static_cast<int>(testing::kGenerousWait.count())));
  chain.steps.push_back([](std::function<void()> next) {
    sampler().finish();
    next();
  });
  chain.steps.push_back(testing::ipc_script_step(
      c, kMain,
      fmt::format("window.__assets = {};", dump_json(Json::array({f.asset_gif, f.asset_webp, f.asset_small}))) + kAssets,
      record().seen["assets"]));
}

void run_scenario() {
  Record& r = record();
  r.files = make_files();
  command::CommandTable table;
  r.rc = testing::run_bare_page_under_wm("picture_budget_itest", kPage, table, build_steps);
  sampler().finish();
}

class PictureBudget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run through tests/run-session.sh)";
    run_scenario();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP();
    ASSERT_EQ(record().rc, 0);
  }
  static const Json& seen(const std::string& k) { return record().seen[k]; }
};

TEST_F(PictureBudget, CostlySvgsAreAnsweredWithinTheBudgetByPathAndAsBytes) {
  const Json& reads = seen("reads");
  ASSERT_TRUE(reads.is_object()) << "not every picture was answered: " << reads;
  for (const char* name : {"filter.path", "nested.path", "filter.bytes", "nested.bytes"}) {
    const Json& r = reads["reads"][name];
    ASSERT_TRUE(r.is_object()) << name << ": " << reads;
    const Json& reply = r["reply"];
    // Drawn within the budget, or refused with the decoder's reason.
    if (!reply.value("ok", false)) {
      EXPECT_EQ(reply_error(reply).get<std::string>().rfind("failed to decode image: ", 0), 0u) << name << ": " << reply;
    }
    EXPECT_LT(r["ms"].get<double>(), static_cast<double>(testing::kGenerousWait.count())) << name;
    std::fprintf(stderr, "[picture-budget] %s answered in %.0f ms: %s\n", name, r["ms"].get<double>(), dump_json(reply).c_str());
  }
  const uint64_t grown = record().peak_kib - record().base_kib;
  std::fprintf(stderr, "[picture-budget] program and decoders grew by %llu KiB at the peak\n",
               static_cast<unsigned long long>(grown));
  EXPECT_LT(grown, uint64_t{900} * 1024) << "KiB more at the peak (the window and its decoders)";
}

TEST_F(PictureBudget, TheWindowTakesKeysAndCommandsWhilePicturesAreDecoded) {
  const Json& start = seen("start");
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_EQ(reply_value(start["other"]), Json({{"width", 1}, {"height", 1}})) << start;
  const Json& typed = seen("typed");
  ASSERT_TRUE(typed.is_object()) << typed;
  EXPECT_EQ(typed["v"], "a");
  const Json& order = seen("reads")["order"];
  ASSERT_TRUE(order.is_array()) << seen("reads");
  EXPECT_EQ(order.front(), "other") << "the other command waited for the pictures: " << order;
}

TEST_F(PictureBudget, TheAssetSchemeRefusesPicturesWhoseFramesItCannotBound) {
  const Json& a = seen("assets");
  ASSERT_TRUE(a.is_object()) << a;
  EXPECT_EQ(a["gif"], "refused");
  EXPECT_EQ(a["webp"], "refused");
  EXPECT_EQ(a["small"], "loaded 1x1");
}

}  // namespace
}  // namespace velmo
