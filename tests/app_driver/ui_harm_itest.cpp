// UI actions that must do no harm, on a small GTK 3 window of buttons, a check box, a scrolled
// list and a file list, driven through the real AT-SPI bus and XTest: typing into a button or a
// check box and selecting a check box press and toggle nothing, "Save" scrolled out of view is
// never taken for "Save As…", "OK" is not found inside "Insert Bookmark", a file row is selected
// through its table without being opened, and keys have arrived before the next action (or the send
// says they have not).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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

class UiHarmTest : public ActionsTest {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    testing::set_accessibility_switch(true);
    wm = new Child();
    wm->start({"openbox", "--sm-disable"});
    window = new PipedChild();
    const std::string script = std::string(VELMO_SOURCE_DIR) + "/tests/app_driver/fixtures/gtk_controls.py";
    if (!window->start({"/usr/bin/python3", script}, {{"GTK_MODULES", "gail:atk-bridge"}}, {"NO_AT_BRIDGE"}) ||
        !window->wait_line("ready ", kWait)) {
      delete window;
      window = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete window;
    window = nullptr;
    delete wm;
    wm = nullptr;
  }
  void SetUp() override {
    ActionsTest::SetUp();
    platform = platform::real_platform();
    platform.monotonic = fakes->monotonic;
    if (!window) GTEST_SKIP() << "no display or the test window did not start";
    // What these tests show is what is acted on, not how fast: the search gets all the time it needs.
    state.service<app_driver::UiSearchSettings>().time_budget = 60s;
    const auto pid = static_cast<uint32_t>(window->pid());
    app_driver::UiElementQuery ready;
    ready.name = "Insert Bookmark";
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto app = platform.accessibility->application(pid);
          return app && app_driver::find_ax_element(app, ready, 0);
        },
        kWait));
    if (!testing::wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, 5s))
      set_foreground_pid(pid);
  }
  core::OJson ui(const std::string& cmd, core::Json a) {
    a["token"] = "approve:itest";
    return call(cmd, {{"a", a}});
  }
  // Whether the window reported a line starting with `prefix` (after what has arrived so far).
  bool reported(const std::string& prefix) {
    const auto& seen = window->seen();
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // A marker round trip: once the window answers it, everything the actions before it set off in
  // the window (GTK runs an action's effect from an idle handler) has run and been reported.
  void settle() {
    window->send("ping");
    ASSERT_TRUE(window->wait_line("pong", kWait));
  }

  static inline Child* wm = nullptr;
  static inline PipedChild* window = nullptr;
};

TEST_F(UiHarmTest, TypingIntoAButtonPressesNothing) {
  auto r = ui("orvu_ui_type", {{"name", "Press Me"}, {"role", "Button"}, {"text", "hello "}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "AXValue not settable for role=Button") << r.dump();
  settle();
  EXPECT_FALSE(reported("clicked:Press Me"));
}

TEST_F(UiHarmTest, TypingIntoOrSelectingACheckBoxTogglesNothing) {
  auto typed = ui("orvu_ui_type", {{"name", "Enable Feature"}, {"text", " x"}});
  EXPECT_EQ(typed["ok"], false) << typed.dump();
  EXPECT_EQ(typed["error"], "AXValue not settable for role=CheckBox") << typed.dump();
  auto selected = ui("orvu_ui_select", {{"name", "Enable Feature"}, {"role", "CheckBox"}});
  EXPECT_EQ(selected["ok"], false) << selected.dump();
  settle();
  EXPECT_FALSE(reported("toggled:")) << selected.dump();
}

TEST_F(UiHarmTest, SaveOutOfViewIsNeverTakenForSaveAs) {
  for (int i = 0; i < 3; ++i) {
    auto r = ui("orvu_ui_click", {{"name", "Save"}, {"role", "Button"}});
    EXPECT_EQ(r["matched_name"], "Save") << r.dump();
    // Scrolled into view and pressed, or refused as out of view: never the partial match.
    if (r["ok"] == true)
      EXPECT_TRUE(window->wait_line("clicked:Save", kWait)) << r.dump();
    else
      EXPECT_EQ(r["error"],
                "'Save' is out of view and could not be scrolled into view · refusing to drive: scroll it into view "
                "first")
          << r.dump();
  }
  settle();
  EXPECT_FALSE(reported("clicked:Save As"));
}

TEST_F(UiHarmTest, OkIsNotFoundInsideInsertBookmark) {
  auto r = ui("orvu_ui_click", {{"name", "OK"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "no matching AX element for name='OK' role=Some(\"Button\")") << r.dump();
  // With an "OK" beside it, that one is pressed.
  window->send("show-ok");
  ASSERT_TRUE(window->wait_line("shown:OK", kWait));
  core::OJson ok;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        free_ui_slots();
        ok = ui("orvu_ui_click", {{"name", "OK"}, {"role", "Button"}});
        return ok["ok"] == true;
      },
      kWait))
      << ok.dump();
  EXPECT_TRUE(window->wait_line("clicked:OK", kWait));
  settle();
  EXPECT_FALSE(reported("clicked:Insert Bookmark"));
}

