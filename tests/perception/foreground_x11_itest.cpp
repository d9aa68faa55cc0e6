// The real X11 foreground probe against the session's Xvfb display (tests/run-session.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "perception/foreground.hpp"
#include "platform/platform.hpp"
#include "perception/journal.hpp"
#include "perception_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace velmo::core;

namespace velmo::testing {
namespace {

// A top-level window of our own with the hints a desktop application sets.
class TestWindow {
 public:
  TestWindow(Display* d, const std::string& title, bool net_wm_name = true) : d_(d) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("velmo-probe"), const_cast<char*>("VelmoProbe")};
    XSetClassHint(d_, w_, &hint);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d_, w_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (net_wm_name) set_title(title);
    XMapWindow(d_, w_);
    XSync(d_, False);
  }
  ~TestWindow() {
    if (w_) {
      XDestroyWindow(d_, w_);
      XSync(d_, False);
    }
  }
  Window id() const { return w_; }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  void set_title(const std::string& t) {
    XChangeProperty(d_, w_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
    XSync(d_, False);
  }
  void set_text_prop(const char* name, const char* type, const std::string& bytes) {
    XChangeProperty(d_, w_, atom(name), atom(type), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    XSync(d_, False);
  }
  void set_latin1_wm_name(const std::string& bytes) {
    XChangeProperty(d_, w_, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    XSync(d_, False);
  }
  void make_active() { set_active(d_, w_); }
  static void set_active(Display* d, Window w) {
    const unsigned long v = w;
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&v), 1);
    XSync(d, False);
  }
  void destroy() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
    w_ = 0;
  }

 private:
  Display* d_;
  Window w_ = 0;
};

class PerceptionX11Test : public PerceptionStoreTest {
 protected:
  void SetUp() override {
    PerceptionStoreTest::SetUp();
    // The real probe on the session's X server, for the commands too.
    platform = platform::real_platform();
    const char* disp = getenv("DISPLAY");
    if (!disp || !*disp) GTEST_SKIP() << "no DISPLAY";
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
  }
  void TearDown() override {
    if (d) {
      XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
      XCloseDisplay(d);
    }
    PerceptionStoreTest::TearDown();
  }
  Display* d = nullptr;
};

TEST_F(PerceptionX11Test, ReportsTheActiveWindowExactly) {
  const std::string title = "Velmo probe — ünïcode | test";
  TestWindow w(d, title);
  w.make_active();
  auto info = perception::probe_foreground_app(platform);
  EXPECT_EQ(info.app, "VelmoProbe");
  EXPECT_EQ(info.window_title, title);
  EXPECT_EQ(info.pid, static_cast<uint32_t>(getpid()));
  EXPECT_FALSE(info.app_path);
  EXPECT_GT(info.ts_ms, 0);
  auto snap = call("perception_snapshot");
  EXPECT_EQ(snap["app"], "VelmoProbe");
  EXPECT_EQ(snap["pid"], getpid());
}

TEST_F(PerceptionX11Test, TitleChangeIsJournalledOnceAndEmittedOnce) {
  TestWindow w(d, "draft.txt - Editor");
  w.make_active();
  perception::KillSwitch kill;
  perception::PerceptionSwitches switches;
  perception::ForegroundWatcher watcher(journal(), app, platform, kill, switches);
  EXPECT_TRUE(watcher.sample());
  EXPECT_FALSE(watcher.sample());
  w.set_title("final.txt - Editor");
  EXPECT_TRUE(watcher.sample());
  EXPECT_FALSE(watcher.sample());
  EXPECT_FALSE(watcher.sample());

  auto rows = call("perception_recent_events", {{"kind", "foreground"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["window_title"], "final.txt - Editor");
  EXPECT_EQ(rows[0]["app"], "VelmoProbe");
  EXPECT_EQ(rows[1]["window_title"], "draft.txt - Editor");
  std::vector<OJson> events;
  for (const auto& e : app.events)
    if (e.name == "orvu:foreground") events.push_back(e.payload);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["window_title"], "final.txt - Editor");
  EXPECT_EQ(events[1]["pid"], getpid());
}

TEST_F(PerceptionX11Test, FallsBackToLatin1WmName) {
  TestWindow w(d, "", false);
  w.set_latin1_wm_name("caf\xe9");
  w.make_active();
  auto info = perception::probe_foreground_app(platform);
  EXPECT_EQ(info.window_title, "café");
  EXPECT_EQ(info.app, "VelmoProbe");
}

// _NET_WM_NAME counts only as UTF8_STRING; anything else falls back to WM_NAME. Titles lose the white
// space at their end (the end of the whole answer) and keep what they start with; one of white
// space alone is absent.
TEST_F(PerceptionX11Test, TitleSourcesAndTrimming) {
  struct Case {
    const char* net_type;  // nullptr: no _NET_WM_NAME
    std::string net;
    const char* wm_type;  // nullptr: no WM_NAME
    std::string wm;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"STRING", "net as string", "STRING", "classic name", "classic name"},
      {"STRING", "net as string", nullptr, "", std::nullopt},
      {"UTF8_STRING", "  padded title \t\n", nullptr, "", "  padded title"},
      {"UTF8_STRING", "\tindented", nullptr, "", "\tindented"},
      {"UTF8_STRING", "\xe2\x80\x83 \t", "STRING", "fallback", "fallback"},
      {"UTF8_STRING", " \n", nullptr, "", std::nullopt},
      {nullptr, "", "UTF8_STRING", "\xc2\xa0wm utf8\xe3\x80\x80", "\xc2\xa0wm utf8"},
      {nullptr, "", "STRING", " \xa0 ", std::nullopt},
  };
  for (const auto& c : cases) {
    TestWindow w(d, "", false);
    if (c.net_type) w.set_text_prop("_NET_WM_NAME", c.net_type, c.net);
    if (c.wm_type) w.set_text_prop("WM_NAME", c.wm_type, c.wm);
    w.make_active();
    EXPECT_EQ(perception::probe_foreground_app(platform).window_title, c.want) << c.net << " / " << c.wm;
  }
}

