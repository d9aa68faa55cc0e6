// The `global-shortcut` family in the real GTK window under Xvfb and openbox: a page registers
// shortcuts grabbed on the X11 root window, real XTest key presses reach its handler as pressed
// and released, and a shortcut another X client holds is refused with its name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/window_steps.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace velmo::core;

#undef None
#undef Bool
#undef Status

namespace velmo {
namespace {

using shell::testing::Control;
using testing::after_ms;
using testing::ipc_script_step;
using testing::poll_page;
using testing::reply_error;
using testing::reply_value;
using testing::StepChain;

constexpr const char* kMain = "main";
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body>global shortcut test</body></html>)HTML";

testing::ScenarioRecord& record() {
  static testing::ScenarioRecord r;
  return r;
}

// Another X client, holding Control+Alt+J on the root window for the whole run.
struct OtherClient {
  Display* dpy = XOpenDisplay(nullptr);
  OtherClient() {
    if (!dpy) return;
    XGrabKey(dpy, XKeysymToKeycode(dpy, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(dpy), False, GrabModeAsync,
             GrabModeAsync);
    XSync(dpy, False);
  }
  ~OtherClient() {
    if (dpy) XCloseDisplay(dpy);
  }
  // Whether this client can grab `sym` with `mods` now (nobody else holds it); released again.
  bool can_grab(KeySym sym, unsigned mods) {
    static bool refused;
    refused = false;
    auto old = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) refused = true;
      return 0;
    });
    KeyCode kc = XKeysymToKeycode(dpy, sym);
    XGrabKey(dpy, kc, mods, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    XUngrabKey(dpy, kc, mods, DefaultRootWindow(dpy));
    XSync(dpy, False);
    XSetErrorHandler(old);
    return !refused;
  }
};

OtherClient& other() {
  static OtherClient c;
  return c;
}

// Presses and releases the keys in order, as a person holding the modifiers would.
void press_combo(const std::vector<KeySym>& keys) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

constexpr const char* kRegister = R"JS(
window.__gs = [];
document.addEventListener('velmo:event', (e) => {
  const d = JSON.parse(e.detail);
  if (d.event === 'gs-key') window.__gs.push(d.payload);
});
const out = {};
out.register = await ipc('plugin:global-shortcut|register', { shortcuts: ['Control+Shift+K'], handler: 'gs-key' });
out.again = await ipc('plugin:global-shortcut|register', { shortcuts: ['CmdOrCtrl+Shift+K'], handler: 'gs-key' });
out.is_registered = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Ctrl+Shift+K' });
out.not_registered = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Ctrl+Shift+L' });
out.bad = await ipc('plugin:global-shortcut|register', { shortcuts: ['Ctrl+Shift+Nonsense'], handler: 'gs-key' });
out.bad_handler = await ipc('plugin:global-shortcut|register', { shortcuts: ['Ctrl+Shift+L'], handler: 'a b' });
out.taken = await ipc('plugin:global-shortcut|register', { shortcuts: ['Ctrl+Shift+L', 'Ctrl+Alt+J'], handler: 'gs-key' });
out.half_left = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Ctrl+Shift+L' });
return out;
)JS";

