// The `global-shortcut` family in a Wayland session, in the real GTK window: the shortcuts go to the
// desktop portal's GlobalShortcuts interface, played here by a small service of the test's own on
// the session bus of tests/run-session.sh. The shell is told the display is a Wayland one.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/glib_ptr.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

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
<body>portal shortcut test</body></html>)HTML";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)XML";

// One BindShortcuts call as the portal saw it: each shortcut's id, preferred trigger, description.
struct Bound {
  std::string id, trigger, description;
};

// The desktop portal, on a connection of its own. Until offer() its object has no GlobalShortcuts
// interface (as a portal without a backend for it).
class FakePortal {
 public:
  FakePortal() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ready_; });
  }
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  void offer() {
    std::lock_guard l(mu_);
    offered_ = true;
  }
  // The Response code of the next BindShortcuts (once), and an id it leaves out of the bound set.
  void answer_next(guint32 code) {
    std::lock_guard l(mu_);
    next_code_ = code;
  }
  // The next BindShortcuts is never answered (a desktop that never shows its question).
  void stay_silent_once() {
    std::lock_guard l(mu_);
    silent_ = true;
  }
  void leave_out(std::string id) {
    std::lock_guard l(mu_);
    left_out_ = std::move(id);
  }
  std::vector<std::vector<Bound>> binds() {
    std::lock_guard l(mu_);
    return binds_;
  }
  int sessions() {
    std::lock_guard l(mu_);
    return sessions_;
  }
  std::vector<std::string> closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  // The user presses (or lets go of) the keys of shortcut `id` of the open session.
  void key(const std::string& id, bool press) {
    std::string client, session;
    {
      std::lock_guard l(mu_);
      client = client_;
      session = session_;
    }
    g_dbus_connection_emit_signal(bus_, client.c_str(), kPortalPath, kShortcutsIface, press ? "Activated" : "Deactivated",
                                  g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{1234},
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  // Where a client's request or session object lives: its unique name without ':' and with '_'
  // for '.', then its token.
  static std::string object_path(const char* kind, const std::string& sender, const std::string& token) {
    std::string s = sender.substr(1);
    for (char& c : s)
      if (c == '.') c = '_';
    return std::string(kPortalPath) + "/" + kind + "/" + s + "/" + token;
  }
  static std::string option(GVariant* opts, const char* key) {
    const gchar* v = nullptr;
    return g_variant_lookup(opts, key, "&s", &v) ? v : "";
  }

  void respond(const std::string& sender, const std::string& request, guint32 code, GVariant* results) {
    g_dbus_connection_emit_signal(bus_, sender.c_str(), request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_p) {
    auto* self = static_cast<FakePortal*>(self_p);
    std::unique_lock l(self->mu_);
    if (g_strcmp0(iface, "org.freedesktop.portal.Session") == 0) {
      self->closed_.push_back(path);
      l.unlock();
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (!self->offered_) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "no such interface");
      return;
    }
    if (g_strcmp0(method, "CreateSession") == 0) {
      GVariant* opts = g_variant_get_child_value(params, 0);
      std::string request = object_path("request", sender, option(opts, "handle_token"));
      std::string session = object_path("session", sender, option(opts, "session_handle_token"));
      g_variant_unref(opts);
      self->client_ = sender;
      self->session_ = session;
      ++self->sessions_;
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {nullptr}};
      g_dbus_connection_register_object(self->bus_, session.c_str(), info->interfaces[1], &vtable, self, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      l.unlock();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      self->respond(sender, request, 0, g_variant_builder_end(&results));
      return;
    }
    // BindShortcuts: answers the set it was given (less the one left out) or the code asked for.
    const gchar *session = nullptr, *parent = nullptr;
    GVariantIter* list = nullptr;
    GVariant* opts = nullptr;
    g_variant_get(params, "(&oa(sa{sv})&s@a{sv})", &session, &list, &parent, &opts);
    std::string request = object_path("request", sender, option(opts, "handle_token"));
    g_variant_unref(opts);
    std::vector<Bound> seen;
    GVariantBuilder bound;
    g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(list, "(&s@a{sv})", &id, &props)) {
      seen.push_back({id, option(props, "preferred_trigger"), option(props, "description")});
      if (self->left_out_ != id) {
        GVariantBuilder p;
        g_variant_builder_init(&p, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&p, "{sv}", "description", g_variant_new_string(seen.back().description.c_str()));
        g_variant_builder_add(&p, "{sv}", "trigger_description", g_variant_new_string(seen.back().trigger.c_str()));
        g_variant_builder_add(&bound, "(s@a{sv})", id, g_variant_builder_end(&p));
      }
      g_variant_unref(props);
    }
    g_variant_iter_free(list);
    self->binds_.push_back(seen);
    guint32 code = self->next_code_;
    self->next_code_ = 0;
    self->left_out_.clear();
    const bool silent = std::exchange(self->silent_, false);
    l.unlock();
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
    if (silent) {
      g_variant_builder_clear(&bound);
      return;
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (code == 0) g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
    else g_variant_builder_clear(&bound);
    self->respond(sender, request, code, g_variant_builder_end(&results));
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GError** error, gpointer self_p) {
    auto* self = static_cast<FakePortal*>(self_p);
    std::lock_guard l(self->mu_);
    if (!self->offered_) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE, "no such interface");
      return nullptr;
    }
    return g_variant_new_uint32(1);
  }

  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    bus_ = address ? g_dbus_connection_new_for_address_sync(
                         address.get(),
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, nullptr)
                   : nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, get_property, nullptr, {nullptr}};
    if (bus_) g_dbus_connection_register_object(bus_, kPortalPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* r = bus_ ? g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "RequestName",
                                                     g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                     G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                       : nullptr;
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(r);
    }
    {
      std::lock_guard l(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, owned_ = false, offered_ = false, silent_ = false;
  guint32 next_code_ = 0;
  std::string left_out_;
  std::string client_, session_;
  int sessions_ = 0;
  std::vector<std::vector<Bound>> binds_;
  std::vector<std::string> closed_;
};

FakePortal& portal() {
  static FakePortal p;
  return p;
}

testing::ScenarioRecord& record() {
  static testing::ScenarioRecord r;
  return r;
}

Json binds_json() {
  Json out = Json::array();
  for (const auto& call : portal().binds()) {
    Json c = Json::array();
    for (const Bound& b : call) c.push_back({{"id", b.id}, {"trigger", b.trigger}, {"description", b.description}});
    out.push_back(c);
  }
  return out;
}

// A step that keeps what the portal saw so far under `name`.
testing::Step keep_portal(std::map<std::string, Json>& seen, std::string name) {
  return [&seen, name](std::function<void()> next) {
    seen[name] = {{"binds", binds_json()}, {"sessions", portal().sessions()}, {"closed", portal().closed()}};
    next();
  };
}

// A step where the user presses and lets go of the portal's shortcuts `ids`, one after another.
testing::Step press(std::vector<std::string> ids) {
  return [ids](std::function<void()> next) {
    for (const std::string& id : ids) {
      portal().key(id, true);
      portal().key(id, false);
    }
    next();
  };
}

// A step that waits until the page has heard `n` shortcut events and keeps them under `name`.
testing::Step events(Control& c, std::map<std::string, Json>& seen, std::string name, size_t n) {
  return [&c, &seen, name, n](std::function<void()> next) {
    poll_page(c, kMain, "return window.__gs;", [n](const Json& v) { return v.is_array() && v.size() >= n; }, 20000,
              [&seen, name, next](Json v) {
                seen[name] = v;
                next();
              });
  };
}

void build_steps(StepChain& chain, Control& c) {
  auto& seen = record().seen;
  chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
  // A Wayland session whose portal has no GlobalShortcuts interface.
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
return await ipc('plugin:global-shortcut|register', { shortcuts: ['Control+Shift+K'], handler: 'gs-key' });)JS",
                                        seen["absent"]));
  chain.steps.push_back([](std::function<void()> next) {
    portal().offer();
    next();
  });
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
window.__gs = [];
document.addEventListener('velmo:event', (e) => {
  const d = JSON.parse(e.detail);
  if (d.event === 'gs-key') window.__gs.push(d.payload);
});
const out = {};
out.register = await ipc('plugin:global-shortcut|register', { shortcuts: ['Control+Shift+K'], handler: 'gs-key' });
out.again = await ipc('plugin:global-shortcut|register', { shortcuts: ['CmdOrCtrl+Shift+K'], handler: 'gs-key' });
out.is_registered = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Ctrl+Shift+K' });
out.bad = await ipc('plugin:global-shortcut|register', { shortcuts: ['Ctrl+Shift+Nonsense'], handler: 'gs-key' });
out.more = await ipc('plugin:global-shortcut|register', { shortcuts: ['Alt+F5', 'Super+Space'], handler: 'gs-key' });
return out;)JS",
                                        seen["register"]));
  chain.steps.push_back(keep_portal(seen, "after_register"));
  chain.steps.push_back(press({"CTRL+SHIFT+k"}));
  chain.steps.push_back(events(c, seen, "pressed", 2));
  // Refusals: the user cancels, the portal fails, the portal leaves one out of the set.
  chain.steps.push_back([](std::function<void()> next) {
    portal().answer_next(1);
    next();
  });
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
const out = {};
out.cancelled = await ipc('plugin:global-shortcut|register', { shortcuts: ['Ctrl+Shift+R'], handler: 'gs-key' });
out.r_after = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Ctrl+Shift+R' });
return out;)JS",
                                        seen["cancelled"]));
  chain.steps.push_back([](std::function<void()> next) {
    portal().answer_next(2);
    next();
  });
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
return await ipc('plugin:global-shortcut|register', { shortcuts: ['Ctrl+Shift+R'], handler: 'gs-key' });)JS",
                                        seen["failed"]));
  chain.steps.push_back([](std::function<void()> next) {
    portal().leave_out("CTRL+SHIFT+m");
    next();
  });
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
const out = {};
out.left_out = await ipc('plugin:global-shortcut|register', { shortcuts: ['Ctrl+Shift+L', 'Ctrl+Shift+M'], handler: 'gs-key' });
out.l_after = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Ctrl+Shift+L' });
return out;)JS",
                                        seen["left_out"]));
  chain.steps.push_back(keep_portal(seen, "after_refusals"));
  // Unregistered, Alt+F5 no longer reaches the page: its press and then Super+Space's show
  // Super+Space only (one connection keeps the signals' order).
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
window.__gs = [];
const out = {};
out.none = await ipc('plugin:global-shortcut|unregister', { shortcuts: [] });
out.unregister = await ipc('plugin:global-shortcut|unregister', { shortcuts: ['Alt+F5'] });
out.after = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Alt+F5' });
out.k_kept = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Control+Shift+K' });
return out;)JS",
                                        seen["unregister"]));
  chain.steps.push_back(keep_portal(seen, "after_unregister"));
  chain.steps.push_back(press({"ALT+F5", "LOGO+space"}));
  chain.steps.push_back(events(c, seen, "after_unregister_events", 2));
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
return await ipc('plugin:global-shortcut|unregister_all', {});)JS",
                                        seen["unregister_all"]));
  chain.steps.push_back(keep_portal(seen, "after_unregister_all"));
  // A page that unloads lets its shortcuts go: the new session it opened is closed.
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
return await ipc('plugin:global-shortcut|register', { shortcuts: ['Control+Shift+K'], handler: 'gs-key' });)JS",
                                        seen["register_again"]));
  chain.steps.push_back([&c](std::function<void()> next) {
    c.run_js(kMain, "location.reload(); return true;", [next](bool, std::string) { next(); });
  });
  chain.steps.push_back([&c](std::function<void()> next) {
    after_ms(300, [&c, next] { testing::wait_for_bare_page(c, kMain)(next); });
  });
  chain.steps.push_back([&seen](std::function<void()> next) {
    // The session's Close arrives on the portal's own thread.
    auto attempt = std::make_shared<std::function<void(int)>>();
    *attempt = [&seen, next, attempt](int left) {
      if (portal().closed().size() >= 2 || left == 0) {
        seen["after_unload"] = {{"sessions", portal().sessions()}, {"closed", portal().closed()}};
        return next();
      }
      after_ms(50, [attempt, left] { (*attempt)(left - 1); });
    };
    (*attempt)(200);
  });
  // A portal that never answers: the request is given up after the limit and refused.
  chain.steps.push_back([](std::function<void()> next) {
    portal().stay_silent_once();
    next();
  });
  chain.steps.push_back(ipc_script_step(c, kMain, R"JS(
const out = {};
out.silent = await ipc('plugin:global-shortcut|register', { shortcuts: ['Ctrl+Shift+T'], handler: 'gs-key' });
out.t_after = await ipc('plugin:global-shortcut|is_registered', { shortcut: 'Ctrl+Shift+T' });
return out;)JS",
                                        seen["silent"]));
  // Progress lines, so a step that stalls is found.
  for (size_t i = 0; i < chain.steps.size(); ++i)
    chain.steps[i] = [i, step = chain.steps[i]](std::function<void()> next) {
      std::fprintf(stderr, "[portal steps] %zu\n", i);
      step(std::move(next));
    };
}

class PortalShortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through tests/run-session.sh)";
    ASSERT_TRUE(portal().owned()) << "could not own the portal's name";
    config::AppContext ctx = config::build_app_context(*platform::real_platform().env).value();
    command::ManagedState state;
    command::CommandTable table;
    shell::testing::Options opts;
    opts.run_setup = false;
    opts.shortcut_display = shell::testing::ShortcutDisplay::wayland;
    opts.portal_answer_limit = std::chrono::milliseconds(500);
    opts.page_source = [](std::string_view path) -> std::optional<shell::testing::ServedFile> {
      if (path == "/index.html") return shell::testing::ServedFile{"text/html", kPage};
      return std::nullopt;
    };
    record().rc = testing::run_shell_steps("global_shortcut_portal_itest", ctx, table, state, std::move(opts), build_steps);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP();
    ASSERT_EQ(record().rc, 0);
  }
  static const Json& seen(const std::string& k) { return record().seen[k]; }
};

TEST_F(PortalShortcuts, APortalWithoutTheInterfaceIsNamedInTheError) {
  EXPECT_EQ(reply_error(seen("absent")),
            "global shortcuts need an X11 display or the desktop portal's GlobalShortcuts interface, which this "
            "Wayland session does not offer");
}

TEST_F(PortalShortcuts, RegisteredShortcutsAreBoundWithTheirTriggers) {
  const Json& r = seen("register");
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(reply_value(r["register"]), nullptr) << r["register"];
  EXPECT_EQ(reply_error(r["again"]), "shortcut CmdOrCtrl+Shift+K is already registered");
  EXPECT_EQ(reply_value(r["is_registered"]), true);
  EXPECT_EQ(reply_error(r["bad"]), "invalid shortcut: Ctrl+Shift+Nonsense");
  EXPECT_EQ(reply_value(r["more"]), nullptr) << r["more"];

  // One session; each registration binds the whole set.
  const Json& p = seen("after_register");
  EXPECT_EQ(p["sessions"], 1);
  const Json expected = Json::parse(R"([
    [{"id": "CTRL+SHIFT+k", "trigger": "CTRL+SHIFT+k", "description": "Control+Shift+K"}],
    [{"id": "CTRL+SHIFT+k", "trigger": "CTRL+SHIFT+k", "description": "Control+Shift+K"},
     {"id": "ALT+F5", "trigger": "ALT+F5", "description": "Alt+F5"},
     {"id": "LOGO+space", "trigger": "LOGO+space", "description": "Super+Space"}]])");
  EXPECT_EQ(p["binds"], expected);
}

