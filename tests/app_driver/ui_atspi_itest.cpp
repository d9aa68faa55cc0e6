// UI actions against a real GTK 3 window through AT-SPI and XTest, checked from the window's side.
//
// The window runs in a child: this same program started again with VELMO_ACTIONS_TEST_WINDOW set,
// which turns it into the window before the tests start. It reports every change on standard
// output and answers "bounds" on standard input with the button's screen rectangle.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "actions/actions_fixture.hpp"
#include "app_driver/ax_search.hpp"
#include "desktop_session.hpp"
#include "platform/accessibility.hpp"

namespace {

// ---- the window (child side) ------------------------------------------------------------------------

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

GtkWidget* g_button = nullptr;

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string cmd(line ? line : "");
  g_free(line);
  if (cmd.rfind("bounds", 0) == 0) {
    GtkAllocation a;
    gtk_widget_get_allocation(g_button, &a);
    gint ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(g_button), &ox, &oy);
    say("bounds " + std::to_string(ox + a.x) + " " + std::to_string(oy + a.y) + " " + std::to_string(a.width) + " " +
        std::to_string(a.height));
  }
  return TRUE;
}

void name_it(GtkWidget* w, const char* name) { atk_object_set_name(gtk_widget_get_accessible(w), name); }

int run_test_window() {
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Velmo Actions Test Window");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(win), box);

  g_button = gtk_button_new_with_label("Press Me");
  g_signal_connect(g_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { say("clicked"); }), nullptr);
  gtk_box_pack_start(GTK_BOX(box), g_button, FALSE, FALSE, 0);

  GtkWidget* message = gtk_entry_new();
  name_it(message, "Message");
  gtk_entry_set_text(GTK_ENTRY(message), "old text");
  g_signal_connect(message, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     say(std::string("entry:") + gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);

  GtkWidget* secret = gtk_entry_new();
  name_it(secret, "Secret");
  gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
  gtk_entry_set_text(GTK_ENTRY(secret), "hunter2");
  g_signal_connect(secret, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     say(std::string("secret:") + gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);

  GtkWidget* keys = gtk_entry_new();
  name_it(keys, "Keys");
  g_signal_connect(keys, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     say(std::string("keys:") + gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), keys, FALSE, FALSE, 0);

  GtkWidget* check = gtk_check_button_new_with_label("Enable Feature");
  g_signal_connect(check, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer) {
                     say(std::string("toggled:") + (gtk_toggle_button_get_active(t) ? "1" : "0"));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), check, FALSE, FALSE, 0);

  GtkWidget* list = gtk_list_box_new();
  const char* rows[] = {"Alpha", "Beta", "Gamma"};
  for (int i = 0; i < 3; ++i) {
    gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(rows[i]), -1);
    name_it(GTK_WIDGET(gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), i)), rows[i]);
  }
  g_signal_connect(list, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* r, gpointer) {
                     say("selected:" + std::to_string(r ? gtk_list_box_row_get_index(r) : -1));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), list, FALSE, FALSE, 0);

  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(keys);
  gtk_window_present(GTK_WINDOW(win));

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  // Report readiness once the window is on screen.
  g_timeout_add(300, +[](gpointer) -> gboolean {
    say("ready " + std::to_string(::getpid()));
    return FALSE;
  }, nullptr);
  gtk_main();
  return 0;
}

// Becomes the window before any test runs when started as one.
const bool g_is_window = [] {
  if (std::getenv("VELMO_ACTIONS_TEST_WINDOW")) ::_exit(run_test_window());
  return false;
}();

}  // namespace

