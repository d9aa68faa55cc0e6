// Element actions whose answers must match what the application did, each shape in a small window
// of its toolkit, driven through the real AT-SPI bus and XTest under openbox: a GTK 3 window wider
// than the screen (a button past the screen's edge, or under another window, is never clicked, nor
// what lies there instead), the same window behind its modal dialog (refused, naming the dialog), a
// press whose effect cannot be read back (sent, not confirmed), a combo box's choice, a button in a
// closed popover; a Qt 5 window with a greyed-out menu item and a combo box; typing into a GTK 4
// dialog's text field; GTK 2 menu items. Each test asserts what the window reports after the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
using testing::wait_until;
using namespace std::chrono_literals;

constexpr auto kWait = velmo::testing::kGenerousWait;

// A test window written for these tests: it reports on its standard output and takes requests on
// its standard input, under a window manager of the test's own.
class AnswersTest : public ActionsTest {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    testing::set_accessibility_switch(true);
    wm = new Child();
    wm->start({"openbox", "--sm-disable"});
    (void)wait_until(testing::window_manager_running, kWait);
  }
  static void TearDownTestSuite() {
    delete wm;
    wm = nullptr;
  }
  void SetUp() override {
    ActionsTest::SetUp();
    platform = platform::real_platform();
    platform.monotonic = fakes->monotonic;
    if (!wm) GTEST_SKIP() << "no display";
    // What these tests show is what is acted on, not how fast.
    state.service<app_driver::UiSearchSettings>().time_budget = 60s;
  }
  void TearDown() override {
    window.stop();
    ActionsTest::TearDown();
  }
  // Starts the fixture `script` with `env` and waits until its element `ready_name` is on the bus and
  // its window in front.
  void start(const std::string& script, const std::map<std::string, std::string>& env, const std::string& ready_name) {
    const std::string path = std::string(VELMO_SOURCE_DIR) + "/tests/app_driver/fixtures/" + script;
    ASSERT_TRUE(window.start({"/usr/bin/python3", path}, env, {"NO_AT_BRIDGE"}));
    ASSERT_TRUE(window.wait_line("ready ", kWait));
    const auto pid = static_cast<uint32_t>(window.pid());
    app_driver::UiElementQuery ready;
    ready.name = ready_name;
    ASSERT_TRUE(wait_until(
        [&] {
          auto app = platform.accessibility->application(pid);
          return app && app_driver::find_ax_element(app, ready, 0);
        },
        kWait));
    if (!wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, 5s))
      set_foreground_pid(pid);
  }
  core::OJson ui(const std::string& cmd, core::Json a) {
    a["token"] = "approve:itest";
    return call(cmd, {{"a", a}});
  }
  // Whether the window reported a line starting with `prefix` (after what has arrived so far).
  bool reported(const std::string& prefix) {
    const auto& seen = window.seen();
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Once the window answers this marker, everything the actions before it set off there has run.
  void settle() {
    window.send("ping");
    ASSERT_TRUE(window.wait_line("pong", kWait));
  }

  PipedChild window;
  static inline Child* wm = nullptr;
};

// ---- GTK 3: a window wider than the screen, and its modal dialog --------------------------------

class GtkWideWindowTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    start("gtk_wide_modal.py", {{"GTK_MODULES", "gail:atk-bridge"}}, "Deep 22");
  }
};

TEST_F(GtkWideWindowTest, AButtonPastTheScreensEdgeIsNeverClickedNorTheOneBesideIt) {
  for (const std::string name : {"Deep 17", "Deep 22"}) {
    auto r = ui("orvu_ui_click", {{"name", name}, {"role", "Button"}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["matched_name"], name) << r.dump();
    EXPECT_EQ(r["error"], "'" + name +
                              "' is out of view: its place lies outside the screen · refusing to drive: a click there "
                              "would land on whatever lies at the screen's edge; move or resize its window so the "
                              "control shows on the screen first")
        << r.dump();
  }
  settle();
  EXPECT_FALSE(reported("clicked:")) << "a button was pressed";
  // One inside the screen is pressed, and only it.
  auto r = ui("orvu_ui_click", {{"name", "Deep 3"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window.wait_line("clicked:Deep 3", kWait));
  settle();
  const auto& seen = window.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.rfind("clicked:", 0) == 0; }), 1);
}