TEST_F(PortalShortcuts, ActivationsReachTheHandlerPressedAndReleased) {
  const Json& ev = seen("pressed");
  ASSERT_TRUE(ev.is_array()) << ev;
  ASSERT_EQ(ev.size(), 2u) << ev;
  EXPECT_EQ(ev[0]["shortcut"], "Control+Shift+K");
  EXPECT_EQ(ev[0]["state"], "Pressed");
  EXPECT_EQ(ev[1]["shortcut"], "Control+Shift+K");
  EXPECT_EQ(ev[1]["state"], "Released");
  EXPECT_EQ(ev[0]["id"], ev[1]["id"]);
}

TEST_F(PortalShortcuts, RefusalsAnswerTheirReasonAndLeaveNothingBehind) {
  EXPECT_EQ(reply_error(seen("cancelled")["cancelled"]), "shortcut Ctrl+Shift+R was refused by the desktop portal (cancelled)");
  EXPECT_EQ(reply_value(seen("cancelled")["r_after"]), false);
  EXPECT_EQ(reply_error(seen("failed")), "shortcut Ctrl+Shift+R was refused by the desktop portal (failed)");
  EXPECT_EQ(reply_error(seen("left_out")["left_out"]), "shortcut Ctrl+Shift+M was refused by the desktop portal (not bound)");
  EXPECT_EQ(reply_value(seen("left_out")["l_after"]), false);
  // The set the portal half bound is put back as it was.
  const Json& binds = seen("after_refusals")["binds"];
  ASSERT_EQ(binds.size(), 6u) << binds;
  EXPECT_EQ(binds[4].size(), 5u) << binds[4];
  EXPECT_EQ(binds[5], binds[1]);
}

