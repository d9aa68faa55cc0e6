// The embedded interface pages in the real window under Xvfb, against the real back end, for what
// only the window does: the pages reach the back end through the native bridge, and the editor loads
// with no request outside the program's origin, as the web view itself reports its resource loads.
// What the pages do with the back end (grants, the kill switch, tasks, the map) is the browser
// tests' part (ui/e2e/pages.test.mjs). Each page opened is photographed in the window.
//
// The shell runs once, in-process; a chain of steps drives the `main` window and records what it
// saw; the tests below check the record.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "core/paths.hpp"
#include "support/window_steps.hpp"

namespace velmo {
namespace {

using shell::testing::Control;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
constexpr int kStepTimeoutMs = 20000;
constexpr const char* kWindow = "main";

// Page-side helpers every step may use.
constexpr const char* kDomPrelude = R"JS(
const tid = (t, root = document) => root.querySelector(`[data-testid="${t}"]`);
const tids = (t, root = document) => [...root.querySelectorAll(`[data-testid="${t}"]`)];
const button = (root, text) => root && [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
const text = (el) => (el ? el.textContent.trim() : null);
)JS";

struct Record : testing::WindowRecord {
  std::string phase = "start";
  std::vector<std::pair<std::string, std::string>> loads;  // phase, uri
  std::string home;
};

Record& record() {
  static Record r;
  return r;
}

// ---- the web view's own resource loads -------------------------------------------------------

GtkWidget* find_web_view(GtkWidget* w) {
  if (g_strcmp0(G_OBJECT_TYPE_NAME(w), "WebKitWebView") == 0) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = kids; l && !found; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
  g_list_free(kids);
  return found;
}

GtkWidget* web_view_of(unsigned long xid) {
  GtkWindow* top = testing::toplevel_of(xid);
  return top ? find_web_view(GTK_WIDGET(top)) : nullptr;
}

void on_resource_load(GObject*, GObject* resource, GObject*, gpointer) {
  gchar* uri = nullptr;
  g_object_get(resource, "uri", &uri, nullptr);
  record().loads.emplace_back(record().phase, uri ? uri : "");
  g_free(uri);
}

// ---- steps ------------------------------------------------------------------------------------

// The steps on the `main` window, with the page-side helpers, kept in the record; a picture
// after the page has had a moment to paint.
testing::PageSteps on(Control& c) {
  return {.c = &c, .window = kWindow, .seen = &record().seen, .shots = &record().shots, .prelude = kDomPrelude,
          .log = "[pages]", .timeout_ms = kStepTimeoutMs, .shot_delay_ms = 400};
}

std::function<std::string()> js(std::string s) {
  return [s] { return s; };
}

// Navigates `main` to one of the stand-alone pages and waits until it is mounted.
void open_page(StepChain& chain, Control& c, const std::string& page, const std::string& testid) {
  chain.steps.push_back([page](std::function<void()> next) {
    record().phase = page;
    next();
  });
  chain.steps.push_back(on(c).act("nav." + page, js(fmt::format(
      "window.__left = true; location.assign('/?page={}'); return true;", page))));
  // The page marks itself native on its first call to the back end, which it makes just after it
  // is first drawn, so the wait lasts until then; a page that never goes native times out here.
  chain.steps.push_back(on(c).wait_for("opened." + page, js(fmt::format(
      "return !window.__left && document.querySelector('[data-harness=\"{}\"]') && tid('{}')"
      " && document.documentElement.dataset.velmoNative === '1' ? {{native: true}} : null;",
      page, testid)), kLoadTimeoutMs));
}

void build_steps(StepChain& chain, Control& c) {
  // Wait for the embedded interface in `main` to be up (index page mounted).
  chain.steps.push_back(on(c).wait_for("index", js("return document.readyState === 'complete' && "
                                                "document.documentElement.dataset.velmoNative === '1';"),
                                 kLoadTimeoutMs));

  // The pages that call the back end go native on their first call.
  open_page(chain, c, "permissions", "permission-center");
  chain.steps.push_back(on(c).shot("page-permissions"));
  open_page(chain, c, "ambient", "new-task");
  chain.steps.push_back(on(c).shot("page-ambient"));

  // The editor: Monaco with its languages from the program itself.
  chain.steps.push_back([](std::function<void()> next) {
    record().phase = "editor";
    next();
  });
  // (Monaco writes spaces as no-break spaces.)
  chain.steps.push_back(on(c).act("nav.editor", js("window.__left = true; location.assign('/?page=editor'); return true;")));
  chain.steps.push_back(on(c).wait_for("editor.text", js(
      "const v = document.querySelector('.monaco-editor .view-lines');"
      " return !window.__left && v && v.textContent.replace(/\\s+/g, ' ').includes('Welcome to Velmo Agent') ? true : null;"),
      kLoadTimeoutMs));
  // The late load of the text language's tokenizer has been made: it colours the words.
  chain.steps.push_back(on(c).wait_for("editor.coloured", js(
      "return [...document.querySelectorAll('.monaco-editor .view-lines span[class^=\"mtk\"]')]"
      ".some((e) => e.className !== 'mtk1') ? true : null;"), kLoadTimeoutMs));
  chain.steps.push_back(on(c).shot("page-editor"));
}

void run_scenario() {
  Record& rec = record();
  rec.real_ui = config::assets::find("/index.html") != nullptr;
  if (!rec.real_ui) return;
  rec.home = std::string(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "/tmp") + "/pages-home";
  std::filesystem::create_directories(rec.home);

  rec.rc = testing::run_app_window("pages_window_itest", [&rec](StepChain& chain, Control& c) {
    if (GtkWidget* view = web_view_of(c.x11_window(kWindow)))
      g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load), nullptr);
    else
      rec.seen["no_view"] = true;
    build_steps(chain, c);
  });
}

class InterfacePagesWindow : public testing::WindowScenarioTest<Record, record, run_scenario> {};

TEST_F(InterfacePagesWindow, RunEndsNormallyInTheNativeShell) {
  EXPECT_EQ(record().rc, 0);
  EXPECT_EQ(seen("index"), true) << "the embedded interface did not come up with the native bridge";
  // The pages that talk to the back end went through the native bridge.
  for (const char* page : {"permissions", "ambient"})
    EXPECT_EQ(seen(std::string("opened.") + page), Json({{"native", true}})) << page;
}

TEST_F(InterfacePagesWindow, ScreenshotsOfEveryPageWritten) {
  testing::expect_pictures(record().shots, {"page-permissions", "page-ambient", "page-editor"});
}

TEST_F(InterfacePagesWindow, EditorLoadsWithNoRequestOutsideTheProgramsOrigin) {
  ASSERT_FALSE(seen("no_view").is_boolean()) << "the window's web view was not found";
  EXPECT_EQ(seen("editor.text"), true) << "the editor did not show its text";
  EXPECT_EQ(seen("editor.coloured"), true) << "the editor's tokenizer was not loaded";
  const std::string own = std::string(kPageOrigin) + "/";
  int own_loads = 0;
  std::vector<std::string> foreign;
  for (auto& [phase, uri] : record().loads) {
    if (phase != "editor") continue;
    if (uri.rfind(own, 0) == 0) {
      ++own_loads;
      continue;
    }
    if (uri.rfind("data:", 0) == 0 || uri.rfind("blob:", 0) == 0) continue;
    foreign.push_back(uri);
  }
  // The watch itself saw the page's own loads.
  EXPECT_GT(own_loads, 0);
  EXPECT_EQ(foreign, std::vector<std::string>{});
}

}  // namespace
}  // namespace velmo
