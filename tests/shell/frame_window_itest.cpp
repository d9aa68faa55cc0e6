// The interface's frame in the real window under Xvfb, at the window's minimum size of 880 x 560:
// it comes up with the native bridge, the real menu's items reach their handlers (Settings, zoom,
// help with Escape), the kill switch shows the back end's state, colour emoji draw as colour, and
// pictures of each state are taken in the light and the dark appearance.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "auth/pending_handshake.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "local_bg/bg_registry.hpp"
#include "proc_registry/proc_registry.hpp"
#include "support/window_steps.hpp"

// X11 last: its macros clash with names in the headers above.
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace velmo {
namespace {

using shell::testing::Control;
using testing::after_ms;
using testing::ipc_body;
using testing::poll_page;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
constexpr int kStepTimeoutMs = 20000;
constexpr const char* kWindow = "main";

struct Record {
  int rc = -1;
  bool real_ui = false;
  std::map<std::string, Json> seen;
  std::map<std::string, std::string> shots;
};

Record& record() {
  static Record r;
  return r;
}

GtkWindow* toplevel_of(unsigned long xid) {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
    if (gw && GDK_IS_X11_WINDOW(gw) && gdk_x11_window_get_xid(gw) == xid) found = GTK_WINDOW(l->data);
  }
  g_list_free(tops);
  return found;
}

using Step = std::function<void(std::function<void()>)>;

Step act(Control& c, std::string name, std::string body) {
  return [&c, name, body](std::function<void()> next) {
    c.run_js(kWindow, body, [name, next](bool ok, std::string t) {
      record().seen[name] = ok ? parse_json(t).value_or(Json(t)) : Json({{"js_error", t}});
      next();
    });
  };
}

Step wait_for(Control& c, std::string name, std::string body, int timeout_ms = kStepTimeoutMs) {
  return [&c, name, body, timeout_ms](std::function<void()> next) {
    std::fprintf(stderr, "[frame] wait %s\n", name.c_str());
    poll_page(c, kWindow, body, [](const Json& v) { return !v.is_null() && v != Json(false); }, timeout_ms,
              [name, next](Json v) {
                record().seen[name] = v;
                next();
              });
  };
}

Step shot(Control& c, std::string name) {
  return [&c, name](std::function<void()> next) {
    after_ms(500, [&c, name, next] {
      const char* dir = std::getenv("VELMO_TEST_ARTIFACTS");
      std::string out = fmt::format("{}/{}.png", dir && *dir ? dir : "/tmp", name);
      std::string cmd = fmt::format("import -window {:#x} '{}'", c.x11_window(kWindow), out);
      if (std::system(cmd.c_str()) == 0) record().shots[name] = out;
      next();
    });
  };
}

// The desktop's appearance: GTK's dark preference is what the web view reports as
// prefers-color-scheme.
Step appearance(bool dark) {
  return [dark](std::function<void()> next) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    after_ms(300, next);
  };
}

constexpr const char* kHeading = "document.querySelector('#velmo-screen-title')?.textContent";

