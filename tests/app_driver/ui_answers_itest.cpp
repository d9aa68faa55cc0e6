// Element actions whose answers must match what the application did, each shape in a small window
// of its toolkit, driven through the real AT-SPI bus and XTest under openbox: a GTK 3 window wider
// than the screen (a button past the screen's edge, or under another window, is never clicked, nor
// what lies there instead), the same window behind its modal dialog (refused, naming the dialog), a
// press whose effect cannot be read back (sent, not confirmed), a combo box's choice, a button in a
// closed popover; a GTK 3 keypad whose presses show only in its display or its title, and a combo
// box named apart from its value; a GTK 4 list row selected by its label; a Qt 5 window behind a
// modal dialog that reports no modal state; a Qt 5 window with a greyed-out menu item and a combo
// box; typing into a GTK 4 dialog's text field; GTK 2 menu items; a GTK 3 button pressed while the
// application's menu or a popover of its window is open, two same-titled windows of one process over
// each other, and a label that changes by itself beside a button that changes nothing. Each test
// asserts what the window reports after the answer.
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
  // What the window reports of itself on "state" (lines "<key>:<value>" up to "end"): the value of
  // `key`, from this report alone.
  std::string reported_state(const std::string& key) {
    window.send("state");
    std::string value = "(no answer)";
    for (;;) {
      const std::optional<std::string> line = window.wait_line("", kWait);
      if (!line || *line == "end") return value;
      if (line->rfind(key + ":", 0) == 0) value = line->substr(key.size() + 1);
    }
  }
  // Starts the Qt 5 fixture `script` until its element `ready_name` is on the bus. Qt 5.15's bridge
  // joins the accessibility bus only when the bus's address is on the root window before its first
  // event-loop turn: the address is published, and a start that still leaves the window off the
  // bus is started again, a few times at most. False (the test is skipped) when it never joins.
  bool start_qt(const std::string& script, const std::string& ready_name) {
    if (std::system("addr=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
                    "org.a11y.Bus.GetAddress | tr -d ' ') && xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS \"$addr\"") != 0)
      return false;
    const std::string path = std::string(VELMO_SOURCE_DIR) + "/tests/app_driver/fixtures/" + script;
    app_driver::UiElementQuery q;
    q.name = ready_name;
    bool on_bus = false;
    for (int attempt = 0; attempt < 12 && !on_bus; ++attempt) {
      window.stop();
      if (!window.start({"/usr/bin/python3", path}, {{"QT_ACCESSIBILITY", "1"}, {"QT_NO_GLIB", "1"}})) return false;
      if (!window.wait_line("ready ", kWait)) return false;
      const auto pid = static_cast<uint32_t>(window.pid());
      on_bus = wait_until(
          [&] {
            auto el = platform.accessibility->application(pid);
            return el && app_driver::find_ax_element(el, q, 0);
          },
          4s);
    }
    if (!on_bus) return false;
    const auto pid = static_cast<uint32_t>(window.pid());
    if (!wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, 5s)) set_foreground_pid(pid);
    return true;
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
        free_ui_slots();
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
  // nothing readable changes anywhere (the window only writes a line of its own): sent, and said
  // to be unconfirmed, though the window did take it. It is never pressed again on the caller's
  // behalf.
  auto first = ui("orvu_ui_click", {{"name", "Open"}, {"role", "Button"}});
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_TRUE(window.wait_line("clicked:Open", kWait));
  auto second = ui("orvu_ui_click", {{"name", "Open"}, {"role", "Button"}});
  EXPECT_EQ(second["ok"], false) << second.dump();
  EXPECT_EQ(second["error"],
            "the click on 'Open' was sent with the pointer but could not be confirmed: nothing readable changed (its "
            "states, the texts, values and states in its window, the application's windows and their titles); check "
            "the application before pressing again")
      << second.dump();
  EXPECT_TRUE(window.wait_line("clicked:Open", kWait));
  settle();
  const auto& seen = window.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "clicked:Open"), 2);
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

// ---- GTK 3: a press with the application's menu open ----------------------------------------------

class GtkMenuOpenTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    start("gtk_menu_open.py", {{"GTK_MODULES", "gail:atk-bridge"}}, "Add");
  }
  void open_menu() {
    auto keys = call("orvu_ui_send_keys", {{"a", {{"keys", "{F10}"}, {"token", "approve:itest"}}}});
    ASSERT_EQ(keys["ok"], true) << keys.dump();
    ASSERT_TRUE(window.wait_line("menu:shown", kWait));
  }
  void open_popover() {
    window.send("show-popover");
    ASSERT_TRUE(window.wait_line("popover:shown", kWait));
    ASSERT_EQ(reported_state("popover"), "open");
  }
  // Presses "Add" for the `round`th time with `popup` ("menu" or "popover") open: the answer agrees
  // with the window, done exactly when the button's handler ran, and the popup is closed after.
  void press_add_past(const std::string& popup, int round) {
    auto r = ui("orvu_ui_click", {{"name", "Add"}, {"role", "Button"}});
    settle();
    const auto& seen = window.seen();
    const bool acted = std::count(seen.begin(), seen.end(), "clicked:Add") == round;
    EXPECT_EQ(r["ok"] == true, acted) << r.dump();
    EXPECT_TRUE(acted) << r.dump();
    EXPECT_EQ(reported_state("count"), std::to_string(round)) << r.dump();
    EXPECT_EQ(reported_state(popup), "closed");
  }
};

TEST_F(GtkMenuOpenTest, APressOutsideAnOpenMenuIsAnsweredByWhetherTheButtonActed) {
  // The open menu would take a click anywhere only to close; its closing is no press. Each time the
  // answer agrees with the window: done exactly when the button's handler ran.
  for (int round = 1; round <= 2; ++round) {
    open_menu();
    ASSERT_EQ(reported_state("menu"), "open");
    press_add_past("menu", round);
  }
}

TEST_F(GtkMenuOpenTest, APressOutsideAnOpenPopoverIsAnsweredByWhetherTheButtonActed) {
  // The popover is drawn inside the window, no menu to the X server, and takes a click elsewhere
  // only to close, as the menu does.
  for (int round = 1; round <= 2; ++round) {
    open_popover();
    press_add_past("popover", round);
  }
  // A button in the open popover is pressed where it is: its popover is not in its way.
  open_popover();
  auto r = ui("orvu_ui_click", {{"name", "Inside"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window.wait_line("clicked:Inside", kWait));
  EXPECT_EQ(reported_state("popover"), "open");
}

// ---- GTK 3: two windows of one process with the same title ---------------------------------------

class GtkTwinWindowsTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    start("gtk_twin_windows.py", {{"GTK_MODULES", "gail:atk-bridge"}}, "Press Me");
  }
};

TEST_F(GtkTwinWindowsTest, AButtonUnderASameTitledWindowIsNeverClickedThroughIt) {
  // The second window lies over the first's button: raised and focused, kept above while the first
  // holds the focus, or in the very same place. The click would land in the second window.
  const std::string covered =
      "'Press Me' is out of view: another window lies over its place · refusing to drive: bring its window to the "
      "front first";
  const std::string unsure =
      "'Press Me' is out of view: another window of the application with the same title lies at its place, and the "
      "two cannot be told apart · refusing to drive: nothing was clicked; close or move the other window first";
  for (const std::string shape : {"cover-raised", "cover-above", "cover-same"}) {
    window.send(shape);
    ASSERT_TRUE(window.wait_line("cover:shown", kWait)) << shape;
    auto r = ui("orvu_ui_click", {{"name", "Press Me"}, {"role", "Button"}});
    settle();
    EXPECT_FALSE(reported("clicked:")) << shape << ": " << r.dump();
    EXPECT_EQ(r["ok"], false) << shape << ": " << r.dump();
    EXPECT_TRUE(r["error"] == covered || r["error"] == unsure) << shape << ": " << r.dump();
  }
  // Uncovered, the button is pressed, and the answer says so.
  window.send("uncover");
  ASSERT_TRUE(window.wait_line("cover:gone", kWait));
  auto r = ui("orvu_ui_click", {{"name", "Press Me"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window.wait_line("clicked:Press Me", kWait));
  settle();
  EXPECT_FALSE(reported("clicked:Other"));
}

// ---- GTK 3: a label that changes by itself beside a button that changes nothing ------------------

class GtkTickingTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    start("gtk_ticking.py", {{"GTK_MODULES", "gail:atk-bridge"}}, "Copy");
  }
};

TEST_F(GtkTickingTest, WhatChangesByItselfIsNoEffectOfAPress) {
  for (int i = 1; i <= 3; ++i) {
    auto r = ui("orvu_ui_click", {{"name", "Copy"}, {"role", "Button"}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"],
              "the click on 'Copy' was sent with the pointer but could not be confirmed: nothing readable changed (its "
              "states, the texts, values and states in its window, the application's windows and their titles); "
              "check the application before pressing again")
        << r.dump();
    settle();
    const auto& seen = window.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "clicked:Copy"), i) << "the press was sent once each time";
  }
}

// ---- GTK 3: presses whose effect shows elsewhere than on the button, a combo box named apart --------

class GtkKeypadTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    start("gtk_keypad.py", {{"GTK_MODULES", "gail:atk-bridge"}}, "Next Page");
  }
};

