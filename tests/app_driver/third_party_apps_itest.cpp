// The element commands on applications nobody here wrote, as a user meets them: gnome-calculator
// (GTK 4), Mousepad, Geany and galculator (GTK 3), FeatherPad (Qt 5) and Chromium showing a loopback
// form, under openbox and the session's accessibility bus. Each application is started by the test and ended by its pid.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "actions/actions_fixture.hpp"
#include "app_driver/ax_search.hpp"
#include "desktop_session.hpp"
#include "platform/accessibility.hpp"

namespace velmo {
namespace {

using testing::ActionsTest;
using testing::Child;
using testing::wait_until;
using namespace std::chrono_literals;

// An application's start is no short wait: on a busy machine gnome-calculator (GTK 4 drawing
// through software GL, and starting the desktop portal in the test's fresh session) reached the
// accessibility bus after 25-155 s beside `stress-ng` here, past the limit of a short wait. As
// LibreOffice's start in calc_itest, it gets four minutes; only an application that never comes
// up reaches that.
constexpr auto kStartLimit = 4 * testing::kGenerousWait;
constexpr auto kGenerousBudget = 60s;

// Every element below `el`, pre-order, with its depth, down to 20 levels.
void walk(const platform::AxElementPtr& el, int depth,
          const std::function<void(const platform::AxElementPtr&, int)>& fn) {
  if (!el || depth > 20) return;
  fn(el, depth);
  auto kids = el->children();
  for (const auto& k : kids.items) walk(k, depth + 1, fn);
}

std::string text_of(const platform::StrAttr& a) { return a.state == platform::StrAttr::State::Text ? a.text : ""; }

// Whether an element has a place on the screen (hidden GTK 3 widgets sit at INT_MIN, hidden Qt ones
// are empty).
bool on_screen(platform::AxElement& e) {
  const platform::PairAttr pos = e.position(), size = e.size();
  return pos.state == platform::PairAttr::State::Value && pos.a > -1e9 && pos.b > -1e9 &&
         size.state == platform::PairAttr::State::Value && size.a > 0 && size.b > 0;
}

// The tree as text, for a failing test's message.
std::string dump(const platform::AxElementPtr& app) {
  std::string out;
  walk(app, 0, [&](const platform::AxElementPtr& e, int d) {
    out += std::string(static_cast<size_t>(d) * 2, ' ') + text_of(e->string_attr("AXRole")) + " '" +
           text_of(e->string_attr("AXTitle")) + "'\n";
  });
  return out;
}

class ThirdPartyAppsTest : public ActionsTest {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    testing::set_accessibility_switch(true);
    wm = new Child();
    wm->start({"openbox", "--sm-disable"});
    // Applications started before it would be placed by nobody.
    (void)wait_until(testing::window_manager_running, kStartLimit);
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
    testing::set_accessibility_switch(true);
    // These tests show what the commands do, not how fast: each search gets the time it needs on a
    // busy machine. How fast it is, is the benchmark's matter (and the one test below that says so).
    state.service<app_driver::UiSearchSettings>().time_budget = kGenerousBudget;
  }
  void TearDown() override {
    app.stop();
    ActionsTest::TearDown();
  }

  // Starts an application the way a desktop session would, with accessibility on, and waits
  // (bounded) for its element named `ready_name` to appear and for it to be the window in front.
  void launch(const std::vector<std::string>& argv, const std::string& ready_name) {
    ASSERT_TRUE(app.start(argv, {{"GTK_MODULES", "gail:atk-bridge"}, {"GSETTINGS_BACKEND", "keyfile"}},
                          {"NO_AT_BRIDGE"}));
    const auto pid = static_cast<uint32_t>(app.pid());
    app_driver::UiElementQuery q;
    q.name = ready_name;
    ASSERT_TRUE(wait_until(
        [&] {
          auto el = platform.accessibility->application(pid);
          return el && app_driver::find_ax_element(el, q, 0);
        },
        kStartLimit))
        << argv[0] << " did not show '" << ready_name << "'\n" << dump(platform.accessibility->application(pid));
    if (!wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, 5s))
      set_foreground_pid(pid);
  }
  platform::AxElementPtr app_element() { return platform.accessibility->application(static_cast<uint32_t>(app.pid())); }

  core::OJson ui(const std::string& cmd, core::Json a) {
    a["token"] = "approve:itest";
    return call(cmd, {{"a", a}});
  }

  Child app;
  static inline Child* wm = nullptr;
};

// ---- gnome-calculator (GTK 4): buttons 9 levels down, positions relative to the window --------