TEST_F(UiHarmTest, SelectingAFileRowSelectsItAndOpensNothing) {
  auto r = ui("orvu_ui_select", {{"name", "report.txt"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_line("selected:report.txt", kWait));
  settle();
  EXPECT_FALSE(reported("activated:"));
}

TEST_F(UiHarmTest, AGreyedOutButtonIsRefusedAndNotPressed) {
  // "Archive" is not sensitive: the press was answered as done although nothing happened.
  auto r = ui("orvu_ui_click", {{"name", "Archive"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "'Archive' (role=Button) is disabled (not sensitive, not enabled) · refusing to drive: the application "
            "does not take it now; do what enables it first")
      << r.dump();
  settle();
  EXPECT_FALSE(reported("clicked:Archive"));
}

TEST_F(UiHarmTest, ARowWhoseNameSitsInACellInsideACellIsSelected) {
  // The name's cell sits in the cell that holds the icon too; neither knows the row: the table
  // around them selects it.
  for (const std::string name : {"letter.odt", "budget.ods"}) {
    auto r = ui("orvu_ui_select", {{"name", name}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(window->wait_line("selected:" + name, kWait)) << name;
  }
  settle();
  EXPECT_FALSE(reported("activated:"));
}

TEST_F(UiHarmTest, KeysHaveArrivedBeforeTheNextAction) {
  // Keys into the entry, then at once a click on the button that reports the entry's text.
  for (const std::string text : {"first draft", "second draft", "third"}) {
    window->send("focus-entry");
    ASSERT_TRUE(window->wait_line("focused:entry", kWait));
    auto keys = ui("orvu_ui_send_keys", {{"keys", text}, {"per_event_delay_ms", 0}});
    ASSERT_EQ(keys["ok"], true) << keys.dump();
    auto click = ui("orvu_ui_click", {{"name", "Show Text"}, {"role", "Button"}});
    ASSERT_EQ(click["ok"], true) << click.dump();
    EXPECT_EQ(window->wait_line("text:", kWait).value_or(""), "text:" + text);
  }
}

TEST_F(UiHarmTest, KeysAFrozenApplicationHasNotTakenAreNotAnsweredAsSent) {
  window->send("focus-entry");
  ASSERT_TRUE(window->wait_line("focused:entry", kWait));
  ASSERT_EQ(::kill(window->pid(), SIGSTOP), 0);
  auto r = ui("orvu_ui_send_keys", {{"keys", "late"}, {"per_event_delay_ms", 0}});
  ::kill(window->pid(), SIGCONT);
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "the keys were sent, but the application with the keyboard focus did not take them within 5000 ms (it is "
            "busy or not responding): check what it received before acting on it again")
      << r.dump();
  // Running again, it takes them after all (and the next send waits behind them).
  EXPECT_EQ(ui("orvu_ui_send_keys", {{"keys", "{End}"}})["ok"], true);
  ASSERT_EQ(ui("orvu_ui_click", {{"name", "Show Text"}, {"role", "Button"}})["ok"], true);
  EXPECT_EQ(window->wait_line("text:", kWait).value_or(""), "text:late");
}

}  // namespace
}  // namespace velmo