TEST_F(GtkKeypadTest, ADigitThatChangesTheDisplayIsDoneEachTime) {
  // The digit buttons change the display and nothing of their own (after the first press the
  // button keeps the focus): each press is done, and made once.
  const std::vector<std::pair<std::string, std::string>> presses = {
      {"7", "7"}, {"7", "77"}, {"8", "778"}, {"8", "7788"}};
  for (const auto& [key, display] : presses) {
    auto r = ui("orvu_ui_click", {{"name", key}, {"role", "Button"}});
    const std::string shown = reported_state("display");
    EXPECT_EQ(r["ok"], true) << key << ": " << r.dump();
    EXPECT_EQ(r["error"], nullptr) << r.dump();
    EXPECT_EQ(shown, display) << key << ": " << r.dump();
  }
}

TEST_F(GtkKeypadTest, AFocusedButtonPressedTwiceIsDoneTwiceAndPressedTwice) {
  // "Next Page" has the focus from the start; its press changes only the window's title.
  for (const std::string title : {"Page 2", "Page 3"}) {
    auto r = ui("orvu_ui_click", {{"name", "Next Page"}, {"role", "Button"}});
    const std::string shown = reported_state("title");
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(shown, title) << r.dump();
  }
}

TEST_F(GtkKeypadTest, AComboBoxNamedApartFromItsValueReadsBackItsValue) {
  for (const std::string choice : {"Banana", "Cherry", "Apple"}) {
    auto r = ui("orvu_ui_select", {{"name", choice}});
    const std::string held = reported_state("fruit");
    EXPECT_EQ(r["ok"], true) << choice << ": " << r.dump();
    EXPECT_EQ(held, choice) << r.dump();
  }
}

// ---- GTK 4: a list row selected by the label it holds -------------------------------------------

class Gtk4ListTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    start("gtk4_list.py", {{"GDK_BACKEND", "x11"}}, "Drafts");
  }
};

TEST_F(Gtk4ListTest, ARowSelectedByItsLabelIsReadBackFromTheRowAndItsList) {
  for (const std::string folder : {"Drafts", "Sent", "Inbox"}) {
    auto r = ui("orvu_ui_select", {{"name", folder}});
    const std::string selected = reported_state("selected");
    EXPECT_EQ(r["ok"], true) << folder << ": " << r.dump();
    EXPECT_EQ(selected, folder) << r.dump();
    EXPECT_EQ(reported_state("page"), "Showing " + folder);
  }
}

// ---- Qt 5: a modal dialog that reports no modal state ------------------------------------------

class QtSaveDialogTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    if (!start_qt("qt_save_dialog.py", "New"))
      GTEST_SKIP() << "the Qt window never joined the accessibility bus in 12 starts";
  }
};

TEST_F(QtSaveDialogTest, TheWindowBehindAModalDialogIsRefusedNamingTheDialog) {
  window.send("show-dialog");
  ASSERT_TRUE(window.wait_line("dialog:shown", kWait));
  auto r = ui("orvu_ui_click", {{"name", "New"}, {"role", "Button"}});
  settle();
  EXPECT_FALSE(reported("new")) << "the document behind the dialog was replaced";
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "'New' is in a window blocked by the dialog 'Save File' · refusing to drive: the application takes no "
            "input there while the dialog is open; answer or close the dialog first")
      << r.dump();
  // The dialog itself takes the click; closed, the window behind it takes it again.
  auto cancel = ui("orvu_ui_click", {{"name", "Cancel"}, {"role", "Button"}});
  EXPECT_EQ(cancel["ok"], true) << cancel.dump();
  ASSERT_TRUE(window.wait_line("dialog:closed", kWait));
  const auto pid = static_cast<uint32_t>(window.pid());
  if (!wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, 5s)) set_foreground_pid(pid);
  core::OJson again;
  std::vector<std::string> answers;
  // The dialog's window leaves the accessibility tree a moment after it closes.
  ASSERT_TRUE(wait_until(
      [&] {
        free_ui_slots();
        again = ui("orvu_ui_click", {{"name", "New"}, {"role", "Button"}});
        answers.push_back(again.dump());
        return again["error"].is_null() ||
               again["error"].get<std::string>().find("blocked by the dialog") == std::string::npos;
      },
      kWait))
      << ::testing::PrintToString(answers);
  EXPECT_EQ(again["ok"], true) << ::testing::PrintToString(answers);
  EXPECT_TRUE(window.wait_line("new", kWait));
}

// ---- Qt 5: a greyed-out menu item, a combo box ---------------------------------------------------

class QtMenuComboTest : public AnswersTest {
 protected:
  void SetUp() override {
    AnswersTest::SetUp();
    if (IsSkipped()) return;
    if (!start_qt("qt_menu_combo.py", "Redo"))
      GTEST_SKIP() << "the Qt window never joined the accessibility bus in 12 starts";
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