void build_steps(StepChain& chain, Control& c) {
  chain.steps.push_back([&c](std::function<void()> next) {
    if (GtkWindow* w = toplevel_of(c.x11_window(kWindow))) gtk_window_resize(w, 880, 560);
    after_ms(300, next);
  });
  chain.steps.push_back(wait_for(c, "frame", fmt::format(
      "return document.documentElement.dataset.velmoNative === '1' && document.querySelector('nav[aria-label=\"Screens\"]')"
      " && {} === 'Welcome to Velmo Agent' ? {{w: innerWidth, h: innerHeight}} : null;", kHeading), kLoadTimeoutMs));
  for (bool dark : {false, true}) {
    chain.steps.push_back(appearance(dark));
    chain.steps.push_back(act(c, dark ? "scheme.dark" : "scheme.light",
                              "return matchMedia('(prefers-color-scheme: dark)').matches;"));
    chain.steps.push_back(shot(c, fmt::format("window-first-run-{}", dark ? "dark" : "light")));
  }
  chain.steps.push_back(appearance(false));

  // The real menu's items, as a click on each would send them.
  chain.steps.push_back([&c](std::function<void()> next) {
    c.activate_action("menu", std::string("settings"));
    next();
  });
  chain.steps.push_back(wait_for(c, "menu.settings", fmt::format("return {} === 'Settings';", kHeading)));
  chain.steps.push_back([&c](std::function<void()> next) {
    c.activate_action("menu", std::string("zoom_in"));
    next();
  });
  chain.steps.push_back(wait_for(c, "menu.zoom_in",
      "const z = getComputedStyle(document.querySelector('.velmo-frame')).zoom; return z === '1.1' ? z : null;"));
  chain.steps.push_back(shot(c, "window-settings-zoomed"));
  chain.steps.push_back([&c](std::function<void()> next) {
    c.activate_action("menu", std::string("actual_size"));
    c.activate_action("menu", std::string("docs"));
    next();
  });
  chain.steps.push_back(wait_for(c, "menu.docs",
      "const d = document.querySelector('[role=\"dialog\"]');"
      " return d && d.contains(document.activeElement) ? d.getAttribute('aria-labelledby') && d.querySelector('h2').textContent : null;"));
  chain.steps.push_back(shot(c, "window-help"));
  chain.steps.push_back(act(c, "help.escape",
      "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;"));
  chain.steps.push_back(wait_for(c, "help.closed", "return document.querySelector('[role=\"dialog\"]') ? null : true;"));

  // The kill switch, clicked as a person would, shows what the back end then reports.
  chain.steps.push_back(act(c, "kill.click", "document.querySelector('[role=\"switch\"][aria-label=\"Kill switch\"]').click(); return true;"));
  chain.steps.push_back(wait_for(c, "kill.on",
      "const s = document.querySelector('[aria-label=\"Kill switch\"]');"
      " return s.getAttribute('aria-checked') === 'true' && document.body.textContent.includes('Assistant stopped');"));
  chain.steps.push_back(act(c, "kill.backend", ipc_body("orvu_is_killed", Json::object())));
  for (bool dark : {false, true}) {
    chain.steps.push_back(appearance(dark));
    chain.steps.push_back(shot(c, fmt::format("window-kill-switch-on-{}", dark ? "dark" : "light")));
  }
  chain.steps.push_back(appearance(false));
  chain.steps.push_back(act(c, "kill.click2", "document.querySelector('[aria-label=\"Kill switch\"]').click(); return true;"));
  chain.steps.push_back(wait_for(c, "kill.off",
      "return document.querySelector('[aria-label=\"Kill switch\"]').getAttribute('aria-checked') === 'false';"));

  // Colour emoji draw in colour, not as empty boxes.
  chain.steps.push_back(act(c, "emoji",
      "const cv = document.createElement('canvas'); cv.width = cv.height = 64;"
      " const g = cv.getContext('2d'); g.font = '48px sans-serif'; g.textBaseline = 'top'; g.fillText('🧠', 4, 4);"
      " const d = g.getImageData(0, 0, 64, 64).data; let coloured = 0;"
      " for (let i = 0; i < d.length; i += 4) { const m = Math.max(d[i], d[i+1], d[i+2]), n = Math.min(d[i], d[i+1], d[i+2]);"
      "   if (d[i+3] > 128 && m - n > 60) coloured++; }"
      " return coloured;"));
}

void run_scenario() {
  Record& rec = record();
  rec.real_ui = assets::find("/index.html") != nullptr;
  if (!rec.real_ui) return;
  AppContext ctx = build_app_context();
  CommandTable table;
  register_all_commands(table);
  ManagedState state;
  state.emplace<ProcRegistry>();
  state.emplace<BgRegistry>();
  state.emplace<PendingHandshake>();

  shell::testing::Options opts;
  opts.unique = true;
  opts.setup = setup_app;
  StepChain chain;
  opts.on_ready = [&](Control& c) {
    chain.c = &c;
    build_steps(chain, c);
    chain.next();
  };
  std::string arg0 = "frame_window_itest";
  char* argv[] = {arg0.data(), nullptr};
  rec.rc = shell::testing::run(1, argv, ctx, table, state, std::move(opts));
}

class FrameWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through tests/run-session.sh)";
    run_scenario();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    if (!record().real_ui) GTEST_SKIP() << "the interface is not embedded (configure with -DVELMO_BUILD_UI=ON)";
  }
  const Json& seen(const std::string& k) {
    static const Json kNull = nullptr;
    auto it = record().seen.find(k);
    return it == record().seen.end() ? kNull : it->second;
  }
};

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

TEST_F(FrameWindow, PicturesOfEachStateWritten) {
  for (const char* name : {"window-first-run-light", "window-first-run-dark", "window-settings-zoomed", "window-help",
                           "window-kill-switch-on-light", "window-kill-switch-on-dark"}) {
    auto it = record().shots.find(name);
    ASSERT_NE(it, record().shots.end()) << name;
    struct stat st{};
    ASSERT_EQ(stat(it->second.c_str(), &st), 0) << it->second;
    EXPECT_GT(st.st_size, 1000) << it->second;
  }
}

}  // namespace
}  // namespace velmo
