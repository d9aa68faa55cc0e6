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
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "auth/pending_handshake.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "core/paths.hpp"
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
constexpr const char* kKilledText = "Orvu paused (kill switch)";
constexpr const char* kTaskName = "Editor focus briefing";

// Page-side helpers every step may use.
constexpr const char* kDomPrelude = R"JS(
const tid = (t, root = document) => root.querySelector(`[data-testid="${t}"]`);
const tids = (t, root = document) => [...root.querySelectorAll(`[data-testid="${t}"]`)];
const button = (root, text) => root && [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
const text = (el) => (el ? el.textContent.trim() : null);
)JS";

struct Record {
  int rc = -1;
  bool real_ui = false;
  std::map<std::string, Json> seen;
  std::map<std::string, std::string> shots;  // name -> file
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
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
    if (gw && GDK_IS_X11_WINDOW(gw) && gdk_x11_window_get_xid(gw) == xid) found = find_web_view(GTK_WIDGET(l->data));
  }
  g_list_free(tops);
  return found;
}

void on_resource_load(GObject*, GObject* resource, GObject*, gpointer) {
  gchar* uri = nullptr;
  g_object_get(resource, "uri", &uri, nullptr);
  record().loads.emplace_back(record().phase, uri ? uri : "");
  g_free(uri);
}

// ---- steps ------------------------------------------------------------------------------------

using Step = std::function<void(std::function<void()>)>;

// Runs a script once and records its result.
Step act(Control& c, std::string name, std::function<std::string()> body) {
  return [&c, name, body](std::function<void()> next) {
    std::fprintf(stderr, "[pages] %s\n", name.c_str());
    c.run_js(kWindow, std::string(kDomPrelude) + body(), [name, next](bool ok, std::string t) {
      record().seen[name] = ok ? parse_json(t).value_or(Json(t)) : Json({{"js_error", t}});
      next();
    });
  };
}

// Runs a script until it answers something other than null or false, and records that (null
// after the time limit).
Step wait_for(Control& c, std::string name, std::function<std::string()> body, int timeout_ms = kStepTimeoutMs) {
  return [&c, name, body, timeout_ms](std::function<void()> next) {
    std::fprintf(stderr, "[pages] wait %s\n", name.c_str());
    poll_page(c, kWindow, std::string(kDomPrelude) + body(),
              [](const Json& v) { return !v.is_null() && v != Json(false); }, timeout_ms, [name, next](Json v) {
                record().seen[name] = v;
                next();
              });
  };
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
  chain.steps.push_back(act(c, "nav." + page, js(fmt::format(
      "window.__left = true; location.assign('/?page={}'); return true;", page))));
  chain.steps.push_back(wait_for(c, "opened." + page, js(fmt::format(
      "return !window.__left && document.querySelector('[data-harness=\"{}\"]') && tid('{}')"
      " ? {{native: document.documentElement.dataset.velmoNative === '1'}} : null;",
      page, testid)), kLoadTimeoutMs));
}

// A picture of the `main` window, after the page has had a moment to paint.
Step shot(Control& c, std::string name) {
  return [&c, name](std::function<void()> next) {
    after_ms(400, [&c, name, next] {
      const char* dir = std::getenv("VELMO_TEST_ARTIFACTS");
      std::string out = fmt::format("{}/{}.png", dir && *dir ? dir : "/tmp", name);
      std::string cmd = fmt::format("import -window {:#x} '{}'", c.x11_window(kWindow), out);
      if (std::system(cmd.c_str()) == 0) record().shots[name] = out;
      next();
    });
  };
}

