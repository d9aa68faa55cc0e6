// The Workspace screen in the real window under Xvfb at the window's minimum size: a folder typed
// in is granted, its files are listed, and a file opens in the editor pane through the window's
// file access (which browser mode does not offer). Pictures light and dark.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using testing::poll_page;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
constexpr int kStepTimeoutMs = 20000;
constexpr const char* kWindow = "main";
constexpr const char* kMarker = "Marker line for the editor";

struct Record {
  int rc = -1;
  bool real_ui = false;
  std::string folder;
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
    std::fprintf(stderr, "[workspace] wait %s\n", name.c_str());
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

Step appearance(bool dark) {
  return [dark](std::function<void()> next) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    after_ms(300, next);
  };
}

// A script that finds a button by its accessible name (aria-label, else its text).
std::string button(const std::string& name) {
  return fmt::format(
      "[...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === {})",
      dump_json(Json(name)));
}

void build_steps(StepChain& chain, Control& c) {
  const std::string folder = record().folder;
  chain.steps.push_back([&c](std::function<void()> next) {
    if (GtkWindow* w = toplevel_of(c.x11_window(kWindow))) gtk_window_resize(w, 880, 560);
    after_ms(300, next);
  });
  chain.steps.push_back(wait_for(c, "frame",
      "return document.documentElement.dataset.velmoNative === '1' && !!document.querySelector('nav[aria-label=\"Screens\"]');",
      kLoadTimeoutMs));
  chain.steps.push_back(act(c, "nav", fmt::format("{}.click(); return true;", button("Workspace"))));
  chain.steps.push_back(wait_for(c, "folder.field", "return !!document.querySelector('input[aria-label=\"Folder path\"]');"));
  // Typed as a person would: React sees the input event of the native value setter.
  chain.steps.push_back(act(c, "folder.type", fmt::format(
      "const i = document.querySelector('input[aria-label=\"Folder path\"]');"
      " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, {});"
      " i.dispatchEvent(new Event('input', {{ bubbles: true }})); return true;",
      dump_json(Json(folder)))));
  chain.steps.push_back(wait_for(c, "folder.open", fmt::format(
      "const b = {}; if (!b || b.disabled) return null; b.click(); return true;", button("Open path"))));
  chain.steps.push_back(wait_for(c, "tree", fmt::format(
      "const b = {}; if (!b) return null; b.click(); return true;", button("Open README.md"))));
  // The editor draws blanks as no-break spaces.
  chain.steps.push_back(wait_for(c, "editor", fmt::format(
      "const v = document.querySelector('[data-testid=\"editor-pane\"] .view-lines');"
      " return v && v.textContent.replace(/\\u00a0/g, ' ').includes({}) ? document.querySelector('[data-testid=\"editor-pane\"]').textContent.includes('README.md') : null;",
      dump_json(Json(kMarker))), kLoadTimeoutMs));
  chain.steps.push_back(act(c, "toasts", "return [...document.querySelectorAll('[data-testid=\"toast\"]')].map((t) => t.textContent);"));
  for (bool dark : {false, true}) {
    chain.steps.push_back(appearance(dark));
    chain.steps.push_back(shot(c, fmt::format("window-workspace-editor-{}", dark ? "dark" : "light")));
  }
  chain.steps.push_back(appearance(false));
}

void run_scenario() {
  Record& rec = record();
  rec.real_ui = assets::find("/index.html") != nullptr;
  if (!rec.real_ui) return;
  char tmpl[] = "/tmp/velmo-ws-window-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  rec.folder = tmpl;
  std::ofstream(rec.folder + "/README.md") << "# Window test\n\n" << kMarker << "\n";
  std::filesystem::create_directories(rec.folder + "/src");
  std::ofstream(rec.folder + "/src/main.ts") << "export const x = 1;\n";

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
  std::string arg0 = "workspace_window_itest";
  char* argv[] = {arg0.data(), nullptr};
  rec.rc = shell::testing::run(1, argv, ctx, table, state, std::move(opts));
  std::error_code ec;
  std::filesystem::remove_all(rec.folder, ec);
}

class WorkspaceWindow : public ::testing::Test {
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

TEST_F(WorkspaceWindow, ATypedFolderIsListedAndAFileOpensInTheEditor) {
  EXPECT_EQ(record().rc, 0);
  ASSERT_EQ(seen("frame"), true) << "the frame did not come up in the native window";
  EXPECT_EQ(seen("folder.open"), true) << "the folder could not be opened";
  EXPECT_EQ(seen("tree"), true) << "README.md is not in the file tree";
  EXPECT_EQ(seen("editor"), true) << "the file did not open in the editor; toasts: " << seen("toasts");
}

TEST_F(WorkspaceWindow, PicturesWritten) {
  for (const char* name : {"window-workspace-editor-light", "window-workspace-editor-dark"}) {
    auto it = record().shots.find(name);
    ASSERT_NE(it, record().shots.end()) << name;
    struct stat st{};
    ASSERT_EQ(stat(it->second.c_str(), &st), 0) << it->second;
    EXPECT_GT(st.st_size, 1000) << it->second;
  }
}

}  // namespace
}  // namespace velmo
