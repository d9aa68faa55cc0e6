// SIGTERM while the window decodes a slow picture (a 4000x4000 SVG blurred sixty times over, tens of
// seconds of work) ends the window as quitting does, within quitting's three seconds: the decoder is
// killed rather than waited for (a decode on the window's own threads used to hold the end for
// minutes), and no decoder outlives the window.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/stop_signals.hpp"
#include "command/command_table.hpp"
#include "command/front_end.hpp"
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
using namespace std::chrono_literals;
using shell::testing::Control;
using testing::StepChain;

constexpr const char* kMain = "main";
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body>picture quit</body></html>)HTML";

// The picture decoders this process started.
std::vector<uint32_t> own_decoders() {
  std::vector<uint32_t> out;
  const std::string mark = std::string(shell::kPictureDecoderRole) + '\0' + std::to_string(::getpid());
  for (uint32_t pid : testing::pids_with_arg(shell::kPictureDecoderRole))
    if (testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").find(mark) != std::string::npos &&
        testing::running(pid))
      out.push_back(pid);
  return out;
}

// Hands on once `cond` holds (looked at on the window's thread between its events), or once the
// generous limit has passed.
void once(std::function<bool()> cond, std::chrono::steady_clock::time_point until, std::function<void()> next) {
  if (cond() || std::chrono::steady_clock::now() > until) return next();
  testing::after_ms(20, [cond = std::move(cond), until, next = std::move(next)] { once(cond, until, next); });
}

TEST(PictureQuit, SigtermDuringASlowDecodeEndsTheWindowWithinThreeSeconds) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a display and a session bus (run through tests/run-session.sh)";
  const std::string data = paths::app_data_dir(*platform::real_platform().env);
  fs::create_directories(data + "/pictures");
  const std::string slow = data + "/pictures/slow.svg";
  std::ofstream(slow, std::ios::binary) << testing::slow_blur_svg();

  command::RunControl control;
  app::StopSignals signals([&control] { control.request_stop(); });
  std::vector<uint32_t> decoder;
  std::chrono::steady_clock::time_point signalled{};
  command::CommandTable table;
  const int rc = testing::run_bare_page_under_wm(
      "picture_quit_itest", kPage, table,
      [&](StepChain& chain, Control& c) {
        chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
        chain.steps.push_back([&c, slow](std::function<void()> next) {
          c.run_js(kMain, std::string(testing::kIpcPrelude) + "ipc('plugin:image|from_path', { path: " +
                              dump_json(Json(slow)) + " }); return 'started';",
                   [next](bool, std::string) { next(); });
        });
        chain.steps.push_back([&](std::function<void()> next) {
          once([&] { return !(decoder = own_decoders()).empty(); }, std::chrono::steady_clock::now() + testing::kGenerousWait,
               next);
        });
        // The run ends by the signal alone: the chain does not go on to quit it.
        chain.steps.push_back([&](std::function<void()>) {
          signalled = std::chrono::steady_clock::now();
          ::kill(::getpid(), SIGTERM);
        });
      },
      {}, &control);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_FALSE(decoder.empty()) << "the decoder was never seen running";
  EXPECT_EQ(rc, 0);
  std::fprintf(stderr, "[picture-quit] the window ended %lld ms after SIGTERM\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 3s) << "quitting waited for the decode";
  for (uint32_t pid : decoder) EXPECT_FALSE(testing::running(pid)) << "decoder " << pid << " outlived the window";
}

}  // namespace
}  // namespace velmo
