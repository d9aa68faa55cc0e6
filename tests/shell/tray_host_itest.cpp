// A page's tray icon in a real StatusNotifier tray (gtk-sni-tray, a GTK panel with its own watcher)
// under Xvfb: the icon is drawn in the panel, a click on it with the real pointer (XTest) reaches
// the page, and the menu the panel builds from the exported dbusmenu holds the page's items.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "command/command_table.hpp"
#include "core/glib_ptr.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"
#include "support/wait.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using shell::testing::Control;
using testing::after_ms;
using testing::poll_page;
using testing::StepChain;

constexpr const char* kMain = "main";
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body>tray host test</body></html>)HTML";
constexpr const char* kTrayProgram = "gtk-sni-tray-standalone";
constexpr int kBarHeight = 48;

using Record = testing::ScenarioRecord;

pid_t& panel_pid() {
  static pid_t pid = -1;
  return pid;
}

Record& record() {
  static Record r;
  return r;
}

std::string artifacts() {
  const char* dir = std::getenv("VELMO_TEST_ARTIFACTS");
  return dir && *dir ? dir : "/tmp";
}

// Starts the panel, its output in tray-host.log (appended: a restart keeps the first one's words).
void start_panel() {
  const pid_t tray = ::fork();
  panel_pid() = tray;
  if (tray == 0) {
    int log = ::open((artifacts() + "/tray-host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) ::dup2(log, 1), ::dup2(log, 2);
    ::execlp(kTrayProgram, kTrayProgram, "--watcher", "--top", "--size", std::to_string(kBarHeight).c_str(),
             "--color", "#000000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

// The panel ends itself on an error it does not expect (an item it asks about before the item has
// answered, on a slow machine): it is started again, as a desktop restarts its panel, and the
// item registers with the new watcher. A few times at most: one that keeps ending is a failure.
bool restart_panel_if_gone(int& restarts) {
  int st = 0;
  if (restarts >= 3 || ::waitpid(panel_pid(), &st, WNOHANG) != panel_pid()) return false;
  ++restarts;
  start_panel();
  return true;
}

// The centre of the red pixels in the panel's strip at the top of the screen, or nullopt.
std::optional<std::pair<int, int>> find_red_icon(bool save) {
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  GObjectPtr<GdkPixbuf> shot(gdk_pixbuf_get_from_window(root, 0, 0, width, kBarHeight));
  if (!shot) return std::nullopt;
  if (save) gdk_pixbuf_save(shot.get(), (artifacts() + "/tray-host.png").c_str(), "png", nullptr, nullptr);
  const int n = gdk_pixbuf_get_n_channels(shot.get()), stride = gdk_pixbuf_get_rowstride(shot.get());
  const guchar* px = gdk_pixbuf_read_pixels(shot.get());
  long sx = 0, sy = 0, count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(shot.get()); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(shot.get()); ++x) {
      const guchar* p = px + y * stride + x * n;
      if (p[0] > 200 && p[1] < 60 && p[2] < 60) sx += x, sy += y, ++count;
    }
  if (count < 16) return std::nullopt;
  return std::make_pair(static_cast<int>(sx / count), static_cast<int>(sy / count));
}

void click(int x, int y, int button) {
  std::string cmd = fmt::format("xdotool mousemove {} {} click {}", x, y, button);
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

void press_key(const char* key) {
  std::string cmd = fmt::format("xdotool key {}", key);
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

// What came of looking for a menu item in the panel and pressing it.
enum class MenuPress { Pressed, NotShown, NoItem };

// Searches the panel's accessibility tree for a menu item named `name` and presses it, through the
// program's own AT-SPI adapter (which presses a GTK 3 item with the pointer once it shows). Runs
// off the window's thread: this process answers accessibility calls on that thread.
MenuPress press_menu_item(pid_t panel, const std::string& name) {
  auto ax = platform::real_platform().accessibility;
  MenuPress out = MenuPress::NoItem;
  std::function<bool(const platform::AxElementPtr&, int)> walk = [&](const platform::AxElementPtr& e, int depth) {
    if (!e || depth > 12) return false;
    if (e->string_attr("AXTitle").text == name && e->string_attr("AXRole").text == "AXMenuItem") {
      out = e->perform_action("AXPress") == platform::kAxSuccess ? MenuPress::Pressed : MenuPress::NotShown;
      if (out == MenuPress::Pressed) return true;
    }
    for (const auto& child : e->children().items)
      if (walk(child, depth + 1)) return true;
    return false;
  };
  walk(ax->application(static_cast<uint32_t>(panel)), 0);
  return out;
}

constexpr const char* kMake = R"JS(
window.__trayEvents = [];
window.__menuEvents = [];
document.addEventListener('velmo:event', (e) => {
  const d = JSON.parse(e.detail);
  if (d.event === 'tray-ev') window.__trayEvents.push(d.payload);
  if (d.event.startsWith('menu:')) window.__menuEvents.push(d.event);
});
const menu = await ipc('plugin:menu|new', { kind: 'Menu', options: { items: [
  { kind: 'MenuItem', id: 'open', text: 'Open Velmo' },
  { kind: 'MenuItem', id: 'quit', text: 'Quit Velmo' },
] } });
const rgba = [];
for (let i = 0; i < 32 * 32; i++) rgba.push(255, 0, 0, 255);
const img = await ipc('plugin:image|new', { rgba, width: 32, height: 32 });
return await ipc('plugin:tray|new', { onEvent: 'tray-ev', options: {
  id: 'real', icon: img.value, menu: [menu.value[0], 'Menu'], showMenuOnLeftClick: false, tooltip: 'Velmo' } });
)JS";

void build_steps(StepChain& chain, Control& c) {
  auto icon = std::make_shared<std::pair<int, int>>(-1, -1);
  chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
  chain.steps.push_back(testing::ipc_script_step(c, kMain, kMake, record().seen["made"]));
  // The panel draws the icon.
  chain.steps.push_back([icon](std::function<void()> next) {
    const gint64 deadline = g_get_monotonic_time() + gint64{testing::kGenerousWait.count()} * 1000;
    auto attempt = std::make_shared<std::function<void()>>();
    auto restarts = std::make_shared<int>(0);
    *attempt = [deadline, next, attempt, icon, restarts] {
      restart_panel_if_gone(*restarts);
      auto at = find_red_icon(false);
      if (at || g_get_monotonic_time() > deadline) {
        find_red_icon(true);
        record().seen["drawn"] = at.has_value();
        if (at) *icon = *at;
        return next();
      }
      after_ms(100, [attempt] { (*attempt)(); });
    };
    (*attempt)();
  });
  // A left click on it.
  chain.steps.push_back([&c, icon](std::function<void()> next) {
    if (icon->first >= 0) click(icon->first, icon->second, 1);
    poll_page(c, kMain, "return window.__trayEvents;", [](const Json& v) { return v.is_array() && !v.empty(); },
              static_cast<int>(testing::kGenerousWait.count()), [next](Json v) {
                record().seen["clicks"] = v;
                next();
              });
  });
  // A right click opens the panel's menu, built from the exported one; its item is chosen.
  chain.steps.push_back([&c, icon](std::function<void()> next) {
    if (icon->first >= 0) click(icon->first, icon->second, 3);
    auto chosen = std::make_shared<std::atomic<int>>(-1);
    std::thread([chosen, icon] {
      const bool ok = testing::wait_until([&icon] {
        switch (press_menu_item(panel_pid(), "Quit Velmo")) {
          case MenuPress::Pressed:
            return true;
          case MenuPress::NotShown:
            // The panel builds its menu as it opens it, asking the page's exported menu for the
            // items; on a busy machine it pops up before they come and stays an empty strip, the
            // items it gets later never shown. As a person would, close it and open it again.
            press_key("Escape");
            if (icon->first >= 0) click(icon->first, icon->second, 3);
            return false;
          case MenuPress::NoItem:
            return false;
        }
        return false;
      });
      *chosen = ok ? 1 : 0;
    }).detach();
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [&c, chosen, next, attempt] {
      if (*chosen < 0) return after_ms(50, [attempt] { (*attempt)(); });
      record().seen["menu_item_found"] = *chosen == 1;
      poll_page(c, kMain, "return window.__menuEvents;", [](const Json& v) { return v.is_array() && !v.empty(); },
                static_cast<int>(testing::kGenerousWait.count()), [next](Json v) {
                  record().seen["menu_events"] = v;
                  next();
                });
    };
    (*attempt)();
  });
}

class TrayHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run through tests/run-session.sh)";
    start_panel();
    command::CommandTable table;
    record().rc = testing::run_bare_page_under_wm("tray_host_itest", kPage, table, build_steps);
    const pid_t tray = panel_pid();
    ::kill(tray, SIGTERM);
    int st = 0;
    ::waitpid(tray, &st, 0);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP();
    ASSERT_EQ(record().rc, 0);
  }
  static const Json& seen(const std::string& k) { return record().seen[k]; }
};

TEST_F(TrayHost, ThePanelDrawsTheIconAndReportsClicksAndChoices) {
  ASSERT_EQ(seen("made")["ok"], true) << seen("made");
  ASSERT_EQ(seen("drawn"), true) << "no red icon in the panel; see tray-host.png and tray-host.log";
  const Json& clicks = seen("clicks");
  ASSERT_TRUE(clicks.is_array() && !clicks.empty()) << clicks;
  EXPECT_EQ(clicks[0]["type"], "Click");
  EXPECT_EQ(clicks[0]["id"], "real");
  EXPECT_EQ(clicks[0]["button"], "Left");
  EXPECT_EQ(seen("menu_item_found"), true) << "the panel's menu has no item \"Quit Velmo\"";
  EXPECT_EQ(seen("menu_events"), Json::array({"menu:quit"}));
}

}  // namespace
}  // namespace velmo
