// The embedded interface pages in the real window under Xvfb, against the real back end: the
// Permission Center grants, lists, expires and revokes scopes and flips the kill switch (a gated
// action is then refused); Ambient Tasks creates a task; each page and the SVG world map are
// photographed; the editor loads with no request outside the program's origin, as the web view
// itself reports its resource loads.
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
using testing::after_ms;
using testing::ipc_body;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
constexpr int kStepTimeoutMs = 20000;
constexpr const char* kWindow = "main";
constexpr const char* kKilledText = "Orvu paused (kill switch)";
constexpr const char* kTaskName = "Editor focus briefing";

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
  Record& rec = record();
  // Wait for the embedded interface in `main` to be up (index page mounted).
  chain.steps.push_back(on(c).wait_for("index", js("return document.readyState === 'complete' && "
                                                "document.documentElement.dataset.velmoNative === '1';"),
                                 kLoadTimeoutMs));

  // Permission Center: grant open_app for an hour from the page; the back end lists it.
  open_page(chain, c, "permissions", "permission-center");
  chain.steps.push_back(on(c).act("grant.click", js("const b = button(tid('category-open_app'), '+1h');"
                                                 " if (!b) return null; b.click(); return true;")));
  chain.steps.push_back(on(c).wait_for("grant.line", js(
      "const l = tid('scope-line', tid('category-open_app')); const t = text(l);"
      " return t && /^✓ Scope active — expires in (59m|1h 0m)$/.test(t) ? t : null;")));
  chain.steps.push_back(on(c).act("grant.listed", js(ipc_body("perception_list_scopes", Json::object()))));
  chain.steps.push_back(on(c).shot("page-permissions"));

  // A grant that ends while the page is open is gone at the next opening.
  chain.steps.push_back(on(c).act("expire.grant", js(std::string(testing::kIpcPrelude) +
      "const ends = Date.now() + 1500;"
      " const r = await ipc('perception_grant_scope', {grant: {category: 'file_ops', allow_until: ends,"
      " allow_paths: '/tmp', allow_pattern: null, note: 'itest'}}); return {ends, r};")));
  open_page(chain, c, "permissions", "permission-center");
  chain.steps.push_back(on(c).wait_for("expire.before", js(
      "const t = text(tid('scope-line', tid('category-file_ops')));"
      " return t === '✓ Scope active — expires in 0m · restricted to /tmp' ? t : null;")));
  chain.steps.push_back(on(c).wait_for("expire.passed", [] {
    const Json& g = record().seen["expire.grant"];
    const double ends = g.is_object() && g.contains("ends") ? g["ends"].get<double>() : 0;
    return fmt::format("return Date.now() > {} ? true : null;", ends);
  }));
  open_page(chain, c, "permissions", "permission-center");
  chain.steps.push_back(on(c).wait_for("expire.after", js(
      "const row = tid('category-file_ops'); return button(row, '—') ? {lines: tids('scope-line', row).length} : null;")));

  // Revoke the hour grant from the page.
  chain.steps.push_back(on(c).act("revoke.click", js("const b = button(tid('category-open_app'), 'Revoke');"
                                                  " if (!b) return null; b.click(); return true;")));
  chain.steps.push_back(on(c).wait_for("revoke.done", js("return button(tid('category-open_app'), '—') ? true : null;")));
  chain.steps.push_back(on(c).act("revoke.listed", js(ipc_body("perception_list_scopes", Json::object()))));

  // The kill switch shows the back end's state; while on, a gated action is refused.
  chain.steps.push_back(on(c).wait_for("kill.initial", js("return text(tid('kill-state')) === 'Orvu is active' ? true : null;")));
  chain.steps.push_back(on(c).act("kill.click", js("tid('kill-button').click(); return true;")));
  chain.steps.push_back(on(c).wait_for("kill.paused", js("return text(tid('kill-state')) === 'Orvu is paused' ? true : null;")));
  chain.steps.push_back(on(c).act("kill.backend", js(ipc_body("orvu_is_killed", Json::object()))));
  chain.steps.push_back(on(c).shot("page-permissions-paused"));
  chain.steps.push_back(on(c).act("kill.write", [&rec] {
    return ipc_body("orvu_file_write", Json{{"a", {{"path", rec.home + "/should-not-exist.txt"},
                                                   {"content", "x"}, {"token", "itest"}}}});
  }));
  chain.steps.push_back(on(c).act("kill.click2", js("tid('kill-button').click(); return true;")));
  chain.steps.push_back(on(c).wait_for("kill.active", js("return text(tid('kill-state')) === 'Orvu is active' ? true : null;")));
  chain.steps.push_back(on(c).act("kill.backend2", js(ipc_body("orvu_is_killed", Json::object()))));

  // Ambient Tasks: a new focus task made through the dialog lands in the back end.
  open_page(chain, c, "ambient", "new-task");
  chain.steps.push_back(on(c).wait_for("ambient.builtin", js(
      "return tids('ambient-row').some((r) => r.textContent.includes('Disk-full guard')) ? true : null;")));
  chain.steps.push_back(on(c).act("ambient.open", js("tid('new-task').click(); return true;")));
  chain.steps.push_back(on(c).wait_for("ambient.dialog", js(fmt::format(
      "const i = tid('task-name'); const f = button(document, 'focus'); if (!i || !f) return null;"
      " f.click();"
      " const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(i), 'value').set;"
      " set.call(i, '{}'); i.dispatchEvent(new Event('input', {{bubbles: true}})); return true;",
      kTaskName))));
  chain.steps.push_back(on(c).shot("page-ambient-dialog"));
  chain.steps.push_back(on(c).act("ambient.create", js("tid('task-create').click(); return true;")));
  chain.steps.push_back(on(c).wait_for("ambient.row", js(fmt::format(
      "return tids('ambient-row').some((r) => r.textContent.includes('{}')) ? true : null;", kTaskName))));
  chain.steps.push_back(on(c).act("ambient.list", js(ipc_body("ambient_list", Json::object()))));
  chain.steps.push_back(on(c).shot("page-ambient"));

  // The SVG world map draws every country of the bundled world data, then the other views.
  open_page(chain, c, "map", "countries");
  chain.steps.push_back(on(c).wait_for("map.drawn", js(
      "const n = document.querySelectorAll('[data-testid=\"countries\"] path').length;"
      " return n === 177 ? {countries: n, points: tids('map-point').length, labels: tids('map-label').length} : null;")));
  chain.steps.push_back(on(c).shot("svg-world-map"));
  for (const char* page : {"story", "room", "skeleton"}) {
    chain.steps.push_back([page](std::function<void()> next) {
      record().phase = page;
      next();
    });
    chain.steps.push_back(on(c).act(std::string("nav.") + page,
                              js(fmt::format("window.__left = true; location.assign('/?page={}'); return true;", page))));
    chain.steps.push_back(on(c).wait_for(std::string("opened.") + page, js(fmt::format(
        "const h = document.querySelector('[data-harness=\"{}\"]');"
        " return !window.__left && h && !h.textContent.includes('Loading…') ? true : null;", page)), kLoadTimeoutMs));
    chain.steps.push_back(on(c).shot(std::string("page-") + page));
  }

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
  // Late loads (workers, language modules) get a moment to show up.
  chain.steps.push_back([](std::function<void()> next) { after_ms(1500, next); });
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