// A window that names no class is named after its process: the executable's whole file name, not
// the kernel's short name of 15 bytes.
TEST_F(PerceptionX11Test, WithoutAClassTheProcessNamesTheApplicationUncut) {
  TempDir dir{"velmo-fg-name"};
  const std::string exe = dir.str("a-sleeper-with-a-long-name");
  std::filesystem::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0755);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string link = "/proc/" + std::to_string(child) + "/exe";
  std::error_code ec;
  wait_until([&] { return std::filesystem::read_symlink(link, ec).filename() == "a-sleeper-with-a-long-name"; });
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(child);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(d, w);
  TestWindow::set_active(d, w);
  auto info = perception::probe_foreground_app(platform);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  XDestroyWindow(d, w);
  XSync(d, False);
  EXPECT_EQ(info.app, "a-sleeper-with-a-long-name");
  EXPECT_EQ(info.pid, static_cast<uint32_t>(child));
}

// xdotool names a window with _NET_WM_NAME of type STRING and WM_NAME: the title must come through
// and reach the journal.
TEST_F(PerceptionX11Test, WindowNamedByXdotoolKeepsItsTitle) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool not installed";
  TestWindow w(d, "", false);
  w.make_active();
  const std::string cmd = "/usr/bin/xdotool set_window --name 'notes.txt - Editor ' " + std::to_string(w.id());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  XSync(d, False);
  EXPECT_EQ(perception::probe_foreground_app(platform).window_title, "notes.txt - Editor");
  perception::KillSwitch kill;
  perception::PerceptionSwitches switches;
  perception::ForegroundWatcher watcher(journal(), app, platform, kill, switches);
  EXPECT_TRUE(watcher.sample());
  auto rows = call("perception_recent_events", {{"kind", "foreground"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["window_title"], "notes.txt - Editor");
}

TEST_F(PerceptionX11Test, VanishedActiveWindowGivesNothingAndKeepsTheProcess) {
  Window gone;
  {
    TestWindow w(d, "short-lived");
    gone = w.id();
  }
  TestWindow::set_active(d, gone);
  auto info = perception::probe_foreground_app(platform);
  EXPECT_FALSE(info.app);
  EXPECT_FALSE(info.window_title);
  EXPECT_FALSE(info.pid);
  // The probe's connection is still good afterwards.
  TestWindow w2(d, "after");
  w2.make_active();
  EXPECT_EQ(perception::probe_foreground_app(platform).window_title, "after");
}

TEST_F(PerceptionX11Test, NoActiveWindowGivesNothing) {
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  XSync(d, False);
  auto info = perception::probe_foreground_app(platform);
  EXPECT_FALSE(info.app);
  perception::KillSwitch kill;
  perception::PerceptionSwitches switches;
  perception::ForegroundWatcher watcher(journal(), app, platform, kill, switches);
  EXPECT_FALSE(watcher.sample());
}

// With a real window manager keeping _NET_ACTIVE_WINDOW.
TEST_F(PerceptionX11Test, FollowsOpenboxFocus) {
  if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox not installed";
  const pid_t wm = fork();
  ASSERT_GE(wm, 0);
  if (wm == 0) {
    execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  auto wm_ready = [&] {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return n > 0;
  };
  // The window manager and the focus change are outside our clock: wait for them, bounded.
  ASSERT_TRUE(wait_until(wm_ready)) << "openbox did not start";

  TestWindow w(d, "Openbox focus test");
  // Ask the window manager to activate it, as a pager would (source indication 2), until it does.
  auto request_activation = [&] {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w.id();
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
  };
  std::optional<std::string> seen;
  auto next_request = std::chrono::steady_clock::now();
  wait_until([&] {
    if (std::chrono::steady_clock::now() >= next_request) {
      request_activation();
      next_request = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    }
    seen = perception::probe_foreground_app(platform).window_title;
    return seen == "Openbox focus test";
  });
  kill(wm, SIGTERM);
  int status = 0;
  waitpid(wm, &status, 0);
  EXPECT_EQ(seen, "Openbox focus test");
}

}  // namespace
}  // namespace velmo::testing