void build_steps(StepChain& chain, Control& c) {
  auto& seen = record().seen;
  chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
  chain.steps.push_back(ipc_script_step(c, kMain, kRegister, seen["register"]));
  chain.steps.push_back([](std::function<void()> next) {
    press_combo({XK_Control_L, XK_Shift_L, XK_k});
    next();
  });
  chain.steps.push_back([&c, &seen](std::function<void()> next) {
    poll_page(c, kMain, "return window.__gs;", [](const Json& v) { return v.is_array() && v.size() >= 2; }, 20000,
              [&seen, next](Json v) {
                seen["pressed"] = v;
                next();
              });
  });
  // Unregistered, K is no longer ours: a press of it and then of a newly registered M must show M only
  // (the X server keeps the order of the two presses).
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
window.__gs = [];
const out = {};
out.unregister = await ipc('plugin:global-shortcut|unregister', { shortcuts: ['Control+Shift+K'] });
out.after = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Control+Shift+K' });
out.m = await ipc('plugin:global-shortcut|register', { shortcuts: ['Control+Shift+M'], handler: 'gs-key' });
return out;)JS",
                                        seen["unregister"]));
  chain.steps.push_back([](std::function<void()> next) {
    press_combo({XK_Control_L, XK_Shift_L, XK_k});
    press_combo({XK_Control_L, XK_Shift_L, XK_m});
    next();
  });
  chain.steps.push_back([&c, &seen](std::function<void()> next) {
    poll_page(c, kMain, "return window.__gs;", [](const Json& v) { return v.is_array() && v.size() >= 2; }, 20000,
              [&seen, next](Json v) {
                seen["after_unregister"] = v;
                next();
              });
  });
  // A shortcut's id is a resource of the page: closing it lets the shortcut go.
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
window.__gs = [];
return await ipc('plugin:global-shortcut|register', { shortcuts: ['Control+Shift+N'], handler: 'gs-key' });)JS",
                                        seen["n_register"]));
  chain.steps.push_back([](std::function<void()> next) {
    press_combo({XK_Control_L, XK_Shift_L, XK_n});
    next();
  });
  chain.steps.push_back([&c, &seen](std::function<void()> next) {
    poll_page(c, kMain, "return window.__gs;", [](const Json& v) { return v.is_array() && v.size() >= 2; }, 20000,
              [&c, &seen, next](Json) {
                testing::ipc_script_step(c, kMain, R"JS(
const out = {};
out.close = await ipc('plugin:resources|close', { rid: window.__gs[0].id });
out.after = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Control+Shift+N' });
return out;)JS",
                                         seen["n_closed"])([&seen, next] {
                  seen["n_free_after_close"] = other().can_grab(XK_n, ControlMask | ShiftMask);
                  next();
                });
              });
  });
  // A page that unloads lets its shortcuts go: another client can then grab M.
  chain.steps.push_back([&c, &seen](std::function<void()> next) {
    seen["m_held_before_reload"] = !other().can_grab(XK_m, ControlMask | ShiftMask);
    c.run_js(kMain, "location.reload(); return true;", [next](bool, std::string) { next(); });
  });
  chain.steps.push_back([&c](std::function<void()> next) { after_ms(300, [&c, next] {
    testing::wait_for_bare_page(c, kMain)(next);
  }); });
  chain.steps.push_back([&seen](std::function<void()> next) {
    seen["m_free_after_reload"] = other().can_grab(XK_m, ControlMask | ShiftMask);
    next();
  });
  // Navigation, keypad and plus key names; "+" is the key that types a plus sign (Shift and "=" on
  // this keyboard), so Control and "=" alone is not it.
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
window.__gs = [];
document.addEventListener('velmo:event', (e) => {
  const d = JSON.parse(e.detail);
  if (d.event === 'gs-key') window.__gs.push(d.payload);
});
const out = {};
const names = ['Ctrl+Shift+Home', 'Ctrl+Shift+End', 'Ctrl+Shift+PageUp', 'Ctrl+Shift+PageDown', 'Ctrl+Shift+Insert',
  'Ctrl+Shift+Plus', 'CmdOrCtrl++'];
for (let n = 0; n <= 9; n++) names.push('Ctrl+Alt+Num' + n);
out.each = {};
for (const name of names) {
  out.each[name] = await ipc('plugin:global-shortcut|register', { shortcuts: [name], handler: 'gs-key' });
  if (name !== 'Ctrl+Shift+Plus') continue;
  // The same key as CmdOrCtrl++ here: let it go again for the presses below.
  await ipc('plugin:global-shortcut|unregister', { shortcuts: [name] });
}
out.ctrl_equal = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'CmdOrCtrl+=' });
out.ctrl_shift_equal = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'CmdOrCtrl+Shift+=' });
return out;)JS",
                                        seen["key_names"]));
  chain.steps.push_back([](std::function<void()> next) {
    press_combo({XK_Control_L, XK_equal});  // not CmdOrCtrl++
    press_combo({XK_Control_L, XK_Shift_L, XK_Page_Up});
    press_combo({XK_Control_L, XK_Alt_L, XK_KP_0});
    press_combo({XK_Control_L, XK_Shift_L, XK_equal});
    next();
  });
  chain.steps.push_back([&c, &seen](std::function<void()> next) {
    poll_page(c, kMain, "return window.__gs;", [](const Json& v) { return v.is_array() && v.size() >= 6; }, 20000,
              [&seen, next](Json v) {
                seen["key_names_pressed"] = v;
                next();
              });
  });
}

class GlobalShortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through tests/run-session.sh)";
    ASSERT_NE(other().dpy, nullptr);
    command::CommandTable table;
    record().rc = testing::run_bare_page_under_wm("global_shortcut_itest", kPage, table, build_steps);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP();
    ASSERT_EQ(record().rc, 0);
  }
  static const Json& seen(const std::string& k) { return record().seen[k]; }
};

TEST_F(GlobalShortcuts, RegisteredOnceAndRefusedWithTheirReason) {
  const Json& r = seen("register");
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(reply_value(r["register"]), nullptr) << r["register"];
  EXPECT_EQ(reply_error(r["again"]), "shortcut CmdOrCtrl+Shift+K is already registered");
  EXPECT_EQ(reply_value(r["is_registered"]), true);
  EXPECT_EQ(reply_value(r["not_registered"]), false);
  EXPECT_EQ(reply_error(r["bad"]), "invalid shortcut: Ctrl+Shift+Nonsense");
  EXPECT_NE(reply_error(r["bad_handler"]), "<answered>");
  // Held by another client: refused by name, and the call's other shortcut is not left behind.
  EXPECT_EQ(reply_error(r["taken"]).get<std::string>().rfind("shortcut Ctrl+Alt+J is taken by another program (", 0), 0u)
      << r["taken"];
  EXPECT_EQ(reply_value(r["half_left"]), false);
}

TEST_F(GlobalShortcuts, RealKeyPressesReachTheHandlerPressedAndReleased) {
  const Json& ev = seen("pressed");
  ASSERT_TRUE(ev.is_array()) << ev;
  ASSERT_EQ(ev.size(), 2u) << ev;
  EXPECT_EQ(ev[0]["shortcut"], "Control+Shift+K");
  EXPECT_EQ(ev[0]["state"], "Pressed");
  EXPECT_EQ(ev[1]["state"], "Released");
  EXPECT_EQ(ev[0]["id"], ev[1]["id"]);
}

TEST_F(GlobalShortcuts, UnregisteredAndUnloadedShortcutsAreLetGo) {
  const Json& u = seen("unregister");
  EXPECT_EQ(reply_value(u["unregister"]), nullptr) << u;
  EXPECT_EQ(reply_value(u["after"]), false);
  const Json& ev = seen("after_unregister");
  ASSERT_TRUE(ev.is_array()) << ev;
  ASSERT_EQ(ev.size(), 2u) << "K still reached the page after unregister: " << ev;
  EXPECT_EQ(ev[0]["shortcut"], "Control+Shift+M");
  EXPECT_EQ(seen("m_held_before_reload"), true);
  const Json& n = seen("n_closed");
  EXPECT_EQ(reply_value(seen("n_register")), nullptr) << seen("n_register");
  EXPECT_EQ(reply_value(n["close"]), nullptr) << n;
  EXPECT_EQ(reply_value(n["after"]), false) << n;
  EXPECT_EQ(seen("n_free_after_close"), true);
  EXPECT_EQ(seen("m_free_after_reload"), true);
}

TEST_F(GlobalShortcuts, NavigationKeypadAndPlusKeyNamesAreTakenAndPlusIsNotEqual) {
  const Json& r = seen("key_names");
  ASSERT_TRUE(r.is_object()) << r;
  ASSERT_EQ(r["each"].size(), 17u) << r;
  for (auto& [name, reply] : r["each"].items()) EXPECT_EQ(reply_value(reply), nullptr) << name << ": " << reply;
  EXPECT_EQ(reply_value(r["ctrl_equal"]), false);
  EXPECT_EQ(reply_value(r["ctrl_shift_equal"]), true);
  const Json& ev = seen("key_names_pressed");
  ASSERT_TRUE(ev.is_array()) << ev;
  std::vector<std::string> heard;
  for (const Json& e : ev) heard.push_back(e["shortcut"].get<std::string>() + " " + e["state"].get<std::string>());
  EXPECT_EQ(heard, (std::vector<std::string>{"Ctrl+Shift+PageUp Pressed", "Ctrl+Shift+PageUp Released",
                                             "Ctrl+Alt+Num0 Pressed", "Ctrl+Alt+Num0 Released", "CmdOrCtrl++ Pressed",
                                             "CmdOrCtrl++ Released"}));
}

}  // namespace
}  // namespace velmo
