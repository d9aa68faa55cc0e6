#include "overlay/overlay.hpp"

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "config/capabilities.hpp"
#include "perception/foreground.hpp"
#include "support/fake_app.hpp"
#include "support/fake_platform.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

struct OverlayTest : ::testing::Test {
  void SetUp() override {
    overlay::register_overlay_commands(table);
    platform::X11Foreground f;
    f.app = "Terminal";
    f.title = "~";
    f.pid = 42;
    fakes->foreground->window = f;
    fakes->clock->now = 7;
  }

  std::pair<bool, std::string> call(const std::string& name) {
    std::pair<bool, std::string> out{false, "<unsettled>"};
    Dispatcher d(table, app, state, nullptr, fakes->bundle);
    d.invoke(name, Json::object(), Responder([&](bool ok, std::string t) { out = {ok, t}; }));
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> n;
    for (auto& e : app.events) n.push_back(e.target + " " + e.name);
    return n;
  }

  CommandTable table;
  testing::FakeApp app;
  ManagedState state;
  std::unique_ptr<testing::FakePlatform> fakes = testing::make_fake_platform();
};

TEST_F(OverlayTest, WithoutOverlayWindow) {
  EXPECT_EQ(call("orvu_show_overlay"), std::make_pair(false, std::string("overlay window missing")));
  EXPECT_EQ(call("orvu_hide_overlay"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("orvu_toggle_overlay"), std::make_pair(true, std::string("null")));
  overlay::toggle_overlay_window(app, fakes->bundle);
  EXPECT_TRUE(app.events.empty());
}

TEST_F(OverlayTest, ToggleShowsWithBothEventsThenHidesSilently) {
  auto& w = app.add_window(config::kOverlayLabel);
  overlay::toggle_overlay_window(app, fakes->bundle);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.focuses, 1);
  ASSERT_EQ(event_names(), (std::vector<std::string>{"orvu-overlay orvu:overlay-shown", "orvu-overlay orvu:foreground"}));
  EXPECT_TRUE(app.events[0].payload.is_null());
  EXPECT_EQ(dump_json(app.events[1].payload),
            R"({"app":"Terminal","app_path":null,"window_title":"~","pid":42,"ts_ms":7})");
  overlay::toggle_overlay_window(app, fakes->bundle);
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(app.events.size(), 2u);
}

TEST_F(OverlayTest, ShowOnVisibleOverlaySendsBothEventsAgainAndReportsShellErrors) {
  auto& w = app.add_window(config::kOverlayLabel);
  w.visible = true;
  EXPECT_EQ(call("orvu_show_overlay"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(app.events.size(), 2u);
  w.fail_focus = "focus refused";
  EXPECT_EQ(call("orvu_show_overlay"), std::make_pair(false, std::string("focus refused")));
  EXPECT_EQ(app.events.size(), 2u);  // a failed show or focus sends nothing
  w.fail_hide = "hide refused";
  EXPECT_EQ(call("orvu_hide_overlay"), std::make_pair(false, std::string("hide refused")));
  // The toggle drops every failure and still answers null.
  w.fail_focus.reset();
  w.visible = false;
  w.fail_show = "show refused";
  EXPECT_EQ(call("orvu_toggle_overlay"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(app.events.size(), 4u);
}

}  // namespace
}  // namespace velmo
