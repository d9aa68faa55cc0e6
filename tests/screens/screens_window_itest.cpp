// Every screen of the frame in the real window under Xvfb, as a screen-reader and keyboard user
// meets it: each screen is opened by pressing its navigation button through AT-SPI, its main
// controls are found by role and accessible name through AT-SPI with the program's own element
// search, and the keyboard alone reaches a control by Tab (every stop on the way has a name), acts
// on it with Enter or Space, and Escape closes the dialog it opened. Pictures of every screen, light
// and dark, go to $VELMO_TEST_ARTIFACTS.
//
// The AT-SPI side runs in a child process (this program again, one helper test): the window's
// process answers its own accessibility calls on the window's thread, which must stay free. It uses
// the application-wide search the element commands use, which reaches into the page the web
// process serves.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_driver/ax_search.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "core/glib_ptr.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"
#include "support/wait.hpp"
#include "support/window_steps.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace velmo::core;

namespace velmo {
namespace {

using shell::testing::Control;
using testing::after_ms;
using testing::Step;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
// What a step waits for comes soon; only a fault reaches the shared generous limit.
constexpr int kStepTimeoutMs = static_cast<int>(testing::kGenerousWait.count());
constexpr int kMaxTabs = 40;
// How often the focus is read after a Tab before it is taken as where the Tab left it (50 ms apart).
constexpr int kLooksPerTab = 100;
constexpr const char* kWindow = "main";
constexpr const char* kHelperPid = "VELMO_SCREENS_AX_PID";
constexpr const char* kHelperRequest = "VELMO_SCREENS_AX_REQUEST";
constexpr const char* kHelperOut = "VELMO_SCREENS_AX_OUT";

// A control as AT-SPI shows it: its control type as the element search names it, and its name.
struct Ax {
  const char* role;
  const char* name;
};

// What the keyboard does on a screen: Tab until `target` has the focus, press `keys`, and `acted`
// (a page script) holds. When `dialog` is set the keys opened a dialog of that name, which Escape
// closes. `undo` (a page script) puts back what the keys changed.
struct Keys {
  Ax target;
  std::vector<unsigned long> keys;  // X keysyms
  std::string acted;
  const char* dialog = nullptr;
  const char* undo = nullptr;
};

struct ScreenCase {
  const char* id;
  const char* title;
  std::vector<Ax> controls;
  Keys keys;
};

// A script that holds once the tab named `name` is the selected one.
std::string tab_selected(const char* name) {
  return fmt::format(
      "return [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === {})?.getAttribute('aria-selected') === 'true';",
      dump_json(Json(name)));
}

// The page-side helpers: the focused element's role and accessible name, read as a screen reader
// would (explicit role or the tag's, then aria-labelledby, aria-label, a label, the text).
constexpr const char* kFocusProbe = R"JS(
const el = document.activeElement;
const role = (e) => {
  const r = e.getAttribute('role');
  if (r) return r;
  const t = e.tagName.toLowerCase();
  if (t === 'input') return ['checkbox', 'radio', 'range', 'button', 'submit', 'file'].includes(e.type) ? e.type : 'textbox';
  return { button: 'button', a: 'link', textarea: 'textbox', select: 'combobox', h1: 'heading', summary: 'summary' }[t] || t;
};
const text = (e) => (e?.textContent || '').replace(/\s+/g, ' ').trim();
// A label's own words, without the text of the control it wraps.
const labelText = (l) => [...l.childNodes].filter((n) => !n.contains(el)).map((n) => n.textContent).join(' ').replace(/\s+/g, ' ').trim();
const name = (e) => {
  const by = e.getAttribute('aria-labelledby');
  if (by) return by.split(/\s+/).map((id) => text(document.getElementById(id))).join(' ').trim();
  if (e.getAttribute('aria-label')) return e.getAttribute('aria-label').trim();
  if (e.labels && e.labels.length) return labelText(e.labels[0]);
  if (['button', 'link', 'tab', 'heading', 'summary', 'switch', 'menuitem', 'option'].includes(role(e))) return text(e) || e.title || '';
  return e.title || e.placeholder || '';
};
if (!el || el === document.body) return { role: 'none', name: '' };
return { role: role(el), name: name(el) };
)JS";

// One item in the media library, written where the library keeps its index, before the Media
// screen first loads it.
constexpr const char* kMediaPrompt = "A red kite over green hills";
std::string seed_media_script() {
  Json item = {{"id", "m-kite"}, {"kind", "image"}, {"created_at", "2026-01-02T03:04:05.000Z"}, {"prompt", kMediaPrompt},
               {"model", "m"}, {"provider", "p"}, {"cost_usd", 0}, {"session_id", "s"}, {"project_id", nullptr},
               {"remote_url", "velmo://localhost/no-such-image.png"}};
  Json lib = {{"version", 1}, {"items", Json::array({item})}};
  return fmt::format(
      "const base = (await ipc('plugin:path|resolve_directory', {{ directory: 15 }})).value;"
      " const dir = base.replace(/\\/+$/, '') + '/velmo-agent/media';"
      " await ipc('plugin:fs|mkdir', {{ path: dir, options: {{ recursive: true }} }});"
      " return await ipc('plugin:fs|write_text_file', {{ path: dir + '/meta.json', data: {} }});",
      dump_json(Json(lib.dump())));
}

// The cases: the main controls of each screen as a screen-reader user looks for them (control
// types as the element search names them), and one keyboard path per screen. The store is empty,
// so each screen shows its first state.
const std::vector<ScreenCase>& cases() {
  static const std::string kite = std::string("Delete ") + kMediaPrompt;
  static const std::vector<ScreenCase> c = {
      {"memory", "Memory",
       {{"TabItem", "Overview"}, {"TabItem", "Search"}, {"TabItem", "SQL"}, {"Button", "Tidy now"}, {"Button", "Export…"},
        {"Button", "Import…"}},
       {{"TabItem", "Overview"}, {XK_Right}, tab_selected("Search")}},
      {"world", "World",
       {{"CheckBox", "Learn from activity"}, {"Button", "Re-ingest now"}, {"Button", "Reset…"}, {"TabItem", "Entities"},
        {"TabItem", "Planner context"}, {"ComboBox", "Kind"}, {"Edit", "Name contains"}},
       {{"Button", "Reset…"}, {XK_Return}, "return !!document.querySelector('[role=\"dialog\"]');", "Reset the world model?"}},
      {"autonomy", "Autonomy",
       {{"TabItem", "Permissions"}, {"TabItem", "Scope grants"}, {"TabItem", "Recent actions"},
        {"CheckBox", "Foreground window perception"}, {"Button", "File operations +1h"}},
       {{"TabItem", "Permissions"}, {XK_End}, tab_selected("Recent actions"),
        nullptr, "[...document.querySelectorAll('[role=tab]')][0].click(); return true;"}},
      {"workspace", "Workspace",
       {{"Button", "Open Folder…"}, {"Edit", "Folder path"}, {"TabItem", "Files"}, {"TabItem", "Source control"},
        {"TabItem", "Run command"}, {"TabItem", "New project"}},
       {{"TabItem", "Files"}, {XK_Right}, tab_selected("Source control")}},
      {"machine", "Machine",
       {{"TabItem", "Health"}, {"TabItem", "Disks"}, {"TabItem", "Services"}, {"TabItem", "Processes"}, {"TabItem", "Tasks"},
        {"TabItem", "Logs"}},
       {{"TabItem", "Health"}, {XK_Right}, tab_selected("Disks")}},
      {"media", "Media",
       {{"CheckBox", kMediaPrompt}, {"Button", kite.c_str()}, {"Button", "Delete selected (0)"}},
       {{"Button", kite.c_str()}, {XK_Return}, "return !!document.querySelector('[role=\"dialog\"]');", "Delete this item?"}},
      {"intelligence", "Intelligence",
       {{"Edit", "Situation JSON"}, {"Button", "Load situation"}},
       {{"Button", "Load situation"}, {XK_space}, "return !!document.querySelector('[data-testid=\"toast\"][data-kind=\"err\"]');"}},
      {"plugins", "Plugins",
       {{"Edit", "Manifest (JSON)"}, {"Edit", "Signature (minisign)"}, {"Button", "Verify and install"}},
       {{"Edit", "Manifest (JSON)"}, {XK_x}, "return document.activeElement.value === 'x';",
        nullptr, "const t = document.activeElement; Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, ''); t.dispatchEvent(new Event('input', { bubbles: true })); return true;"}},
      {"settings", "Settings",
       {{"ComboBox", "Provider"}, {"Edit", "API key"}, {"CheckBox", "Local Mode"}, {"Button", "Sign in with the browser"},
        {"RadioButton", "Dark"}, {"Button", "Zoom in"}, {"Button", "Check for updates"}, {"CheckBox", "Allow remote control"}},
       {{"Button", "Zoom in"}, {XK_Return}, "return document.querySelector('[aria-label=\"Zoom level\"]')?.textContent.includes('110');",
        nullptr, "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Actual size').click(); return true;"}},
  };
  return c;
}

struct Record : testing::WindowRecord {};

Record& record() {
  static Record r;
  return r;
}

testing::PageSteps on(Control& c) {
  return {.c = &c, .window = kWindow, .seen = &record().seen, .shots = &record().shots,
          .prelude = testing::kIpcPrelude, .log = "[screens]",
          .timeout_ms = kStepTimeoutMs, .shot_delay_ms = 400};
}

// ---- AT-SPI from a child process -------------------------------------------------------------

// Runs the helper test in a child with `request` (JSON: {op: "press"|"find", controls: [[role, name]]})
// and keeps what it wrote under `key` ({"error": ...} when it could not run).
Step atspi_step(const std::string& key, Json request) {
  return [key, request = std::move(request)](std::function<void()> next) {
    std::fprintf(stderr, "[screens] atspi %s\n", key.c_str());
    testing::run_atspi_helper("ScreensAtspiHelper.Run", {kHelperPid, kHelperRequest, kHelperOut}, request,
                              fmt::format("{}/velmo-screens-ax-{}-{}.json", g_get_tmp_dir(), ::getpid(), key),
                              [key, next](Json answer) {
                                record().seen[key] = std::move(answer);
                                next();
                              });
  };
}

Json controls_json(const std::vector<Ax>& controls) {
  Json a = Json::array();
  for (const auto& x : controls) a.push_back(Json::array({x.role, x.name}));
  return a;
}

// ---- keys through XTest ----------------------------------------------------------------------

void x_keys(unsigned long window, const std::vector<KeySym>& keys) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  if (window) XSetInputFocus(d, window, RevertToParent, CurrentTime);
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

// A step that sends `key` to the window and gives the page a moment.
Step key_step(Control& c, unsigned long key, int settle_ms = 150) {
  return [&c, key, settle_ms](std::function<void()> next) {
    x_keys(c.x11_window(kWindow), {static_cast<KeySym>(key)});
    after_ms(settle_ms, next);
  };
}

// Presses Tab until the focused element is `target`, keeping every stop (role and name) under
// `key`: {"stops": [...], "reached": bool}. After each Tab the focus is read until it has moved (a
// busy page takes its time with a key), so no stop is passed over unseen.
Step tab_until(Control& c, const std::string& key, Ax target) {
  return [&c, key, target](std::function<void()> next) {
    std::fprintf(stderr, "[screens] tab to %s\n", target.name);
    struct Walk {
      Json stops = Json::array();
      std::string last;  // the focus before the latest Tab, as the probe gave it
      std::function<void(int)> press;
      std::function<void(int, int)> look;
    };
    auto w = std::make_shared<Walk>();
    const std::string want_name = target.name;
    const auto finish = [key, w, next](bool reached) {
      record().seen[key] = {{"stops", w->stops}, {"reached", reached}};
      w->press = nullptr;  // the walk's steps hold the walk: let it go
      w->look = nullptr;
      next();
    };
    w->press = [&c, w](int left) {
      x_keys(c.x11_window(kWindow), {XK_Tab});
      w->look(left, kLooksPerTab);
    };
    w->look = [&c, w, want_name, finish](int left, int looks) {
      after_ms(50, [&c, w, want_name, finish, left, looks] {
        c.run_js(kWindow, kFocusProbe, [w, want_name, finish, left, looks](bool ok, std::string t) {
          // Still where the last Tab found it: look again while there is time.
          if (ok && t == w->last && looks > 1) return w->look(left, looks - 1);
          Json stop = ok ? parse_json(t).value_or(Json(t)) : Json({{"js_error", t}});
          w->stops.push_back(stop);
          w->last = ok ? t : std::string();
          const bool reached = stop.is_object() && stop.value("name", "") == want_name;
          if (reached || left <= 1) return finish(reached);
          w->press(left - 1);
        });
      });
    };
    c.run_js(kWindow, kFocusProbe, [w](bool ok, std::string t) {
      w->last = ok ? t : std::string();
      w->press(kMaxTabs);
    });
  };
}

// ---- the run ---------------------------------------------------------------------------------

void build_steps(StepChain& chain, Control& c) {
  auto& s = chain.steps;
  s.push_back(testing::resize_window(c, kWindow, 1000, 700));
  s.push_back(on(c).wait_for("frame",
      "return document.documentElement.dataset.velmoNative === '1' && !!document.querySelector('nav[aria-label=\"Screens\"]');",
      kLoadTimeoutMs));
  s.push_back(on(c).act("media.seed", seed_media_script()));
  for (const auto& sc : cases()) {
    const std::string id = sc.id;
    s.push_back(atspi_step("nav." + id, {{"op", "press"}, {"controls", Json::array({Json::array({"Button", sc.title})})}}));
    s.push_back(on(c).wait_for("heading." + id, fmt::format(
        "const h = document.querySelector('main h1'); return h && h.textContent.trim() === {} && document.activeElement === h;",
        dump_json(Json(sc.title)))));
    s.push_back(on(c).act("toasts." + id, "return [...document.querySelectorAll('[data-testid=\"toast\"]')].map((t) => t.textContent);"));
    s.push_back(atspi_step("ax." + id, {{"op", "find"}, {"controls", controls_json(sc.controls)}}));
    // The keyboard from the heading the navigation left the focus on.
    s.push_back(tab_until(c, "tab." + id, sc.keys.target));
    for (unsigned long k : sc.keys.keys) s.push_back(key_step(c, k, 300));
    s.push_back(on(c).wait_for("acted." + id, sc.keys.acted));
    if (sc.keys.dialog) {
      s.push_back(on(c).wait_for("dialog." + id, fmt::format(
          "const d = document.querySelector('[role=\"dialog\"]'); return !!d && d.contains(document.activeElement) &&"
          " (d.getAttribute('aria-label') || document.getElementById(d.getAttribute('aria-labelledby'))?.textContent) === {};",
          dump_json(Json(sc.keys.dialog)))));
      s.push_back(key_step(c, XK_Escape, 300));
      s.push_back(on(c).wait_for("escaped." + id, "return !document.querySelector('[role=\"dialog\"]');"));
    }
    if (sc.keys.undo) s.push_back(on(c).act("undo." + id, sc.keys.undo));
    for (bool dark : {false, true}) {
      s.push_back(testing::appearance(dark));
      s.push_back(on(c).shot(fmt::format("window-screen-{}-{}", id, dark ? "dark" : "light")));
    }
    s.push_back(testing::appearance(false));
  }
}

void run_scenario() {
  Record& rec = record();
  rec.real_ui = velmo::config::assets::find("/index.html") != nullptr;
  if (!rec.real_ui) return;
  rec.rc = testing::run_app_window("screens_window_itest", build_steps);
}

class ScreensWindow : public testing::WindowScenarioTest<Record, record, run_scenario> {};

TEST_F(ScreensWindow, EachScreenOpensFromTheNavigationThroughAtspi) {
  EXPECT_EQ(record().rc, 0);
  ASSERT_EQ(seen("frame"), true) << "the frame did not come up in the native window";
  for (const auto& sc : cases()) {
    EXPECT_EQ(seen(std::string("nav.") + sc.id).value("pressed", false), true) << sc.title << ": " << seen(std::string("nav.") + sc.id);
    EXPECT_EQ(seen(std::string("heading.") + sc.id), true) << sc.title << " did not open with the focus on its heading";
  }
}

TEST_F(ScreensWindow, EveryMainControlIsFoundByRoleAndName) {
  for (const auto& sc : cases()) {
    const Json& got = seen(std::string("ax.") + sc.id);
    ASSERT_TRUE(got.is_object() && got.contains("found")) << sc.title << ": " << got;
    for (size_t i = 0; i < sc.controls.size(); ++i)
      EXPECT_EQ(got["found"][i], true) << sc.title << ": no " << sc.controls[i].role << " named \"" << sc.controls[i].name
                                       << "\"; " << got["seen"][i] << "; toasts " << seen(std::string("toasts.") + sc.id);
  }
}

TEST_F(ScreensWindow, TheKeyboardAloneReachesAndActs) {
  for (const auto& sc : cases()) {
    const std::string id = sc.id;
    const Json& tab = seen("tab." + id);
    ASSERT_TRUE(tab.is_object()) << sc.title << ": " << tab;
    EXPECT_EQ(tab["reached"], true) << sc.title << ": Tab never reached \"" << sc.keys.target.name << "\"; stops " << tab["stops"];
    for (const auto& stop : tab["stops"])
      if (stop.value("role", "") != "none") {
        EXPECT_FALSE(stop.value("name", "").empty()) << sc.title << ": a focus stop without a name: " << stop;
      }
    EXPECT_TRUE(!seen("acted." + id).is_null() && seen("acted." + id) != Json(false))
        << sc.title << ": the key on \"" << sc.keys.target.name << "\" did nothing";
    if (sc.keys.dialog) {
      EXPECT_EQ(seen("dialog." + id), true) << sc.title << ": the dialog \"" << sc.keys.dialog << "\" did not open with the focus";
      EXPECT_EQ(seen("escaped." + id), true) << sc.title << ": Escape did not close the dialog";
    }
  }
}

TEST_F(ScreensWindow, PicturesOfEveryScreenLightAndDark) {
  for (const auto& sc : cases())
    for (const char* scheme : {"light", "dark"}) {
      const std::string name = fmt::format("window-screen-{}-{}", sc.id, scheme);
      EXPECT_TRUE(record().shots.count(name)) << name;
    }
}

// Run by the scenario in a child process: presses or finds controls of the window's process
// through the program's AT-SPI adapter and element search, and writes what it met.
TEST(ScreensAtspiHelper, Run) {
  const char* pid = std::getenv(kHelperPid);
  const char* req_text = std::getenv(kHelperRequest);
  const char* out_path = std::getenv(kHelperOut);
  if (!pid || !req_text || !out_path) GTEST_SKIP() << "run by the ScreensWindow scenario";
  const Json req = parse_json(req_text).value_or(Json::object());
  auto ax = platform::real_platform().accessibility;
  const auto app_pid = static_cast<uint32_t>(std::strtoul(pid, nullptr, 10));
  app_driver::SearchLimits limits;
  limits.max_depth = 48;
  limits.max_nodes = 30000;

  const std::string op = req.value("op", "");
  Json out = {{"found", Json::array()}, {"seen", Json::array()}};
  bool pressed = false;
  for (const auto& c : req["controls"]) {
    app_driver::UiElementQuery q{.name = c[1].get<std::string>(), .role = c[0].get<std::string>(), .klass = {},
                                 .visible_only = false};
    const double best = app_driver::best_possible_score(q);
    std::optional<app_driver::AxMatch> m;
    bool exact = false;
    // The page's accessibility tree follows the page a moment later: ask again until it does.
    const auto until = std::chrono::steady_clock::now() + testing::kGenerousWait;
    while (!exact && std::chrono::steady_clock::now() < until) {
      auto app = ax->application(app_pid);
      m = app ? app_driver::search_application(app, q, std::nullopt, limits).best : std::nullopt;
      exact = m && m->score >= best && m->name == q.name;
      if (!exact) g_usleep(150 * 1000);
    }
    out["found"].push_back(exact);
    out["seen"].push_back(m ? Json({{"name", m->name}, {"role", m->role}, {"score", m->score}, {"showing", m->showing}})
                            : Json(nullptr));
    if (op == "press" && exact) pressed = m->element->perform_action("AXPress") == platform::kAxSuccess;
  }
  if (op == "press") out["pressed"] = pressed;
  std::ofstream(out_path) << out.dump();
}

}  // namespace
}  // namespace velmo
