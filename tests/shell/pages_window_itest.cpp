// The embedded interface pages in the real window under Xvfb, against the real back end, for what
// only the window does: the pages reach the back end through the native bridge, the editor loads
// with no request outside the program's origin, as the web view itself reports its resource loads,
// and the kill switch pressed from the page answers at once during a slow approved command and ends it.
// What the pages do with the back end (grants, the kill switch, tasks, the map) is the browser
// tests' part (ui/e2e/pages.test.mjs). Each page opened is photographed in the window.
//
// The shell runs once, in-process; a chain of steps drives the `main` window and records what it
// saw; the tests below check the record.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "core/paths.hpp"
#include "support/proc_scan.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using shell::testing::Control;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
constexpr int kStepTimeoutMs = 20000;
constexpr const char* kWindow = "main";
// The approved command's one argument, on nothing else on the machine.
const std::string kSleepArg = testing::unique_sleep_arg(77);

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

// The same steps with `ipc` from the page bridge as well.
testing::PageSteps with_ipc(Control& c) {
  testing::PageSteps s = on(c);
  s.prelude += testing::kIpcPrelude;
  return s;
}

// A page script that sends `cmd` once, without awaiting it, and answers its reply record once it
// has come (null until then), kept in `window[slot]`.
std::string call_once(const std::string& slot, const std::string& cmd, const Json& args) {
  return fmt::format(
      "if (!('{0}' in window)) {{ window['{0}'] = null; ipc({1}, {2}).then((r) => {{ window['{0}'] = r; }}); }}"
      " return window['{0}'];",
      slot, dump_json(Json(cmd)), dump_json(args));
}

// A C++ check polled on the window's thread until it holds or `timeout_ms` pass; keeps whether it held.
testing::Step poll_here(std::string name, std::function<bool()> cond, int timeout_ms = kStepTimeoutMs) {
  return [name, cond, timeout_ms](std::function<void()> next) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [name, cond, deadline, next, attempt] {
      const bool held = cond();
      if (held || g_get_monotonic_time() > deadline) {
        record().seen[name] = held;
        return next();
      }
      testing::after_ms(20, [attempt] { (*attempt)(); });
    };
    (*attempt)();
  };
}

// The kill switch from the page while an approved `sleep` runs: the switch and a quick read answer
// while the command is still running, the command answers an error naming the kill switch, and its
// child is gone. The switch is turned off again for the pages after.
void kill_switch_steps(StepChain& chain, Control& c) {
  const Json run_args = {{"a", {{"program", "sleep"}, {"args", Json::array({kSleepArg})}, {"timeout_ms", 600000},
                                {"token", "approve:window-test"}}}};
  chain.steps.push_back(with_ipc(c).act("kill.start", js(call_once("__run", "orvu_run_command", run_args))));
  chain.steps.push_back(poll_here("kill.child_started", [] { return !testing::pids_with_arg(kSleepArg).empty(); }));
  chain.steps.push_back(with_ipc(c).wait_for("kill.quick_during", js(call_once("__quick1", "orvu_is_killed", Json::object()))));
  chain.steps.push_back(with_ipc(c).act("kill.run_before_switch", js("return window.__run;")));
  chain.steps.push_back(with_ipc(c).wait_for("kill.set", js(call_once("__set", "orvu_set_killed", {{"killed", true}}))));
  chain.steps.push_back(with_ipc(c).wait_for("kill.quick_after", js(call_once("__quick2", "orvu_is_killed", Json::object()))));
  chain.steps.push_back(with_ipc(c).wait_for("kill.run", js("return window.__run;")));
  chain.steps.push_back(poll_here("kill.child_gone", [] { return testing::pids_with_arg(kSleepArg).empty(); }));
  chain.steps.push_back(with_ipc(c).wait_for("kill.unset", js(call_once("__unset", "orvu_set_killed", {{"killed", false}}))));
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

  kill_switch_steps(chain, c);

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

TEST_F(InterfacePagesWindow, KillSwitchAnswersAndEndsAnApprovedCommandInTheWindow) {
  ASSERT_EQ(seen("kill.child_started"), true) << "the approved command's child never showed in /proc";
  // A quick command answered while the approved command was still running.
  EXPECT_EQ(testing::reply_value(seen("kill.quick_during")), false) << seen("kill.quick_during").dump();
  EXPECT_TRUE(seen("kill.run_before_switch").is_null()) << "the command ended before the switch: "
                                                         << seen("kill.run_before_switch").dump();
  // The switch answered, and quick reads still answer while the command is being stopped.
  EXPECT_TRUE(seen("kill.set").is_object() && seen("kill.set").value("ok", false)) << seen("kill.set").dump();
  EXPECT_EQ(testing::reply_value(seen("kill.quick_after")), true) << seen("kill.quick_after").dump();
  // The command answered an error naming the kill switch, and its child is gone.
  const Json err = testing::reply_error(seen("kill.run"));
  EXPECT_NE(err, Json("<answered>")) << seen("kill.run").dump();
  EXPECT_NE(err.dump().find("kill switch"), std::string::npos) << seen("kill.run").dump();
  EXPECT_EQ(seen("kill.child_gone"), true) << "the approved command's child outlived the kill switch";
  EXPECT_TRUE(seen("kill.unset").is_object() && seen("kill.unset").value("ok", false)) << seen("kill.unset").dump();
  // A child left by a failure is not left running after the test.
  for (uint32_t pid : testing::pids_with_arg(kSleepArg)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(InterfacePagesWindow, ScreenshotsOfEveryPageWritten) {
  testing::expect_pictures(record().shots, {"page-permissions", "page-ambient", "page-editor"});
}

TEST_F(InterfacePagesWindow, EditorLoadsWithNoRequestOutsideTheProgramsOrigin) {
  ASSERT_FALSE(seen("no_view").is_boolean()) << "the window's web view was not found";
  EXPECT_EQ(seen("editor.text"), true) << "the editor did not show its text";
  EXPECT_EQ(seen("editor.coloured"), true) << "the editor's tokenizer was not loaded";
  const std::string own = std::string(config::kPageOrigin) + "/";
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