TEST_F(InterfacePagesWindow, PermissionCenterGrantsListsExpiresAndRevokes) {
  ASSERT_TRUE(seen("grant.line").is_string()) << seen("grant.line");
  const Json& listed = seen("grant.listed");
  ASSERT_EQ(listed["ok"], true) << listed;
  std::vector<std::pair<std::string, std::string>> scopes;
  for (auto& s : listed["value"]) scopes.emplace_back(s["category"].get<std::string>(), s.value("note", ""));
  EXPECT_EQ(scopes, (std::vector<std::pair<std::string, std::string>>{{"open_app", "Granted via Permission Center · 1h"}}));

  EXPECT_EQ(seen("expire.grant")["r"]["ok"], true) << seen("expire.grant");
  EXPECT_TRUE(seen("expire.before").is_string()) << "the short grant was not shown while it lasted";
  EXPECT_EQ(seen("expire.after"), Json({{"lines", 0}})) << "an ended grant is still shown";

  EXPECT_EQ(seen("revoke.done"), true);
  ASSERT_EQ(seen("revoke.listed")["ok"], true) << seen("revoke.listed");
  for (auto& s : seen("revoke.listed")["value"]) EXPECT_NE(s["category"], "open_app") << s;
}

TEST_F(InterfacePagesWindow, KillSwitchShowsTheBackEndAndRefusesGatedActions) {
  EXPECT_EQ(seen("kill.initial"), true);
  EXPECT_EQ(seen("kill.paused"), true);
  EXPECT_EQ(seen("kill.backend"), Json({{"id", seen("kill.backend")["id"]}, {"ok", true}, {"value", true}}));
  const Json& w = seen("kill.write");
  EXPECT_EQ(w["ok"], false) << w;
  EXPECT_NE(dump_json(w).find(kKilledText), std::string::npos) << w;
  EXPECT_FALSE(std::filesystem::exists(record().home + "/should-not-exist.txt"));
  EXPECT_EQ(seen("kill.active"), true);
  EXPECT_EQ(seen("kill.backend2")["value"], false) << seen("kill.backend2");
}