namespace velmo {
namespace {

using testing::ActionsTest;

// ---- the test side ------------------------------------------------------------------------------------

class TestWindow {
 public:
  bool start() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("VELMO_ACTIONS_TEST_WINDOW", "1", 1);
      ::execl("/proc/self/exe", "ui-test-window", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto ready = wait_line("ready ", velmo::testing::kGenerousWait);
    return ready.has_value();
  }
  ~TestWindow() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  // The next line that starts with `prefix` (earlier lines are dropped).
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

constexpr auto kWait = velmo::testing::kGenerousWait;

class UiAtspiTest : public ActionsTest {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    // The session's accessibility switch on, as on a desktop with assistive technologies enabled.
    velmo::testing::set_accessibility_switch(true);
    // A window manager makes the window the active one, as the foreground probe sees it.
    wm_pid = ::fork();
    if (wm_pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("openbox", "openbox", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    usleep(300000);
    window = new TestWindow();
    if (!window->start()) {
      delete window;
      window = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete window;
    window = nullptr;
    if (wm_pid > 0) {
      ::kill(wm_pid, SIGTERM);
      int st = 0;
      ::waitpid(wm_pid, &st, 0);
    }
  }
  void SetUp() override {
    ActionsTest::SetUp();
    // The real desktop (AT-SPI, X11, XTest); only the rate limit's clock stays manual.
    platform = platform::real_platform();
    platform.monotonic = fakes->monotonic;
    if (!window) GTEST_SKIP() << "no display or the test window did not start";
    const auto pid = static_cast<uint32_t>(window->pid());
    // Use the real probe when the window manager reports our window as the active one.
    bool probe_sees_window = false;
    for (int i = 0; i < 50 && !probe_sees_window; ++i) {
      probe_sees_window = perception::probe_foreground_app(platform).pid == pid;
      if (!probe_sees_window) usleep(100000);
    }
    if (!probe_sees_window) set_foreground_pid(pid);
    real_probe = probe_sees_window;
    // The window registers with the accessibility bus shortly after it shows.
    velmo::testing::wait_until([&] { return static_cast<bool>(platform.accessibility->application(pid)); });
  }
  core::OJson ui(const std::string& cmd, core::Json a) {
    a["token"] = "approve:itest";
    return call(cmd, {{"a", a}});
  }
  // Keys go to the focused control, so the Keys entry is focused first (a button clicked with the
  // pointer in an earlier test takes the focus, as a person's click does).
  void focus_keys_entry() {
    app_driver::UiElementQuery q;
    q.name = "Keys";
    q.role = "Edit";
    auto app = platform.accessibility->application(static_cast<uint32_t>(window->pid()));
    ASSERT_TRUE(app);
    auto m = app_driver::find_ax_element(app, q, 0);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->element->focus(), platform::kAxSuccess);
    ASSERT_TRUE(testing::wait_until([&] {
      auto st = m->element->states();
      return st && st->focused;
    }, kWait));
  }
  bool real_probe = false;
  static inline TestWindow* window = nullptr;
  static inline pid_t wm_pid = -1;
};

TEST_F(UiAtspiTest, AccessibilityIsReachable) { EXPECT_TRUE(platform.accessibility->trusted()); }

TEST_F(UiAtspiTest, ClickPressesTheButton) {
  auto r = ui("orvu_ui_click", {{"name", "Press Me"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["matched_role"], "Button");
  EXPECT_TRUE(window->wait_line("clicked", kWait));
  EXPECT_EQ(last_action().exit_code, 0);
}

TEST_F(UiAtspiTest, TypeFillsTheEntryAndCapturesItsOldText) {
  auto r = ui("orvu_ui_type", {{"name", "Message"}, {"role", "Edit"}, {"text", "new text"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["prior_value"], "old text");
  EXPECT_TRUE(window->wait_line("entry:new text", kWait));
  EXPECT_EQ(last_action().rollback, "Restore prior value (8 chars). Was: old text");
}

TEST_F(UiAtspiTest, PasswordFieldIsTypedButNeverRead) {
  auto r = ui("orvu_ui_type", {{"name", "Secret"}, {"text", "s3cret"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["prior_value"].is_null());
  EXPECT_TRUE(window->wait_line("secret:s3cret", kWait));
  EXPECT_FALSE(last_action().rollback);
}

TEST_F(UiAtspiTest, ToggleFlipsTheCheckBox) {
  auto r = ui("orvu_ui_toggle", {{"name", "Enable Feature"}, {"role", "CheckBox"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_line("toggled:1", kWait));
  ui("orvu_ui_toggle", {{"name", "Enable Feature"}, {"role", "CheckBox"}});
  EXPECT_TRUE(window->wait_line("toggled:0", kWait));
}

TEST_F(UiAtspiTest, SelectPicksAListRow) {
  auto r = ui("orvu_ui_select", {{"name", "Beta"}, {"role", "ListItem"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_line("selected:1", kWait));
}

TEST_F(UiAtspiTest, BoundsMatchTheWindowsOwnGeometry) {
  window->send("bounds");
  auto line = window->wait_line("bounds ", kWait);
  ASSERT_TRUE(line);
  std::istringstream in(line->substr(7));
  int x, y, w, h;
  in >> x >> y >> w >> h;
  auto r = ui("orvu_ui_get_bounds", {{"name", "Press Me"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["x"], x);
  EXPECT_EQ(r["y"], y);
  EXPECT_EQ(r["width"], w);
  EXPECT_EQ(r["height"], h);
  EXPECT_GT(w, 0);
}

TEST_F(UiAtspiTest, SendKeysTypesIntoTheFocusedEntry) {
  focus_keys_entry();
  auto r = ui("orvu_ui_send_keys", {{"keys", "Ab1 é!"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["events_sent"], 6);
  EXPECT_TRUE(window->wait_line("keys:Ab1 é!", kWait));
  // Select everything with a chord, then delete it.
  auto chord = ui("orvu_ui_send_keys", {{"keys", "Ctrl+a{Delete}"}});
  EXPECT_EQ(chord["ok"], true) << chord.dump();
  EXPECT_TRUE(window->wait_line("keys:", kWait));
}

TEST_F(UiAtspiTest, KeysOutsideTheKeymapReachAnApplicationThatReadsThemLate) {
  // None of these is on the keyboard: each is typed through a borrowed keycode. The window reads
  // the keys only after it is continued, well after they were posted; the call answers once it has
  // taken them.
  focus_keys_entry();
  ASSERT_EQ(::kill(window->pid(), SIGSTOP), 0);
  auto sent = std::async(std::launch::async, [&] { return ui("orvu_ui_send_keys", {{"keys", "ĀĒĪŌŪ"}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ::kill(window->pid(), SIGCONT);
  const core::OJson r = sent.get();
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_line("keys:ĀĒĪŌŪ", kWait));
  EXPECT_EQ(ui("orvu_ui_send_keys", {{"keys", "Ctrl+a{Delete}"}})["ok"], true);
  EXPECT_TRUE(window->wait_line("keys:", kWait));
}

TEST_F(UiAtspiTest, AppBridgeAndPlannerSeeTheWindow) {
  if (!real_probe) GTEST_SKIP() << "the foreground probe does not report the test window";
  auto snap = call("app_bridge_snapshot");
  EXPECT_EQ(snap["window_title"], "Velmo Actions Test Window");
  EXPECT_EQ(snap["text_blob"], "Velmo Actions Test Window");
  EXPECT_EQ(snap["pid"], window->pid());
  auto doc = call("planner_context", {{"includeAppBridge", true}});
  EXPECT_EQ(doc["foreground_text_preview"], "Velmo Actions Test Window");
}

TEST_F(UiAtspiTest, UnknownNameAndOwnProcess) {
  auto r = ui("orvu_ui_click", {{"name", "No Such Control"}});
  EXPECT_EQ(r["error"], "no matching AX element for name='No Such Control' role=None");
  set_foreground_pid(static_cast<uint32_t>(::getpid()));
  auto own = ui("orvu_ui_click", {{"name", "Press Me"}});
  EXPECT_EQ(own["error"], "AXUIElementCreateApplication(" + std::to_string(::getpid()) + ") returned null");
}

}  // namespace
}  // namespace velmo