TEST_F(GtkWideWindowTest, AButtonUnderAnotherWindowOfTheApplicationIsNotClicked) {
  // A second window of the same application lies over the first buttons of the row: a click at
  // "Deep 2" would press the other window's button.
  window.send("show-cover");
  ASSERT_TRUE(window.wait_line("cover:shown", kWait));
  auto r = ui("orvu_ui_click", {{"name", "Deep 2"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "'Deep 2' is out of view: another window lies over its place · refusing to drive: bring its window to "
            "the front first")
      << r.dump();
  settle();
  EXPECT_FALSE(reported("clicked:")) << "a button was pressed";
}

TEST_F(GtkWideWindowTest, AWindowBehindItsModalDialogIsRefusedNamingTheDialog) {
  window.send("show-dialog");
  ASSERT_TRUE(window.wait_line("dialog:shown", kWait));
  for (int i = 0; i < 2; ++i) {
    auto r = ui("orvu_ui_click", {{"name", "Open"}, {"role", "Button"}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"],
              "'Open' is in a window blocked by the dialog 'Save As' · refusing to drive: the application takes no "
              "input there while the dialog is open; answer or close the dialog first")
        << r.dump();
    auto typed = ui("orvu_ui_type", {{"name", "Name"}, {"text", "report"}});
    EXPECT_EQ(typed["ok"], false) << typed.dump();
  }
  settle();
  EXPECT_FALSE(reported("clicked:Open"));
  // The dialog itself takes the click; closed, the window behind it takes it again.
  auto cancel = ui("orvu_ui_click", {{"name", "Cancel"}, {"role", "Button"}});
  EXPECT_EQ(cancel["ok"], true) << cancel.dump();
  EXPECT_TRUE(window.wait_line("dialog:closed", kWait));
  // The window manager may leave no window active once the dialog is gone.
  const auto pid = static_cast<uint32_t>(window.pid());
  if (!wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, 5s)) set_foreground_pid(pid);
  core::OJson open;
  std::vector<std::string> answers;
  // The dialog's window leaves the accessibility tree a moment after it closes.
  ASSERT_TRUE(wait_until(
      [&] {
        open = ui("orvu_ui_click", {{"name", "Open"}, {"role", "Button"}});
        answers.push_back(open.dump());
        return open["error"].is_null() || open["error"].get<std::string>().find("blocked by the dialog") == std::string::npos;
      },
      kWait))
      << ::testing::PrintToString(answers);
  EXPECT_EQ(open["ok"], true) << ::testing::PrintToString(answers);
  EXPECT_TRUE(window.wait_line("clicked:Open", kWait));
}

TEST_F(GtkWideWindowTest, APressWhoseEffectCannotBeReadIsSentNotDone) {
  // The first press moves the focus to "Open": done. The second finds it focused already and
  // nothing else changes: sent, and said to be unconfirmed, though the window did take it.
  auto first = ui("orvu_ui_click", {{"name", "Open"}, {"role", "Button"}});
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_TRUE(window.wait_line("clicked:Open", kWait));
  auto second = ui("orvu_ui_click", {{"name", "Open"}, {"role", "Button"}});
  EXPECT_EQ(second["ok"], false) << second.dump();
  EXPECT_EQ(second["error"],
            "the click on 'Open' was sent with the pointer, but no effect of it could be read back (no change of its "
            "state or focus, no new window, and it is still there): it could not be confirmed; check the application "
            "before pressing again")
      << second.dump();
  EXPECT_TRUE(window.wait_line("clicked:Open", kWait));
}

TEST_F(GtkWideWindowTest, AComboBoxChoiceTakesInTheComboBox) {
  auto r = ui("orvu_ui_select", {{"name", "200%"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window.wait_line("combo:200%", kWait));
  // Chosen already: nothing changes, and it is so.
  r = ui("orvu_ui_select", {{"name", "200%"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  settle();
  const auto& seen = window.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "combo:200%"), 1);
}

TEST_F(GtkWideWindowTest, AButtonInAClosedPopoverIsPressedThroughItsMenuButton) {
  for (const std::string name : {"Preferences", "New Window", "Preferences"}) {
    auto r = ui("orvu_ui_click", {{"name", name}, {"role", "Button"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(window.wait_line("activated:" + name, kWait)) << name;
  }
  settle();
  const auto& seen = window.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.rfind("activated:", 0) == 0; }), 3);
  EXPECT_FALSE(reported("clicked:"));
}

// ---- Qt 5: a greyed-out menu item, a combo box ---------------------------------------------------

// Qt 5.15's bridge joins the accessibility bus only when the bus's address is on the root window
// before its first event-loop turn: the address is published, and a start that still leaves the
// window off the bus is started again, a few times at most.
class QtMenuComboTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(std::system("addr=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
                          "org.a11y.Bus.GetAddress | tr -d ' ') && xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS \"$addr\""),
              0);
    const std::string script = std::string(VELMO_SOURCE_DIR) + "/tests/app_driver/fixtures/qt_menu_combo.py";
    app_driver::UiElementQuery q;
    q.name = "Redo";
    bool on_bus = false;
    for (int attempt = 0; attempt < 12 && !on_bus; ++attempt) {
      window.stop();
      ASSERT_TRUE(window.start({"/usr/bin/python3", script}, {{"QT_ACCESSIBILITY", "1"}, {"QT_NO_GLIB", "1"}}));
      ASSERT_TRUE(window.wait_line("ready ", kWait));
      const auto pid = static_cast<uint32_t>(window.pid());
      on_bus = wait_until(
          [&] {
            auto el = platform.accessibility->application(pid);
            return el && app_driver::find_ax_element(el, q, 0);
          },
          4s);
    }
    if (!on_bus) GTEST_SKIP() << "the Qt window never joined the accessibility bus in 12 starts";
    const auto pid = static_cast<uint32_t>(window.pid());
    if (!wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, 5s)) set_foreground_pid(pid);
  }
};

TEST_F(QtMenuComboTest, AGreyedOutMenuItemIsRefusedAndNotTriggered) {
  auto r = ui("orvu_ui_click", {{"name", "Redo"}, {"role", "MenuItem"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "'Redo' (role=MenuItem) is disabled (not sensitive, not enabled) · refusing to drive: the application "
            "does not take it now; do what enables it first")
      << r.dump();
  settle();
  EXPECT_FALSE(reported("triggered:Redo"));
  // Its neighbour, which is not greyed out, is pressed.
  auto undo = ui("orvu_ui_click", {{"name", "Undo"}, {"role", "MenuItem"}});
  EXPECT_EQ(undo["ok"], true) << undo.dump();
  EXPECT_TRUE(window.wait_line("triggered:Undo", kWait));
}

TEST_F(QtMenuComboTest, AComboBoxChoiceTakesAndItsPopupIsClosedAgain) {
  auto r = ui("orvu_ui_select", {{"name", "Fusion"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window.wait_line("combo:Fusion", kWait));
  // The popup is closed: the next choice is made as well, and the menu item after it is pressed.
  r = ui("orvu_ui_select", {{"name", "Breeze"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window.wait_line("combo:Breeze", kWait));
  auto undo = ui("orvu_ui_click", {{"name", "Undo"}, {"role", "MenuItem"}});
  EXPECT_EQ(undo["ok"], true) << undo.dump();
  EXPECT_TRUE(window.wait_line("triggered:Undo", kWait));
}

// ---- GTK 4: typing into a dialog's text field ----------------------------------------------------

class Gtk4DialogTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    start("gtk4_dialog_entry.py", {{"GDK_BACKEND", "x11"}}, "Folder name");
  }
  // What the field holds, as the window itself tells.
  std::string field_text() {
    window.send("text");
    return window.wait_line("text:", kWait).value_or("(no answer)").substr(5);
  }
};

TEST_F(Gtk4DialogTest, TypingIsAnsweredByWhatTheFieldHolds) {
  for (const std::string text : {"notes", "Reports 2026"}) {
    auto r = ui("orvu_ui_type", {{"name", "Folder name"}, {"role", "Edit"}, {"text", text}});
    const std::string held = field_text();
    // The answer agrees with the field: done where the text is there, a failure where it is not.
    EXPECT_EQ(r["ok"] == true, held == text) << r.dump() << " field holds '" << held << "'";
    EXPECT_EQ(held, text) << r.dump();
  }
}

// ---- GTK 2: menu items, opened through their menus ----------------------------------------------

class Gtk2MenuTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    if (!testing::run_program({"/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '2.0')"}))
      GTEST_SKIP() << "GTK 2 is not installed for Python (gir1.2-gtk-2.0)";
    start("gtk2_menus.py", {{"GTK_MODULES", "gail:atk-bridge"}}, "Show Hidden");
  }
};

TEST_F(Gtk2MenuTest, MenuItemsAreChosenThroughTheirMenus) {
  // GTK 2 keeps an item's last place once its menu has closed: "Show Hidden" chosen again is clicked
  // only once its menu is open again.
  for (const std::string name : {"Show Hidden", "Detailed List View", "Home Folder", "About", "Show Hidden"}) {
    auto r = ui("orvu_ui_click", {{"name", name}, {"role", "MenuItem"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(window.wait_line("activated:" + name, kWait)) << name;
  }
  settle();
  const auto& seen = window.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.rfind("activated:", 0) == 0; }), 5);
}

}  // namespace
}  // namespace velmo
