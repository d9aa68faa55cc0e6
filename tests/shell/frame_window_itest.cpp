// The interface's frame in the real window under Xvfb, at the window's minimum size of 880 x 560:
// it comes up with the native bridge, the real menu's items reach their handlers (Settings, zoom,
// help with Escape), the kill switch shows the back end's state, colour emoji draw as colour, and
// pictures of each state are taken in the light and the dark appearance.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "support/window_steps.hpp"

namespace velmo {
namespace {

using shell::testing::Control;
using testing::appearance;
using testing::ipc_body;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
constexpr int kStepTimeoutMs = 20000;
constexpr const char* kWindow = "main";

using Record = testing::WindowRecord;

Record& record() {
  static Record r;
  return r;
}

// The steps on the `main` window, kept in the record.
testing::PageSteps on(Control& c) {
  return {.c = &c, .window = kWindow, .seen = &record().seen, .shots = &record().shots, .log = "[frame]",
          .timeout_ms = kStepTimeoutMs};
}

constexpr const char* kHeading = "document.querySelector('#velmo-screen-title')?.textContent";

void build_steps(StepChain& chain, Control& c) {
  chain.steps.push_back(testing::resize_window(c, kWindow, 880, 560));
  chain.steps.push_back(on(c).wait_for("frame", fmt::format(
      "return document.documentElement.dataset.velmoNative === '1' && document.querySelector('nav[aria-label=\"Screens\"]')"
      " && {} === 'Welcome to Velmo Agent' ? {{w: innerWidth, h: innerHeight}} : null;", kHeading), kLoadTimeoutMs));
  for (bool dark : {false, true}) {
    chain.steps.push_back(appearance(dark));
    chain.steps.push_back(on(c).act(dark ? "scheme.dark" : "scheme.light",
                              "return matchMedia('(prefers-color-scheme: dark)').matches;"));
    chain.steps.push_back(on(c).shot(fmt::format("window-first-run-{}", dark ? "dark" : "light")));
  }
  chain.steps.push_back(appearance(false));

  // The real menu's items, as a click on each would send them.
  chain.steps.push_back([&c](std::function<void()> next) {
    c.activate_action("menu", std::string("settings"));
    next();
  });
  chain.steps.push_back(on(c).wait_for("menu.settings", fmt::format("return {} === 'Settings';", kHeading)));
  chain.steps.push_back([&c](std::function<void()> next) {
    c.activate_action("menu", std::string("zoom_in"));
    next();
  });
  chain.steps.push_back(on(c).wait_for("menu.zoom_in",
      "const z = getComputedStyle(document.querySelector('.velmo-frame')).zoom; return z === '1.1' ? z : null;"));
  chain.steps.push_back(on(c).shot("window-settings-zoomed"));
  chain.steps.push_back([&c](std::function<void()> next) {
    c.activate_action("menu", std::string("actual_size"));
    c.activate_action("menu", std::string("docs"));
    next();
  });
  chain.steps.push_back(on(c).wait_for("menu.docs",
      "const d = document.querySelector('[role=\"dialog\"]');"
      " return d && d.contains(document.activeElement) ? d.getAttribute('aria-labelledby') && d.querySelector('h2').textContent : null;"));
  chain.steps.push_back(on(c).shot("window-help"));
  chain.steps.push_back(on(c).act("help.escape",
      "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;"));
  chain.steps.push_back(on(c).wait_for("help.closed", "return document.querySelector('[role=\"dialog\"]') ? null : true;"));

  // The kill switch, clicked as a person would, shows what the back end then reports.
  chain.steps.push_back(on(c).act("kill.click", "document.querySelector('[role=\"switch\"][aria-label=\"Kill switch\"]').click(); return true;"));
  chain.steps.push_back(on(c).wait_for("kill.on",
      "const s = document.querySelector('[aria-label=\"Kill switch\"]');"
      " return s.getAttribute('aria-checked') === 'true' && document.body.textContent.includes('Assistant stopped');"));
  chain.steps.push_back(on(c).act("kill.backend", ipc_body("orvu_is_killed", core::Json::object())));
  for (bool dark : {false, true}) {
    chain.steps.push_back(appearance(dark));
    chain.steps.push_back(on(c).shot(fmt::format("window-kill-switch-on-{}", dark ? "dark" : "light")));
  }
  chain.steps.push_back(appearance(false));
  chain.steps.push_back(on(c).act("kill.click2", "document.querySelector('[aria-label=\"Kill switch\"]').click(); return true;"));
  chain.steps.push_back(on(c).wait_for("kill.off",
      "return document.querySelector('[aria-label=\"Kill switch\"]').getAttribute('aria-checked') === 'false';"));

  // Colour emoji draw in colour, not as empty boxes.
  chain.steps.push_back(on(c).act("emoji",
      "const cv = document.createElement('canvas'); cv.width = cv.height = 64;"
      " const g = cv.getContext('2d'); g.font = '48px sans-serif'; g.textBaseline = 'top'; g.fillText('🧠', 4, 4);"
      " const d = g.getImageData(0, 0, 64, 64).data; let coloured = 0;"
      " for (let i = 0; i < d.length; i += 4) { const m = Math.max(d[i], d[i+1], d[i+2]), n = Math.min(d[i], d[i+1], d[i+2]);"
      "   if (d[i+3] > 128 && m - n > 60) coloured++; }"
      " return coloured;"));

  // The shell's answer on font families is what laying text out in each finds: the families of
  // the theme's stacks, installed ones, ones bound by the font configuration (Arial, Helvetica,
  // Courier) and missing ones.
  chain.steps.push_back(on(c).act("fonts",
      "const tokens = ['\"DejaVu Sans\"', '\"DejaVu Serif\"', '\"DejaVu Sans Mono\"', '\"Liberation Sans\"', 'Arial', 'Helvetica',"
      "  '\"Times New Roman\"', 'Courier', '\"Nimbus Sans\"', 'system-ui', '-apple-system', '\"Segoe UI\"', 'Cantarell', 'Ubuntu',"
      "  '\"JetBrains Mono\"', '\"SF Mono\"', 'ui-monospace', '\"Noto Color Emoji\"', '\"Noto Sans Mono\"', '\"No Such Family\"'];"
      " const names = tokens.map((t) => t.replace(/^\"|\"$/g, ''));"
      " const res = await fetch('/__font-families?families=' + encodeURIComponent(names.join(',')));"
      " const said = await res.json();"
      " const box = document.createElement('div');"
      " box.style.cssText = 'position:absolute;left:-10000px;top:0;white-space:nowrap;font-size:32px;';"
      " const span = (v) => { const s = document.createElement('span'); s.style.fontFamily = v; s.style.display = 'inline-block';"
      "   s.textContent = 'mmmmmwwiill 0123 QW@#'; box.appendChild(s); return s; };"
      " const mono = span('monospace'), serif = span('serif');"
      " const probes = tokens.map((t, i) => [names[i], span(t + ', monospace'), span(t + ', serif')]);"
      " document.body.appendChild(box);"
      " const w = (s) => s.getBoundingClientRect().width;"
      " const measured = probes.filter(([, a, b]) => w(a) !== w(mono) || w(b) !== w(serif)).map(([n]) => n);"
      " box.remove();"
      " const refused = (await fetch('/__font-families?families=' + encodeURIComponent('a,,b'))).status;"
      " return {said, measured, refused};"));
}

void run_scenario() {
  Record& rec = record();
  rec.real_ui = config::assets::find("/index.html") != nullptr;
  if (!rec.real_ui) return;
  rec.rc = testing::run_app_window("frame_window_itest", build_steps);
}

class FrameWindow : public testing::WindowScenarioTest<Record, record, run_scenario> {};

TEST_F(FrameWindow, ComesUpAtTheMinimumSizeWithTheNativeBridge) {
  EXPECT_EQ(record().rc, 0);
  ASSERT_TRUE(seen("frame").is_object()) << "the frame did not come up in the native window";
  // The window is 880 x 560; the menu bar takes its strip off the page's height.
  EXPECT_EQ(seen("frame")["w"], 880);
  EXPECT_GT(seen("frame")["h"].get<int>(), 500);
  EXPECT_LE(seen("frame")["h"].get<int>(), 560);
  EXPECT_EQ(seen("scheme.light"), false);
  EXPECT_EQ(seen("scheme.dark"), true) << "the desktop's dark appearance did not reach the page";
}

TEST_F(FrameWindow, MenuItemsReachTheirHandlers) {
  EXPECT_EQ(seen("menu.settings"), true);
  EXPECT_EQ(seen("menu.zoom_in"), "1.1");
  EXPECT_EQ(seen("menu.docs"), "Velmo Agent Help") << "the help dialog did not open with the focus inside";
  EXPECT_EQ(seen("help.closed"), true) << "Escape did not close the dialog";
}

TEST_F(FrameWindow, KillSwitchShowsTheBackEndsState) {
  EXPECT_EQ(seen("kill.on"), true);
  EXPECT_EQ(testing::reply_value(seen("kill.backend")), true) << seen("kill.backend");
  EXPECT_EQ(seen("kill.off"), true);
}

TEST_F(FrameWindow, EmojiDrawInColour) {
  ASSERT_TRUE(seen("emoji").is_number()) << seen("emoji");
  EXPECT_GT(seen("emoji").get<int>(), 100) << "the emoji drew without colour (a missing glyph box?)";
}

TEST_F(FrameWindow, TheShellsAnswerOnFontFamiliesIsWhatTheEngineDraws) {
  ASSERT_TRUE(seen("fonts").is_object()) << seen("fonts");
  EXPECT_EQ(seen("fonts")["said"], seen("fonts")["measured"]);
  EXPECT_FALSE(seen("fonts")["measured"].empty()) << "no family measured as present: the probe says nothing";
  EXPECT_EQ(seen("fonts")["refused"], 400) << "a list with an empty name was answered";
}

TEST_F(FrameWindow, PicturesOfEachStateWritten) {
  testing::expect_pictures(record().shots, {"window-first-run-light", "window-first-run-dark", "window-settings-zoomed",
                                            "window-help", "window-kill-switch-on-light", "window-kill-switch-on-dark"});
}

}  // namespace
}  // namespace velmo