TEST_F(InterfacePagesWindow, AmbientTasksCreatesATaskInTheBackEnd) {
  EXPECT_EQ(seen("ambient.builtin"), true) << "the built-in tasks were not listed";
  ASSERT_EQ(seen("ambient.row"), true) << "the new task did not appear";
  const Json& list = seen("ambient.list");
  ASSERT_EQ(list["ok"], true) << list;
  std::vector<Json> made;
  for (auto& t : list["value"])
    if (t["name"] == kTaskName) made.push_back(t);
  ASSERT_EQ(made.size(), 1u) << list;
  EXPECT_TRUE(g_regex_match_simple("^u_[0-9a-z]+$", made[0]["id"].get<std::string>().c_str(), GRegexCompileFlags{},
                                   GRegexMatchFlags{}))
      << made[0];
  EXPECT_EQ(made[0]["trigger_kind"], "focus");
  EXPECT_EQ(made[0]["trigger_spec"], "cursor");
  EXPECT_EQ(made[0]["enabled"], true);
  EXPECT_EQ(parse_json(made[0]["action_spec"].get<std::string>()).value_or(Json(nullptr)),
            Json({{"kind", "chat"}, {"prompt", "Summarize what I did today."}}));
}

TEST_F(InterfacePagesWindow, SvgMapDrawsEveryCountry) {
  const Json& m = seen("map.drawn");
  ASSERT_TRUE(m.is_object()) << m;
  EXPECT_EQ(m["countries"], 177);
  EXPECT_GE(m["points"].get<int>(), 6);
  EXPECT_GE(m["labels"].get<int>(), 3);
  for (const char* page : {"story", "room", "skeleton"}) EXPECT_EQ(seen(std::string("opened.") + page), true) << page;
}

TEST_F(InterfacePagesWindow, ScreenshotsOfEveryPageWritten) {
  testing::expect_pictures(record().shots, {"page-permissions", "page-permissions-paused", "page-ambient-dialog",
                                            "page-ambient", "svg-world-map", "page-story", "page-room", "page-skeleton",
                                            "page-editor"});
}

TEST_F(InterfacePagesWindow, EditorLoadsWithNoRequestOutsideTheProgramsOrigin) {
  ASSERT_FALSE(seen("no_view").is_boolean()) << "the window's web view was not found";
  EXPECT_EQ(seen("editor.text"), true) << "the editor did not show its text";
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