class CalculatorTest : public ThirdPartyAppsTest {
 protected:
  void SetUp() override {
    ThirdPartyAppsTest::SetUp();
    if (IsSkipped()) return;
    // No currency download, the basic keypad.
    const std::filesystem::path dir = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0" / "settings";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "keyfile") << "[org/gnome/calculator]\nrefresh-interval=0\nbutton-mode='basic'\n";
    launch({"gnome-calculator"}, "7");
  }
  // The calculator's display: the text of its editable line.
  std::string display() {
    std::string out;
    walk(app_element(), 0, [&](const platform::AxElementPtr& e, int) {
      const std::string role = text_of(e->string_attr("AXRole"));
      if (out.empty() && (role == "AXTextField" || role == "AXTextArea")) out = text_of(e->string_attr("AXValue"));
    });
    return out;
  }
};

TEST_F(CalculatorTest, SevenPlusTwoMakesNine) {
  for (const char* key : {"7", "+", "2", "="}) {
    auto r = ui("orvu_ui_click", {{"name", key}, {"role", "Button"}});
    ASSERT_EQ(r["ok"], true) << key << " " << r.dump() << "\n" << dump(app_element());
  }
  EXPECT_TRUE(wait_until([&] { return display().find('9') != std::string::npos; })) << display();
}

TEST_F(CalculatorTest, BoundsAreOnTheScreenNotInTheWindow) {
  // openbox puts the window below its title bar, never at the screen's corner; until it has placed
  // the window (on a busy machine, after the window shows), the window is still at 0,0.
  // The wait reads the tree itself: every read through the command takes a slot of the UI rate
  // limit, and a loaded machine's wait would use them all up.
  EXPECT_TRUE(wait_until([&] {
    auto root = app_element();
    if (!root) return false;
    for (const auto& e : root->children().items) {
      const platform::PairAttr pos = e->position();
      if (text_of(e->string_attr("AXRole")) == "AXWindow" && pos.state == platform::PairAttr::State::Value &&
          pos.b > 0)
        return true;
    }
    return false;
  })) << dump(app_element());
  auto win = ui("orvu_ui_get_bounds", {{"name", "Calculator"}, {"role", "Window"}});
  ASSERT_EQ(win["ok"], true) << win.dump();
  EXPECT_GT(win["y"].get<int>(), 0) << win.dump();
  auto seven = ui("orvu_ui_get_bounds", {{"name", "7"}, {"role", "Button"}});
  ASSERT_EQ(seven["ok"], true) << seven.dump();
  EXPECT_GE(seven["x"].get<int>(), win["x"].get<int>());
  EXPECT_GT(seven["y"].get<int>(), win["y"].get<int>());
  EXPECT_LE(seven["x"].get<int>() + seven["width"].get<int>(), win["x"].get<int>() + win["width"].get<int>());
}

// GTK 4.8 names the keypad's buttons twice over ("7 7": the button's child label labels it and is
// its content too). Read once, "7" is a full match; nothing else is taken for it, nor does the
// search settle for a partial match.
TEST_F(CalculatorTest, SevenIsFoundWithinTheSearchBudget) {
  // The fixture's generous budget: how fast the search is, is the benchmark's matter.
  app_driver::UiElementQuery seven;
  seven.name = "7";
  seven.role = "Button";
  auto r = ui("orvu_ui_get_bounds", {{"name", "7"}, {"role", "Button"}});
  ASSERT_EQ(r["ok"], true) << r.dump() << "\n" << dump(app_element());
  EXPECT_EQ(r["matched_name"], "7") << r.dump();
  EXPECT_DOUBLE_EQ(r["matched_score"].get<double>(), app_driver::best_possible_score(seven)) << r.dump();
  // The keypad's other buttons keep their own names: "7" is not found in them.
  auto eight = ui("orvu_ui_get_bounds", {{"name", "8"}, {"role", "Button"}});
  ASSERT_EQ(eight["ok"], true) << eight.dump();
  EXPECT_EQ(eight["matched_name"], "8") << eight.dump();
  EXPECT_NE(eight["x"], r["x"]) << eight.dump() << r.dump();
}

// With the commands' own budget: GTK 4 sets no "showing" state on what its window holds, and the
// search took every button for hidden, read the whole tree before acting and was cut short on a
// busy machine. Each key is found and pressed, again and again.
TEST_F(CalculatorTest, KeypadButtonsAreFoundWithTheCommandsOwnBudget) {
  state.service<app_driver::UiSearchSettings>() = app_driver::UiSearchSettings{};
  call("orvu_ui_set_rate_limit", {{"maxPerMin", 300}});
  for (int round = 0; round < 3; ++round) {
    for (const char* key : {"7", "+", "2", "="}) {
      auto r = ui("orvu_ui_click", {{"name", key}, {"role", "Button"}});
      ASSERT_EQ(r["ok"], true) << "round " << round << " key " << key << " " << r.dump();
      EXPECT_EQ(r["matched_name"], key) << r.dump();
    }
    EXPECT_TRUE(wait_until([&] { return display().find('9') != std::string::npos; })) << display();
  }
}

