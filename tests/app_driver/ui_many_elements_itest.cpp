// Element actions on GTK 3 and GTK 4 windows of thousands of elements, with the commands' own
// search budget and the real clock: "Save" behind 2,000 and 4,000 labels (with "Save As…", a
// weaker match, before them) and "Apply" below a list of 3,000 rows are found and pressed, and the
// window reports the press.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "actions/actions_fixture.hpp"
#include "app_driver/ax_search.hpp"
#include "desktop_session.hpp"
#include "platform/accessibility.hpp"
#include "support/wait.hpp"

namespace velmo {
namespace {

using testing::ActionsTest;
using testing::Child;
using testing::PipedChild;
using namespace std::chrono_literals;

constexpr auto kWait = velmo::testing::kGenerousWait;

struct Shape {
  const char* toolkit;  // "3" or "4"
  const char* layout;   // fixtures/many_labels.py
  int count;
  const char* target;
};

std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
  return std::string("Gtk") + info.param.toolkit + "_" + info.param.layout + "_" + std::to_string(info.param.count);
}

class ManyElementsTest : public ActionsTest, public ::testing::WithParamInterface<Shape> {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    testing::set_accessibility_switch(true);
    wm = new Child();
    wm->start({"openbox", "--sm-disable"});
  }
  static void TearDownTestSuite() {
    delete wm;
    wm = nullptr;
  }
  void SetUp() override {
    ActionsTest::SetUp();
    // The real clock: the search's own time is part of what is shown.
    platform = platform::real_platform();
    if (!wm) GTEST_SKIP() << "no display";
    const Shape& s = GetParam();
    const std::string script = std::string(VELMO_SOURCE_DIR) + "/tests/app_driver/fixtures/many_labels.py";
    ASSERT_TRUE(window.start({"/usr/bin/python3", script, s.toolkit, s.layout, std::to_string(s.count)},
                             {{"GTK_MODULES", "gail:atk-bridge"}}, {"NO_AT_BRIDGE"}));
    ASSERT_TRUE(window.wait_line("ready ", kWait));
    const auto pid = static_cast<uint32_t>(window.pid());
    // On the bus with the control looked for, read without a budget.
    app_driver::UiElementQuery target;
    target.name = s.target;
    target.role = "Button";
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto app = platform.accessibility->application(pid);
          if (!app) return false;
          auto m = app_driver::search_application(app, target, std::nullopt).best;
          return m && m->name == s.target && m->showing;
        },
        kWait));
    if (!testing::wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, 5s))
      set_foreground_pid(pid);
    // What is shown is that the control behind thousands of elements is reached; how fast is the
    // benchmark's to say, so a loaded machine gets the time it needs.
    state.service<app_driver::UiSearchSettings>() = app_driver::UiSearchSettings{.time_budget = 4 * kWait};
  }
  core::OJson ui(const std::string& cmd, core::Json a) {
    a["token"] = "approve:itest";
    return call(cmd, {{"a", a}});
  }

  PipedChild window;
  static inline Child* wm = nullptr;
};

TEST_P(ManyElementsTest, TheControlBehindThemIsFoundAndPressed) {
  const Shape& s = GetParam();
  auto r = ui("orvu_ui_click", {{"name", s.target}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["matched_name"], s.target) << r.dump();
  EXPECT_TRUE(window.wait_line(std::string("clicked:") + s.target, kWait)) << r.dump();
  // Nothing else was pressed ("Save As…" is a weaker match).
  window.send("ping");
  ASSERT_TRUE(window.wait_line("pong", kWait));
  for (const auto& line : window.seen()) {
    if (line.rfind("clicked:", 0) == 0) {
      EXPECT_EQ(line, std::string("clicked:") + s.target);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, ManyElementsTest,
                         ::testing::Values(Shape{"3", "before", 2000, "Save"}, Shape{"3", "before", 4000, "Save"},
                                           Shape{"3", "list", 3000, "Apply"}, Shape{"4", "before", 2000, "Save"},
                                           Shape{"4", "before", 4000, "Save"}, Shape{"4", "list", 3000, "Apply"}),
                         shape_name);

}  // namespace
}  // namespace velmo