void build_steps(StepChain& chain, Control& c) {
  Record& rec = record();
  // Wait for the embedded interface in `main` to be up (index page mounted).
  chain.steps.push_back(wait_for(c, "index", js("return document.readyState === 'complete' && "
                                                "document.documentElement.dataset.velmoNative === '1';"),
                                 kLoadTimeoutMs));

  // Permission Center: grant open_app for an hour from the page; the back end lists it.
  open_page(chain, c, "permissions", "permission-center");
  chain.steps.push_back(act(c, "grant.click", js("const b = button(tid('category-open_app'), '+1h');"
                                                 " if (!b) return null; b.click(); return true;")));
  chain.steps.push_back(wait_for(c, "grant.line", js(
      "const l = tid('scope-line', tid('category-open_app')); const t = text(l);"
      " return t && /^✓ Scope active — expires in (59m|1h 0m)$/.test(t) ? t : null;")));
  chain.steps.push_back(act(c, "grant.listed", js(ipc_body("perception_list_scopes", Json::object()))));
  chain.steps.push_back(shot(c, "page-permissions"));

  // A grant that ends while the page is open is gone at the next opening.
  chain.steps.push_back(act(c, "expire.grant", js(std::string(testing::kIpcPrelude) +
      "const ends = Date.now() + 1500;"
      " const r = await ipc('perception_grant_scope', {grant: {category: 'file_ops', allow_until: ends,"
      " allow_paths: '/tmp', allow_pattern: null, note: 'itest'}}); return {ends, r};")));
  open_page(chain, c, "permissions", "permission-center");
  chain.steps.push_back(wait_for(c, "expire.before", js(
      "const t = text(tid('scope-line', tid('category-file_ops')));"
      " return t === '✓ Scope active — expires in 0m · restricted to /tmp' ? t : null;")));
  chain.steps.push_back(wait_for(c, "expire.passed", [] {
    const Json& g = record().seen["expire.grant"];
    const double ends = g.is_object() && g.contains("ends") ? g["ends"].get<double>() : 0;
    return fmt::format("return Date.now() > {} ? true : null;", ends);
  }));
  open_page(chain, c, "permissions", "permission-center");
  chain.steps.push_back(wait_for(c, "expire.after", js(
      "const row = tid('category-file_ops'); return button(row, '—') ? {lines: tids('scope-line', row).length} : null;")));

  // Revoke the hour grant from the page.
  chain.steps.push_back(act(c, "revoke.click", js("const b = button(tid('category-open_app'), 'Revoke');"
                                                  " if (!b) return null; b.click(); return true;")));
  chain.steps.push_back(wait_for(c, "revoke.done", js("return button(tid('category-open_app'), '—') ? true : null;")));
  chain.steps.push_back(act(c, "revoke.listed", js(ipc_body("perception_list_scopes", Json::object()))));

  // The kill switch shows the back end's state; while on, a gated action is refused.
  chain.steps.push_back(wait_for(c, "kill.initial", js("return text(tid('kill-state')) === 'Orvu is active' ? true : null;")));
  chain.steps.push_back(act(c, "kill.click", js("tid('kill-button').click(); return true;")));
  chain.steps.push_back(wait_for(c, "kill.paused", js("return text(tid('kill-state')) === 'Orvu is paused' ? true : null;")));
  chain.steps.push_back(act(c, "kill.backend", js(ipc_body("orvu_is_killed", Json::object()))));
  chain.steps.push_back(shot(c, "page-permissions-paused"));
  chain.steps.push_back(act(c, "kill.write", [&rec] {
    return ipc_body("orvu_file_write", Json{{"a", {{"path", rec.home + "/should-not-exist.txt"},
                                                   {"content", "x"}, {"token", "itest"}}}});
  }));
  chain.steps.push_back(act(c, "kill.click2", js("tid('kill-button').click(); return true;")));
  chain.steps.push_back(wait_for(c, "kill.active", js("return text(tid('kill-state')) === 'Orvu is active' ? true : null;")));
  chain.steps.push_back(act(c, "kill.backend2", js(ipc_body("orvu_is_killed", Json::object()))));

  // Ambient Tasks: a new focus task made through the dialog lands in the back end.
  open_page(chain, c, "ambient", "new-task");
  chain.steps.push_back(wait_for(c, "ambient.builtin", js(
      "return tids('ambient-row').some((r) => r.textContent.includes('Disk-full guard')) ? true : null;")));
  chain.steps.push_back(act(c, "ambient.open", js("tid('new-task').click(); return true;")));
  chain.steps.push_back(wait_for(c, "ambient.dialog", js(fmt::format(
      "const i = tid('task-name'); const f = button(document, 'focus'); if (!i || !f) return null;"
      " f.click();"
      " const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(i), 'value').set;"
      " set.call(i, '{}'); i.dispatchEvent(new Event('input', {{bubbles: true}})); return true;",
      kTaskName))));
  chain.steps.push_back(shot(c, "page-ambient-dialog"));
  chain.steps.push_back(act(c, "ambient.create", js("tid('task-create').click(); return true;")));
  chain.steps.push_back(wait_for(c, "ambient.row", js(fmt::format(
      "return tids('ambient-row').some((r) => r.textContent.includes('{}')) ? true : null;", kTaskName))));
  chain.steps.push_back(act(c, "ambient.list", js(ipc_body("ambient_list", Json::object()))));
  chain.steps.push_back(shot(c, "page-ambient"));

  // The SVG world map draws every country of the bundled world data, then the other views.
  open_page(chain, c, "map", "countries");
  chain.steps.push_back(wait_for(c, "map.drawn", js(
      "const n = document.querySelectorAll('[data-testid=\"countries\"] path').length;"
      " return n === 177 ? {countries: n, points: tids('map-point').length, labels: tids('map-label').length} : null;")));
  chain.steps.push_back(shot(c, "svg-world-map"));
  for (const char* page : {"story", "room", "skeleton"}) {
    chain.steps.push_back([page](std::function<void()> next) {
      record().phase = page;
      next();
    });
    chain.steps.push_back(act(c, std::string("nav.") + page,
                              js(fmt::format("window.__left = true; location.assign('/?page={}'); return true;", page))));
    chain.steps.push_back(wait_for(c, std::string("opened.") + page, js(fmt::format(
        "const h = document.querySelector('[data-harness=\"{}\"]');"
        " return !window.__left && h && !h.textContent.includes('Loading…') ? true : null;", page)), kLoadTimeoutMs));
    chain.steps.push_back(shot(c, std::string("page-") + page));
  }

  // The editor: Monaco with its languages from the program itself.
  chain.steps.push_back([](std::function<void()> next) {
    record().phase = "editor";
    next();
  });
  // (Monaco writes spaces as no-break spaces.)
  chain.steps.push_back(act(c, "nav.editor", js("window.__left = true; location.assign('/?page=editor'); return true;")));
  chain.steps.push_back(wait_for(c, "editor.text", js(
      "const v = document.querySelector('.monaco-editor .view-lines');"
      " return !window.__left && v && v.textContent.replace(/\\s+/g, ' ').includes('Welcome to Velmo Agent') ? true : null;"),
      kLoadTimeoutMs));
  // Late loads (workers, language modules) get a moment to show up.
  chain.steps.push_back([](std::function<void()> next) { after_ms(1500, next); });
  chain.steps.push_back(shot(c, "page-editor"));
}

void run_scenario() {
  Record& rec = record();
  rec.real_ui = assets::find("/index.html") != nullptr;
  if (!rec.real_ui) return;
  rec.home = std::string(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "/tmp") + "/pages-home";
  std::filesystem::create_directories(rec.home);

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
    if (GtkWidget* view = web_view_of(c.x11_window(kWindow)))
      g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load), nullptr);
    else
      rec.seen["no_view"] = true;
    build_steps(chain, c);
    chain.next();
  };
  std::string arg0 = "pages_window_itest";
  char* argv[] = {arg0.data(), nullptr};
  rec.rc = shell::testing::run(1, argv, ctx, table, state, std::move(opts));
}

class InterfacePagesWindow : public ::testing::Test {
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
  for (const char* name : {"page-permissions", "page-permissions-paused", "page-ambient-dialog", "page-ambient",
                           "svg-world-map", "page-story", "page-room", "page-skeleton", "page-editor"}) {
    auto it = record().shots.find(name);
    ASSERT_NE(it, record().shots.end()) << name;
    struct stat st{};
    ASSERT_EQ(stat(it->second.c_str(), &st), 0) << it->second;
    EXPECT_GT(st.st_size, 1000) << it->second;
  }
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