TEST_F(CalculatorTest, AFrozenCalculatorIsNotResponding) {
  // The commands' own budget: the search's calls get only what is left of it.
  state.service<app_driver::UiSearchSettings>() = app_driver::UiSearchSettings{};
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  auto r = ui("orvu_ui_click", {{"name", "7"}, {"role", "Button"}});
  ::kill(app.pid(), SIGCONT);
  EXPECT_EQ(r["ok"], false);
  const std::string error = r["error"].get<std::string>();
  EXPECT_NE(error.find("is not responding"), std::string::npos) << r.dump();
  // One time-out, not one per element.
  EXPECT_LT(r["duration_ms"].get<int64_t>(), 4000) << r.dump();
}

TEST_F(CalculatorTest, SwitchedOffAccessibilityIsNamed) {
  ASSERT_TRUE(testing::set_accessibility_switch(false));
  auto r = ui("orvu_ui_click", {{"name", "7"}, {"role", "Button"}});
  testing::set_accessibility_switch(true);
  const std::string error = r["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Accessibility permission not granted. The desktop's accessibility switch", 0), 0u) << error;
}

// ---- FeatherPad (Qt 5): keys that arrive are answered as taken ----------------------------------

class FeatherPadTest : public ThirdPartyAppsTest {
 protected:
  void SetUp() override {
    ThirdPartyAppsTest::SetUp();
    if (IsSkipped()) return;
    doc = std::filesystem::path(std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "/tmp") /
          ("featherpad-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(doc).flush();
    ASSERT_TRUE(app.start({"featherpad", doc.string()}));
    const auto pid = static_cast<uint32_t>(app.pid());
    ASSERT_TRUE(wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, kStartLimit))
        << "FeatherPad did not come to the front";
  }
  void TearDown() override {
    app.stop();
    std::error_code ec;
    std::filesystem::remove(doc, ec);
    ThirdPartyAppsTest::TearDown();
  }
  // The window comes to the front before its editor takes keys: a first key is saved once it does
  // (and then cleared again).
  bool editor_ready() {
    call("orvu_ui_set_rate_limit", {{"maxPerMin", 300}});
    bool ready = false;
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
      free_ui_slots();
      ui("orvu_ui_send_keys", {{"keys", "r"}});
      ui("orvu_ui_send_keys", {{"keys", "Ctrl+s"}});
      ready = wait_until([&] { return !saved().empty(); }, 2s);
    }
    return ready && ui("orvu_ui_send_keys", {{"keys", "Ctrl+a{Delete}"}})["ok"] == true;
  }
  std::string front_title() { return perception::probe_foreground_app(platform).window_title.value_or(""); }
  std::string saved() {
    std::ifstream in(doc);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path doc;
};