TEST_F(PortalShortcuts, UnregisteringRebindsTheRestAndTheLastClosesTheSession) {
  const Json& u = seen("unregister");
  EXPECT_EQ(reply_value(u["unregister"]), nullptr) << u;
  EXPECT_EQ(reply_value(u["after"]), false);
  EXPECT_EQ(reply_value(u["none"]), nullptr);
  EXPECT_EQ(reply_value(u["k_kept"]), true);
  const Json& binds = seen("after_unregister")["binds"];
  ASSERT_FALSE(binds.empty());
  const Json& last = binds.back();
  ASSERT_EQ(last.size(), 2u) << last;
  EXPECT_EQ(last[0]["id"], "CTRL+SHIFT+k");
  EXPECT_EQ(last[1]["id"], "LOGO+space");
  const Json& ev = seen("after_unregister_events");
  ASSERT_TRUE(ev.is_array()) << ev;
  ASSERT_EQ(ev.size(), 2u) << "Alt+F5 still reached the page after unregister: " << ev;
  EXPECT_EQ(ev[0]["shortcut"], "Super+Space");

  EXPECT_EQ(reply_value(seen("unregister_all")), nullptr);
  const Json& all = seen("after_unregister_all");
  EXPECT_EQ(all["binds"].size(), binds.size()) << "unregister_all bound again instead of closing";
  ASSERT_EQ(all["closed"].size(), 1u) << all;
  EXPECT_NE(all["closed"][0].get<std::string>().find("/session/"), std::string::npos);
}

TEST_F(PortalShortcuts, AnUnloadedPageClosesItsSession) {
  EXPECT_EQ(reply_value(seen("register_again")), nullptr) << seen("register_again");
  const Json& u = seen("after_unload");
  EXPECT_EQ(u["sessions"], 2);
  ASSERT_EQ(u["closed"].size(), 2u) << u;
  EXPECT_NE(u["closed"][0], u["closed"][1]);
}

TEST_F(PortalShortcuts, ARequestThePortalNeverAnswersIsRefusedAfterTheLimit) {
  const Json& s = seen("silent");
  EXPECT_EQ(reply_error(s["silent"]), "shortcut Ctrl+Shift+T was refused by the desktop portal (no answer in time)") << s;
  EXPECT_EQ(reply_value(s["t_after"]), false);
}

}  // namespace
}  // namespace velmo