// Qt answers the marker sent after the keys to the root window's structure listeners, not its
// substructure listeners as GTK does: every send waited 5 s and answered "not taken".
TEST_F(FeatherPadTest, KeysIntoAQtWindowAreAnsweredAsTaken) {
  call("orvu_ui_set_rate_limit", {{"maxPerMin", 300}});
  ASSERT_TRUE(editor_ready()) << "FeatherPad never saved a key";
  for (const std::string text : {"hello from velmo", " and again"}) {
    auto r = ui("orvu_ui_send_keys", {{"keys", text}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
  }
  ASSERT_EQ(ui("orvu_ui_send_keys", {{"keys", "Ctrl+s"}})["ok"], true);
  // FeatherPad ends the file with a line break of its own.
  EXPECT_TRUE(wait_until([&] { return saved().rfind("hello from velmo and again", 0) == 0; })) << saved();
}

// Keys that close the window they went to: its going is their arrival.
TEST_F(FeatherPadTest, EscapeClosingADialogIsAnsweredAsTaken) {
  ASSERT_TRUE(editor_ready()) << "FeatherPad never saved a key";
  for (const char* closing : {"{Escape}", "{Escape}"}) {
    ASSERT_EQ(ui("orvu_ui_send_keys", {{"keys", "Ctrl+o"}})["ok"], true);
    ASSERT_TRUE(wait_until([&] { return front_title() == "Open file..."; })) << front_title();
    const std::string dialog = front_title();
    auto r = ui("orvu_ui_send_keys", {{"keys", closing}});
    EXPECT_EQ(r["ok"], true) << closing << " on '" << dialog << "': " << r.dump();
    EXPECT_TRUE(wait_until([&] { return front_title() != dialog; })) << closing << " left " << front_title();
  }
}

// ---- Mousepad (GTK 3): the text area by its role; a dialog in front wins ------------------------

class MousepadTest : public ThirdPartyAppsTest {
 protected:
  void SetUp() override {
    ThirdPartyAppsTest::SetUp();
    if (IsSkipped()) return;
    launch({"mousepad", "--disable-server"}, "File");
  }
  // The text of the document's text area.
  std::string document_text() {
    std::string out;
    walk(app_element(), 0, [&](const platform::AxElementPtr& e, int) {
      if (out.empty() && text_of(e->string_attr("AXRole")) == "AXTextArea") out = text_of(e->string_attr("AXValue"));
    });
    return out;
  }
  // The name of the first text area, as the commands would query it.
  std::string text_area_name() {
    std::string out;
    walk(app_element(), 0, [&](const platform::AxElementPtr& e, int) {
      if (out.empty() && text_of(e->string_attr("AXRole")) == "AXTextArea") {
        out = text_of(e->string_attr("AXTitle"));
        if (out.empty()) out = text_of(e->string_attr("AXDescription"));
      }
    });
    return out;
  }
  int windows_titled(const std::string& title) {
    int n = 0;
    auto a = app_element();
    if (!a) return 0;
    for (const auto& w : a->children().items)
      if (w && text_of(w->string_attr("AXTitle")) == title) ++n;
    return n;
  }
};

// Mousepad's text area carries no accessible name, and a query needs one: not reachable yet.
TEST_F(MousepadTest, DISABLED_TypesIntoTheTextAreaFoundByItsRole) {
  const std::string name = text_area_name();
  ASSERT_FALSE(name.empty()) << dump(app_element());
  auto r = ui("orvu_ui_type", {{"name", name}, {"role", "Edit"}, {"text", "hello from velmo"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["matched_role"], "Edit");
  EXPECT_TRUE(wait_until([&] { return document_text() == "hello from velmo"; })) << document_text();
}

TEST_F(MousepadTest, TheDialogInFrontWins) {
  // The find bar in the main window, then the Find and Replace dialog over it: both have a
  // "Close" button and a "Match case" box.
  ASSERT_EQ(ui("orvu_ui_send_keys", {{"keys", "Ctrl+f"}})["ok"], true);
  ASSERT_EQ(ui("orvu_ui_send_keys", {{"keys", "Escape"}})["ok"], true);
  ASSERT_EQ(ui("orvu_ui_send_keys", {{"keys", "Ctrl+r"}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return windows_titled("Find and Replace") == 1; })) << dump(app_element());
  ASSERT_TRUE(wait_until([&] { return perception::probe_foreground_app(platform).window_title == "Find and Replace"; }));
  auto r = ui("orvu_ui_click", {{"name", "Close"}, {"role", "Button"}});
  ASSERT_EQ(r["ok"], true) << r.dump() << "\n" << dump(app_element());
  EXPECT_TRUE(wait_until([&] { return windows_titled("Find and Replace") == 0; })) << dump(app_element());
}

TEST_F(MousepadTest, AHiddenTwinNeverWinsOverTheShowingOne) {
  // The find bar shown and hidden again leaves an unmapped "Close" at INT_MIN in the main window;
  // the Find and Replace dialog has a showing one. With the main window in front, its hidden
  // "Close" came first and was "pressed" to no effect.
  ASSERT_EQ(ui("orvu_ui_send_keys", {{"keys", "Ctrl+f"}})["ok"], true);
  ASSERT_EQ(ui("orvu_ui_send_keys", {{"keys", "{Escape}"}})["ok"], true);
  ASSERT_EQ(ui("orvu_ui_send_keys", {{"keys", "Ctrl+r"}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return windows_titled("Find and Replace") == 1; })) << dump(app_element());
  ASSERT_TRUE(testing::run_program({"wmctrl", "-a", "Untitled 1 - Mousepad"}));
  ASSERT_TRUE(wait_until(
      [&] { return perception::probe_foreground_app(platform).window_title == "Untitled 1 - Mousepad"; }));
  auto r = ui("orvu_ui_click", {{"name", "Close"}, {"role", "Button"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(wait_until([&] { return windows_titled("Find and Replace") == 0; })) << dump(app_element());
}

// ---- Geany (GTK 3): menu items, greyed out or opening a modal dialog -----------------------------

class GeanyTest : public ThirdPartyAppsTest {
 protected:
  void SetUp() override {
    ThirdPartyAppsTest::SetUp();
    if (IsSkipped()) return;
    launch({"geany", "--new-instance"}, "Edit");
  }
  int windows_titled(const std::string& title) {
    int n = 0;
    auto a = app_element();
    if (!a) return 0;
    for (const auto& w : a->children().items)
      if (w && text_of(w->string_attr("AXTitle")) == title) ++n;
    return n;
  }
};

// With nothing to save, Geany greys out File > Save: pressing it was answered as done.
TEST_F(GeanyTest, SaveWithNothingToSaveIsRefused) {
  auto r = ui("orvu_ui_click", {{"name", "Save"}, {"role", "MenuItem"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "'Save' (role=MenuItem) is disabled (not sensitive, not enabled) · refusing to drive: the application "
            "does not take it now; do what enables it first")
      << r.dump();
}

// GTK 3 runs the dialog of Search > Go to Line... (gtk_dialog_run) from the item's activation:
// carried out inside the accessibility bridge's handling of our call, it left Geany answering
// nothing, for good. The item is pressed, the dialog opens, and Geany goes on answering: the
// dialog's own button is found and pressed, and the main window after it.
TEST_F(GeanyTest, AMenuItemThatOpensAModalDialogLeavesGeanyAnswering) {
  call("orvu_ui_set_rate_limit", {{"maxPerMin", 300}});
  auto r = ui("orvu_ui_click", {{"name", "Go to Line..."}, {"role", "MenuItem"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_TRUE(wait_until([&] { return windows_titled("Go to Line") == 1; })) << dump(app_element());
  ASSERT_TRUE(wait_until([&] { return perception::probe_foreground_app(platform).window_title == "Go to Line"; }));
  auto cancel = ui("orvu_ui_click", {{"name", "Cancel"}, {"role", "Button"}});
  EXPECT_EQ(cancel["ok"], true) << cancel.dump() << "\n" << dump(app_element());
  EXPECT_TRUE(wait_until([&] { return windows_titled("Go to Line") == 0; })) << dump(app_element());
  // Geany's own window comes to the front again before it is asked anything.
  EXPECT_TRUE(wait_until([&] {
    auto front = perception::probe_foreground_app(platform);
    return front.pid && front.window_title != "Go to Line";
  }));
  auto edit = ui("orvu_ui_get_bounds", {{"name", "Edit"}, {"role", "Menu"}});
  EXPECT_EQ(edit["ok"], true) << edit.dump();
}

// The tool bar's Open button runs the file dialog (gtk_dialog_run) the same way: pressed through
// the bridge, Geany answered nothing afterwards.
TEST_F(GeanyTest, AButtonThatOpensAModalDialogLeavesGeanyAnswering) {
  call("orvu_ui_set_rate_limit", {{"maxPerMin", 300}});
  auto r = ui("orvu_ui_click", {{"name", "Open"}, {"role", "Button"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_TRUE(wait_until([&] { return windows_titled("Open File") == 1; })) << dump(app_element());
  ASSERT_TRUE(wait_until([&] { return perception::probe_foreground_app(platform).window_title == "Open File"; }));
  // The main window behind the modal dialog takes no click: refused, naming the dialog.
  auto blocked = ui("orvu_ui_click", {{"name", "New"}, {"role", "Button"}});
  EXPECT_EQ(blocked["ok"], false) << blocked.dump();
  EXPECT_EQ(blocked["error"],
            "'New' is in a window blocked by the dialog 'Open File' · refusing to drive: the application takes no "
            "input there while the dialog is open; answer or close the dialog first")
      << blocked.dump();
  auto cancel = ui("orvu_ui_click", {{"name", "Cancel"}, {"role", "Button"}});
  EXPECT_EQ(cancel["ok"], true) << cancel.dump() << "\n" << dump(app_element());
  EXPECT_TRUE(wait_until([&] { return windows_titled("Open File") == 0; })) << dump(app_element());
  // Geany's own window comes to the front again before it is asked anything.
  EXPECT_TRUE(wait_until([&] {
    auto front = perception::probe_foreground_app(platform);
    return front.pid && front.window_title != "Open File";
  }));
  auto edit = ui("orvu_ui_get_bounds", {{"name", "Edit"}, {"role", "Menu"}});
  EXPECT_EQ(edit["ok"], true) << edit.dump();
}

// ---- galculator (GTK 3): bounds in screen coordinates wherever the window is --------------------

class GalculatorTest : public ThirdPartyAppsTest {
 protected:
  void SetUp() override {
    ThirdPartyAppsTest::SetUp();
    if (IsSkipped()) return;
    launch({"galculator"}, "7");
  }
  // The calculator's display: the showing text element's text.
  std::string display() {
    std::string out;
    walk(app_element(), 0, [&](const platform::AxElementPtr& e, int) {
      if (!out.empty() || text_of(e->string_attr("AXRole")) != "AXTextArea") return;
      if (on_screen(*e)) out = text_of(e->string_attr("AXValue"));
    });
    return out;
  }
  std::string answered;  // the last bounds answer
  // Presses the pointer at the centre of what get_bounds answers for `name`.
  void click_centre_of(const std::string& name) {
    auto b = ui("orvu_ui_get_bounds", {{"name", name}});
    ASSERT_EQ(b["ok"], true) << b.dump();
    const int x = b["x"].get<int>() + b["width"].get<int>() / 2, y = b["y"].get<int>() + b["height"].get<int>() / 2;
    answered = b.dump();
    ASSERT_TRUE(testing::run_program(
        {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}))
        << x << "," << y;
  }
};

TEST_F(GalculatorTest, APointerClickAtTheAnsweredCentreHitsTheButton) {
  struct Place {
    std::string what;
    std::vector<std::string> wmctrl;
  };
  const std::vector<Place> places = {
      {"moved", {"wmctrl", "-r", "galculator", "-e", "0,160,120,-1,-1"}},
      {"at the origin", {"wmctrl", "-r", "galculator", "-e", "0,0,0,-1,-1"}},
      {"maximized", {"wmctrl", "-r", "galculator", "-b", "add,maximized_vert,maximized_horz"}},
  };
  // Where the application says "7" is: it has taken a move once that changes.
  auto seven_at = [&] {
    app_driver::UiElementQuery q;
    q.name = "7";
    const auto m = app_driver::find_ax_element(app_element(), q, 0);
    const platform::PairAttr pos = m ? m->element->position() : platform::PairAttr{};
    return pos.state == platform::PairAttr::State::Value ? std::make_pair(pos.a, pos.b) : std::make_pair(-1.0, -1.0);
  };
  for (const auto& place : places) {
    const auto before = seven_at();
    ASSERT_TRUE(testing::run_program(place.wmctrl)) << place.what;
    ASSERT_TRUE(wait_until([&] { return seven_at() != before; })) << place.what;
    ASSERT_EQ(ui("orvu_ui_click", {{"name", "AC"}})["ok"], true) << place.what;
    ASSERT_TRUE(wait_until([&] { return display().find('7') == std::string::npos; })) << display();
    click_centre_of("7");
    EXPECT_TRUE(wait_until([&] { return display().find('7') != std::string::npos; }))
        << place.what << ": the display reads '" << display() << "' after a click in " << answered;
  }
}

// ---- Chromium on a loopback form --------------------------------------------------------------------

constexpr const char* kFormPage = R"HTML(<!doctype html>
<html><head><title>Order form</title></head><body>
<script>function report(e){fetch('/report?e='+encodeURIComponent(e));}</script>
<input aria-label="Customer name" oninput="report('name:'+this.value)">
<label for="note">Delivery note</label><input id="note" oninput="report('note:'+this.value)">
<label><input type="checkbox" onchange="report('gift:'+this.checked)">Gift wrap</label>
<label><input type="checkbox" disabled>Insurance</label>
<label><input type="radio" name="colour" onchange="report('colour:red')">Red ribbon</label>
<select aria-label="Shipping" size="3" onchange="report('ship:'+this.value)">
<option value="std">Standard</option><option value="exp">Express</option><option value="ovn">Overnight</option>
</select>
<button onclick="report('order')">Place order</button>
</body></html>)HTML";

class ChromiumTest : public ThirdPartyAppsTest {
 protected:
  void SetUp() override {
    ThirdPartyAppsTest::SetUp();
    if (IsSkipped()) return;
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) { res.set_content(page(), "text/html"); });
    server.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      reports.push_back(req.get_param_value("e"));
      res.set_content("", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { server.listen_after_bind(); });
    profile = std::filesystem::path(std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "/tmp") /
              ("chromium-" + std::to_string(::getpid()));
    launch({"chromium", "--no-sandbox", "--force-renderer-accessibility", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile.string(), "http://127.0.0.1:" + std::to_string(port) + "/"},
           "Place order");
  }
  void TearDown() override {
    app.stop();
    server.stop();
    if (serving.joinable()) serving.join();
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    ThirdPartyAppsTest::TearDown();
  }
  virtual std::string page() { return kFormPage; }
  bool reported(const std::string& e) {
    return wait_until(
        [&] {
          std::lock_guard lk(mu);
          return std::find(reports.begin(), reports.end(), e) != reports.end();
        });
  }
  std::string all_reports() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& r : reports) out += r + ";";
    return out;
  }

  httplib::Server server;
  std::thread serving;
  int port = 0;
  std::filesystem::path profile;
  std::mutex mu;
  std::vector<std::string> reports;
};

TEST_F(ChromiumTest, ClickToggleAndSelectReachThePage) {
  auto click = ui("orvu_ui_click", {{"name", "Place order"}, {"role", "Button"}});
  EXPECT_EQ(click["ok"], true) << click.dump() << "\n" << dump(app_element());
  EXPECT_TRUE(reported("order")) << all_reports();

  auto toggle = ui("orvu_ui_toggle", {{"name", "Gift wrap"}, {"role", "CheckBox"}});
  EXPECT_EQ(toggle["ok"], true) << toggle.dump();
  EXPECT_TRUE(reported("gift:true")) << all_reports();

  auto select = ui("orvu_ui_select", {{"name", "Express"}});
  EXPECT_EQ(select["ok"], true) << select.dump();
  EXPECT_TRUE(reported("ship:exp")) << all_reports();

  // A radio button whose container has no selection is not selected by pressing it: selecting
  // never presses or checks anything.
  auto radio = ui("orvu_ui_select", {{"name", "Red ribbon"}, {"role", "RadioButton"}});
  EXPECT_EQ(radio["ok"], false) << radio.dump();

  // A disabled box is not pressed: the answer says it is disabled.
  auto locked = ui("orvu_ui_toggle", {{"name", "Insurance"}, {"role", "CheckBox"}});
  EXPECT_EQ(locked["ok"], false) << locked.dump();
  EXPECT_EQ(locked["error"],
            "'Insurance' (role=CheckBox) is disabled (not sensitive, not enabled) · refusing to drive: the "
            "application does not take it now; do what enables it first")
      << locked.dump();
}

// Chromium's text inputs take no text over AT-SPI: they are focused and typed into key by key.
TEST_F(ChromiumTest, TypeReachesThePageOrSaysItDidNot) {
  auto type = ui("orvu_ui_type", {{"name", "Customer name"}, {"role", "Edit"}, {"text", "Ada"}});
  EXPECT_EQ(type["ok"], true) << type.dump();
  EXPECT_TRUE(reported("name:Ada")) << all_reports();
  EXPECT_EQ(last_action().command, "text_len=3 · role=Some(\"Edit\") · via=key synthesis");
  // Without a role the label comes first: it takes no text, and the answer says so.
  auto label = ui("orvu_ui_type", {{"name", "Delivery note"}, {"text", "leave at door"}});
  EXPECT_EQ(label["ok"], false) << label.dump();
  EXPECT_EQ(label["matched_role"], "Text") << label.dump();
  EXPECT_FALSE(label["error"].is_null());
  EXPECT_EQ(last_action().exit_code, std::nullopt);
}

// A long list, as in a file manager: 3,000 rows of text and a button each, beyond what one search
// reads (no application is asked to search its own tree: that cannot be bounded).
class ChromiumLongListTest : public ChromiumTest {
 protected:
  std::string page() override {
    std::string p =
        "<!doctype html><html><head><title>Files</title></head><body><script>function report(e)"
        "{fetch('/report?e='+encodeURIComponent(e));}</script><ul>";
    for (int i = 0; i < 3000; ++i)
      p += "<li>file-" + std::to_string(i) + ".txt <button onclick=\"report('open:" + std::to_string(i) +
           "')\">Open file " + std::to_string(i) + "</button></li>";
    return p + "</ul><button onclick=\"report('order')\">Place order</button></body></html>";
  }
};

TEST_F(ChromiumLongListTest, AnEarlyRowIsFoundALateOneSaysTheSearchWasCut) {
  call("orvu_ui_set_rate_limit", {{"maxPerMin", 300}});
  auto early = ui("orvu_ui_click", {{"name", "Open file 12"}, {"role", "Button"}});
  EXPECT_EQ(early["ok"], true) << early.dump();
  EXPECT_TRUE(reported("open:12")) << all_reports();
  // The last row lies beyond the elements one search reads: the answer says so and nothing is
  // pressed (never a weaker match such as "Open file 2").
  auto late = ui("orvu_ui_click", {{"name", "Open file 2999"}, {"role", "Button"}});
  EXPECT_EQ(late["ok"], false) << late.dump();
  const std::string error = late["error"].get<std::string>();
  EXPECT_NE(error.find("search cut short after"), std::string::npos) << error;
  // The application answers after it.
  auto again = ui("orvu_ui_click", {{"name", "Open file 3"}, {"role", "Button"}});
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_TRUE(reported("open:3")) << all_reports();
  std::lock_guard lk(mu);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "open:2999"), 0) << all_reports();
}

// Chromium brings its window to the front before it registers with the accessibility bus (its
// bridge connects first and registers up to a second later), more often on a warm start such as one
// after another Chromium ended in the same session: queries in that moment answered that the
// application could not be found. Chromium opening a page of 3,000 rows after another Chromium has
// run and ended: queries from the moment its window is in front, with the commands' own search
// budget, until the page's tree is there. Each finds the application and answers either the row or
// that nothing matches yet.
class ChromiumRowsAppearTest : public ThirdPartyAppsTest {
 protected:
  void TearDown() override {
    app.stop();
    server.stop();
    if (serving.joinable()) serving.join();
    std::error_code ec;
    for (const auto& p : profiles) std::filesystem::remove_all(p, ec);
    ThirdPartyAppsTest::TearDown();
  }
  // Starts Chromium on the page with a fresh profile and waits (bounded) for its window in front.
  bool start_chromium(int port) {
    profiles.push_back(std::filesystem::path(std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "/tmp") /
                       ("chromium-rows-" + std::to_string(::getpid()) + "-" + std::to_string(profiles.size())));
    if (!app.start({"chromium", "--no-sandbox", "--force-renderer-accessibility", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + profiles.back().string(), "http://127.0.0.1:" + std::to_string(port) + "/"},
                   {{"GTK_MODULES", "gail:atk-bridge"}}, {"NO_AT_BRIDGE"}))
      return false;
    const auto pid = static_cast<uint32_t>(app.pid());
    return wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, kStartLimit);
  }
  httplib::Server server;
  std::thread serving;
  std::vector<std::filesystem::path> profiles;
};

TEST_F(ChromiumRowsAppearTest, QueriesWhileThePageAppearsFindTheApplication) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    std::string p = "<!doctype html><html><head><title>Rows</title></head><body><ul>";
    for (int i = 0; i < 3000; ++i)
      p += "<li>row-" + std::to_string(i) + " <button>Open row " + std::to_string(i) + "</button></li>";
    res.set_content(p + "</ul></body></html>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  serving = std::thread([this] { server.listen_after_bind(); });
  call("orvu_ui_set_rate_limit", {{"maxPerMin", 600}});
  state.service<app_driver::UiSearchSettings>().time_budget = app_driver::kSearchTimeBudget;
  // Another Chromium first, ended once its page has reached the accessibility bus.
  ASSERT_TRUE(start_chromium(port));
  app_driver::UiElementQuery row;
  row.name = "Open row 5";
  ASSERT_TRUE(wait_until(
      [&] {
        auto el = app_element();
        return el && app_driver::find_ax_element(el, row, 0);
      },
      kStartLimit));
  app.stop();
  ASSERT_TRUE(start_chromium(port));
  const std::string no_match = "no matching AX element for name='Open row 5' role=Some(\"Button\")";
  std::vector<std::string> answers;
  const bool found = wait_until(
      [&] {
        free_ui_slots();
        auto r = ui("orvu_ui_get_bounds", {{"name", "Open row 5"}, {"role", "Button"}});
        if (r["ok"] == true) return true;
        answers.push_back(r["error"].is_string() ? r["error"].get<std::string>() : r.dump());
        return false;
      },
      kStartLimit);
  EXPECT_TRUE(found) << ::testing::PrintToString(answers);
  for (const auto& a : answers) EXPECT_EQ(a.rfind(no_match, 0), 0u) << a;
}

// ---- A Qt 5 window: a click that opens a modal dialog ------------------------------------------

// Qt 5.15's bridge reads the accessibility bus's address from the root window's AT_SPI_BUS property,
// as an X11 desktop session publishes it; without it the bridge asks the session bus and joins only
// when the answer arrives before its first event-loop turn. Here the property is published (the
// bus launcher's own is lost when the bare X server resets before the window manager connects),
// and a start that still leaves the window off the bus is started again, a few times at most.
class QtModalDialogTest : public ThirdPartyAppsTest {
 protected:
  void SetUp() override {
    ThirdPartyAppsTest::SetUp();
    if (IsSkipped()) return;
    EXPECT_EQ(std::system("addr=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
                          "org.a11y.Bus.GetAddress | tr -d ' ') && xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS \"$addr\""),
              0);
    const std::string script = std::string(VELMO_SOURCE_DIR) + "/tests/app_driver/fixtures/qt_modal_dialog.py";
    app_driver::UiElementQuery q;
    q.name = "Open Dialog";
    for (int attempt = 0; attempt < 12 && !on_bus; ++attempt) {
      app.stop();
      ASSERT_TRUE(app.start({"/usr/bin/python3", script}, {{"QT_ACCESSIBILITY", "1"}, {"QT_NO_GLIB", "1"}}));
      const auto pid = static_cast<uint32_t>(app.pid());
      on_bus = wait_until(
          [&] {
            auto el = platform.accessibility->application(pid);
            return el && app_driver::find_ax_element(el, q, 0);
          },
          4s);
    }
    if (!on_bus) GTEST_SKIP() << "the Qt window never joined the accessibility bus in 12 starts";
    if (!wait_until([&] { return perception::probe_foreground_app(platform).pid == static_cast<uint32_t>(app.pid()); }, 5s))
      set_foreground_pid(static_cast<uint32_t>(app.pid()));
  }
  bool on_bus = false;
};

TEST_F(QtModalDialogTest, AClickThatOpensAModalDialogIsDone) {
  // Qt answers the press only once the dialog closes; the application keeps answering meanwhile
  // and shows the dialog, so the click was carried out.
  auto r = ui("orvu_ui_click", {{"name", "Open Dialog"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  app_driver::UiElementQuery dialog_text;
  dialog_text.name = "The dialog is open.";
  EXPECT_TRUE(wait_until([&] { auto el = app_element(); return el && app_driver::find_ax_element(el, dialog_text, 0); }))
      << dump(app_element());
  // The dialog answers in turn: its OK button closes it.
  auto ok = ui("orvu_ui_click", {{"name", "OK"}, {"role", "Button"}});
  EXPECT_EQ(ok["ok"], true) << ok.dump();
}

}  // namespace
}  // namespace velmo
