// The `tray` family in the real window shell, seen from the desktop's side: a StatusNotifierWatcher
// and host of the test's own on the session bus take the registrations, read the icon, title,
// tooltip and menu over D-Bus, click the icon and choose menu items, and the page hears about it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "command/command_table.hpp"
#include "core/glib_ptr.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using shell::testing::Control;
using testing::after_ms;
using testing::reply_error;
using testing::reply_value;
using testing::poll_page;
using testing::StepChain;

constexpr const char* kMain = "main";
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body>tray family test</body></html>)HTML";

constexpr const char* kWatcherXml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)XML";

// The desktop's side, on a thread and a bus connection of its own. The window's steps and the
// host's phases wait for each other through `go` and `done`.
struct Host {
  std::mutex mu;
  std::condition_variable cv;
  int go = 0, done = 0;
  int refused = 0;  // registrations refused
  std::vector<std::pair<std::string, std::string>> registered;  // sender, path
  Json seen = Json::object();
  std::thread thread;

  void set_go(int n) {
    std::lock_guard l(mu);
    go = n;
    cv.notify_all();
  }
  int done_now() {
    std::lock_guard l(mu);
    return done;
  }
};

Host& host() {
  static Host h;
  return h;
}

using Record = testing::ScenarioRecord;

Record& record() {
  static Record r;
  return r;
}

// Runs the host's main context until `until` holds or 15 s have passed.
bool spin(GMainContext* ctx, const std::function<bool()>& until) {
  const gint64 deadline = g_get_monotonic_time() + gint64{15} * 1000 * 1000;
  while (g_get_monotonic_time() < deadline) {
    {
      std::lock_guard l(host().mu);
      if (until()) return true;
    }
    g_main_context_iteration(ctx, FALSE);
    g_usleep(5000);
  }
  return false;
}

Json call(GDBusConnection* c, const std::string& dest, const std::string& path, const char* iface, const char* method,
          GVariant* args, const char* reply_type = nullptr) {
  GErrorPtr err;
  GPtr<GVariant, g_variant_unref> r(g_dbus_connection_call_sync(
      c, dest.c_str(), path.c_str(), iface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err.out()));
  if (!r) return Json{{"error", err.message()}};
  GCharPtr text(g_variant_print(r.get(), FALSE));
  return Json(text.get());
}

Json property(GDBusConnection* c, const std::pair<std::string, std::string>& item, const char* name) {
  return call(c, item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
}

// The menu's entries as {label: [id, toggle-state]}, submenus included.
void walk_layout(GVariant* node, Json& out) {
  gint32 id = 0;
  GPtr<GVariant, g_variant_unref> props(nullptr), children(nullptr);
  GVariant* p = nullptr;
  GVariant* ch = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &p, &ch);
  props.reset(p);
  children.reset(ch);
  const char* label = nullptr;
  if (g_variant_lookup(props.get(), "label", "&s", &label)) {
    gint32 state = -1;
    g_variant_lookup(props.get(), "toggle-state", "i", &state);
    out[label] = Json::array({id, state});
  }
  GVariantIter it;
  g_variant_iter_init(&it, children.get());
  GVariant* child = nullptr;
  while (g_variant_iter_next(&it, "v", &child)) {
    walk_layout(child, out);
    g_variant_unref(child);
  }
}

Json layout(GDBusConnection* c, const std::string& dest, const std::string& menu_path) {
  GErrorPtr err;
  GPtr<GVariant, g_variant_unref> r(g_dbus_connection_call_sync(
      c, dest.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err.out()));
  if (!r) return Json{{"error", err.message()}};
  GPtr<GVariant, g_variant_unref> root(g_variant_get_child_value(r.get(), 1));
  Json out = Json::object();
  walk_layout(root.get(), out);
  return out;
}

void click_menu(GDBusConnection* c, const std::string& dest, const std::string& menu_path, int id) {
  call(c, dest, menu_path, "com.canonical.dbusmenu", "Event",
       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

std::string menu_path_of(GDBusConnection* c, const std::pair<std::string, std::string>& item) {
  // "<objectpath '/x'>" as printed.
  std::string p = property(c, item, "Menu").get<std::string>();
  auto a = p.find('\''), b = p.rfind('\'');
  return a == std::string::npos || b <= a ? p : p.substr(a + 1, b - a - 1);
}

void host_main() {
  Host& h = host();
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCharPtr addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      addr.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  GDBusConnection* c = bus.get();
  auto wait_go = [&](int n) { spin(ctx, [&] { return h.go >= n; }); };
  auto finish = [&](int n) {
    std::lock_guard l(h.mu);
    h.done = n;
  };

  // Phase 1: the first tray exists before any watcher; the watcher appears and is told of it. Its
  // first answer is a refusal, as from a watcher that owns its name before it is ready: the tray
  // asks again.
  wait_go(1);
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{
      +[](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* params,
          GDBusMethodInvocation* inv, gpointer) {
        const char* path = nullptr;
        g_variant_get(params, "(&s)", &path);
        {
          std::lock_guard l(host().mu);
          if (host().refused == 0) {
            ++host().refused;
            return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownObject",
                                                              "not ready");
          }
          host().registered.emplace_back(sender, path);
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      nullptr, nullptr, {}};
  g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_bus_own_name_on_connection(c, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                               nullptr, nullptr);
  h.seen["registered_on_appear"] = spin(ctx, [&] { return !h.registered.empty(); });
  h.seen["refused"] = h.refused;
  finish(1);

  // Phase 2: a second tray registers as it is made; read both, click them, choose menu items.
  wait_go(2);
  h.seen["registered_at_new"] = spin(ctx, [&] { return h.registered.size() >= 2; });
  std::pair<std::string, std::string> first, second;
  {
    std::lock_guard l(h.mu);
    if (h.registered.size() >= 2) first = h.registered[0], second = h.registered[1];
  }
  if (!first.first.empty()) {
    for (const char* p : {"Id", "Title", "ToolTip", "Status", "IconPixmap", "ItemIsMenu", "XAyatanaLabel"})
      h.seen["first"][p] = property(c, first, p);
    for (const char* p : {"Id", "IconPixmap", "Menu", "ItemIsMenu"}) h.seen["second"][p] = property(c, second, p);
    call(c, first.first, first.second, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 20));
    call(c, first.first, first.second, "org.kde.StatusNotifierItem", "SecondaryActivate",
         g_variant_new("(ii)", 1, 2));
    // With a menu the host shows it itself; without one the page hears of the click.
    call(c, first.first, first.second, "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 3, 4));
    call(c, second.first, second.second, "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 5, 6));
    const std::string menu = menu_path_of(c, first);
    const Json items = layout(c, first.first, menu);
    h.seen["layout"] = items;
    if (items.contains("Open") && items.contains("Wrap lines")) {
      click_menu(c, first.first, menu, items["Open"][0].get<int>());
      click_menu(c, first.first, menu, items["Wrap lines"][0].get<int>());
    }
  }
  finish(2);

  // Phase 3: after the page renamed and hid the first tray; the chosen check item is now checked.
  wait_go(3);
  if (!first.first.empty()) {
    h.seen["renamed"]["Title"] = property(c, first, "Title");
    h.seen["renamed"]["Status"] = property(c, first, "Status");
    h.seen["renamed"]["ToolTip"] = property(c, first, "ToolTip");
    h.seen["renamed"]["layout"] = layout(c, first.first, menu_path_of(c, first));
  }
  finish(3);

  // Phase 4: the page removed the first tray.
  wait_go(4);
  if (!first.first.empty()) h.seen["removed"] = property(c, first, "Title");
  finish(4);
  g_main_context_pop_thread_default(ctx);
  bus.reset();
  g_main_context_unref(ctx);
}

constexpr const char* kMakeFirst = R"JS(
window.__trayEvents = [];
window.__menuEvents = [];
document.addEventListener('velmo:event', (e) => {
  const d = JSON.parse(e.detail);
  if (d.event === 'tray-ev') window.__trayEvents.push(d.payload);
  if (d.event.startsWith('menu:')) window.__menuEvents.push(d.event);
});
const out = {};
const menu = await ipc('plugin:menu|new', { kind: 'Menu', options: { items: [
  { kind: 'MenuItem', id: 'open', text: 'Open' },
  { kind: 'Predefined', item: 'Separator' },
  { kind: 'Check', id: 'wrap', text: 'Wrap lines' },
  { kind: 'Submenu', id: 'more', text: 'More', items: [{ kind: 'MenuItem', id: 'about', text: 'About' }] },
] } });
const plain = await ipc('plugin:menu|new', { kind: 'MenuItem', options: { text: 'plain' } });
// Two pixels: opaque red, half-transparent green.
const img = await ipc('plugin:image|new', { rgba: [255, 0, 0, 255, 0, 255, 0, 128], width: 2, height: 1 });
out.made = await ipc('plugin:tray|new', { onEvent: 'tray-ev', options: {
  id: 'main-tray', icon: img.value, menu: [menu.value[0], 'Menu'], title: 'Velmo', tooltip: 'Velmo Agent' } });
const rid = out.made.value && out.made.value[0];
window.__tray = rid;
out.get = await ipc('plugin:tray|get_by_id', { id: 'main-tray' });
out.get_missing = await ipc('plugin:tray|get_by_id', { id: 'nope' });
out.dup = await ipc('plugin:tray|new', { options: { id: 'main-tray' } });
out.no_menu = await ipc('plugin:tray|new', { options: { id: 'x', menu: [999999, 'Menu'] } });
out.item_as_menu = await ipc('plugin:tray|new', { options: { id: 'x', menu: [plain.value[0], 'MenuItem'] } });
out.template = await ipc('plugin:tray|new', { options: { id: 'x', iconAsTemplate: true } });
out.bad_event = await ipc('plugin:tray|new', { onEvent: 'a b', options: { id: 'x' } });
out.bad_icon = await ipc('plugin:tray|new', { options: { id: 'x', icon: { nope: 1 } } });
out.left_behind = await ipc('plugin:tray|get_by_id', { id: 'x' });
out.unknown = await ipc('plugin:tray|set_title', { rid: 424242, title: 't' });
out.template_off = await ipc('plugin:tray|set_icon_as_template', { rid, asTemplate: false });
out.template_on = await ipc('plugin:tray|set_icon_with_as_template', { rid, icon: null, asTemplate: true });
out.nul_tooltip = await ipc('plugin:tray|set_tooltip', { rid, tooltip: 'a\u0000b' });
out.temp_dir = await ipc('plugin:tray|set_temp_dir_path', { rid, path: '/tmp' });
return out;
)JS";

constexpr const char* kMakeSecond = R"JS(
const out = {};
// 300 x 20: sent scaled down to 256 x 17.
const rgba = new Array(300 * 20 * 4).fill(200);
const big = await ipc('plugin:image|new', { rgba, width: 300, height: 20 });
out.made = await ipc('plugin:tray|new', { onEvent: 'tray-ev', options: { id: 'second' } });
out.icon = await ipc('plugin:tray|set_icon', { rid: out.made.value[0], icon: big.value });
out.menu_off = await ipc('plugin:tray|set_show_menu_on_left_click', { rid: out.made.value[0], onLeft: false });
return out;
)JS";

constexpr const char* kRename = R"JS(
const out = {};
out.title = await ipc('plugin:tray|set_title', { rid: window.__tray, title: 'Renamed' });
out.tooltip = await ipc('plugin:tray|set_tooltip', { rid: window.__tray, tooltip: 'New tip' });
out.hide = await ipc('plugin:tray|set_visible', { rid: window.__tray, visible: false });
return out;
)JS";

constexpr const char* kRemove = R"JS(
const out = {};
out.remove = await ipc('plugin:tray|remove_by_id', { id: 'main-tray' });
out.again = await ipc('plugin:tray|remove_by_id', { id: 'main-tray' });
out.get = await ipc('plugin:tray|get_by_id', { id: 'main-tray' });
out.set = await ipc('plugin:tray|set_title', { rid: window.__tray, title: 'gone' });
return out;
)JS";

void page_step(StepChain& chain, Control& c, const char* script, const std::string& key) {
  chain.steps.push_back(testing::ipc_script_step(c, kMain, script, record().seen[key]));
}

// Lets the host run phase `n` and waits for it.
void host_step(StepChain& chain, int n) {
  chain.steps.push_back([n](std::function<void()> next) {
    host().set_go(n);
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [n, next, attempt] {
      if (host().done_now() >= n) return next();
      after_ms(20, [attempt] { (*attempt)(); });
    };
    (*attempt)();
  });
}

void build_steps(StepChain& chain, Control& c) {
  chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
  page_step(chain, c, kMakeFirst, "first");
  host_step(chain, 1);
  page_step(chain, c, kMakeSecond, "second");
  host_step(chain, 2);
  chain.steps.push_back([&c](std::function<void()> next) {
    poll_page(c, kMain, "return { tray: window.__trayEvents, menu: window.__menuEvents };",
              [](const Json& v) { return v.is_object() && v["tray"].size() >= 3 && v["menu"].size() >= 2; }, 15000,
              [next](Json v) {
                record().seen["events"] = v;
                next();
              });
  });
  page_step(chain, c, kRename, "rename");
  host_step(chain, 3);
  page_step(chain, c, kRemove, "remove");
  host_step(chain, 4);
}

class TrayFamily : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run through tests/run-session.sh)";
    host().thread = std::thread(host_main);
    command::CommandTable table;
    record().rc = testing::run_bare_page_under_wm("tray_family_itest", kPage, table, build_steps);
    host().set_go(99);  // lets the host finish whatever step the window gave up on
    host().thread.join();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP();
    ASSERT_EQ(record().rc, 0);
  }
  static const Json& seen(const std::string& k) { return record().seen[k]; }
  static const Json& host_seen(const std::string& k) { return host().seen[k]; }
};

TEST_F(TrayFamily, TheDesktopSeesWhatThePageSet) {
  const Json& f = seen("first");
  ASSERT_TRUE(f.is_object()) << f;
  const Json made = reply_value(f["made"]);
  ASSERT_TRUE(made.is_array()) << f["made"];
  EXPECT_EQ(made[1], "main-tray");
  EXPECT_EQ(reply_value(f["get"]), made[0]);
  EXPECT_EQ(reply_value(f["get_missing"]), nullptr);

  EXPECT_EQ(host_seen("registered_on_appear"), true) << "a watcher that appears later is not told of the tray";
  EXPECT_EQ(host_seen("refused"), 1) << "the watcher's refusal was not asked again";
  EXPECT_EQ(host_seen("registered_at_new"), true);
  const Json& first = host_seen("first");
  EXPECT_EQ(first["Id"], "(<'main-tray'>,)");
  EXPECT_EQ(first["Title"], "(<'Velmo'>,)");
  EXPECT_EQ(first["XAyatanaLabel"], "(<'Velmo'>,)");
  EXPECT_EQ(first["ToolTip"], "(<('', @a(iiay) [], 'Velmo Agent', '')>,)");
  EXPECT_EQ(first["Status"], "(<'Active'>,)");
  EXPECT_EQ(first["ItemIsMenu"], "(<true>,)");
  // RGBA (255,0,0,255) (0,255,0,128) as ARGB in network order.
  EXPECT_EQ(first["IconPixmap"], "(<[(2, 1, [byte 0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0xff, 0x00])]>,)");

  const Json& second = host_seen("second");
  EXPECT_EQ(second["Id"], "(<'second'>,)");
  EXPECT_EQ(second["Menu"], "(<objectpath '/NO_DBUSMENU'>,)");
  EXPECT_EQ(second["ItemIsMenu"], "(<false>,)");
  EXPECT_EQ(second["IconPixmap"].get<std::string>().rfind("(<[(256, 17, [byte 0xc8,", 0), 0u) << second["IconPixmap"];

  const Json& items = host_seen("layout");
  for (const char* label : {"Open", "Wrap lines", "More", "About"}) EXPECT_TRUE(items.contains(label)) << items;
  EXPECT_EQ(items["Wrap lines"][1], 0) << items;
}

TEST_F(TrayFamily, ClicksAndChosenItemsReachThePage) {
  const Json& ev = seen("events");
  ASSERT_TRUE(ev.is_object()) << ev;
  const Json expected = Json::array({
      {{"type", "Click"}, {"id", "main-tray"}, {"position", {{"x", 10}, {"y", 20}}}, {"button", "Left"},
       {"buttonState", "Up"}},
      {{"type", "Click"}, {"id", "main-tray"}, {"position", {{"x", 1}, {"y", 2}}}, {"button", "Middle"},
       {"buttonState", "Up"}},
      {{"type", "Click"}, {"id", "second"}, {"position", {{"x", 5}, {"y", 6}}}, {"button", "Right"},
       {"buttonState", "Up"}},
  });
  EXPECT_EQ(ev["tray"], expected);
  EXPECT_EQ(ev["menu"], Json::array({"menu:open", "menu:wrap"}));
  // The chosen check item shows as checked in the menu the desktop reads next.
  EXPECT_EQ(host_seen("renamed")["layout"]["Wrap lines"][1], 1) << host_seen("renamed");
}

TEST_F(TrayFamily, ChangesAndRemovalReachTheDesktop) {
  const Json& r = seen("rename");
  EXPECT_EQ(reply_value(r["title"]), nullptr) << r;
  EXPECT_EQ(reply_value(r["hide"]), nullptr) << r;
  const Json& renamed = host_seen("renamed");
  EXPECT_EQ(renamed["Title"], "(<'Renamed'>,)");
  EXPECT_EQ(renamed["Status"], "(<'Passive'>,)");
  EXPECT_EQ(renamed["ToolTip"], "(<('', @a(iiay) [], 'New tip', '')>,)");

  const Json& rm = seen("remove");
  EXPECT_EQ(reply_value(rm["remove"]), nullptr) << rm;
  EXPECT_EQ(reply_value(rm["again"]), nullptr) << rm;
  EXPECT_EQ(reply_value(rm["get"]), nullptr) << rm;
  EXPECT_EQ(reply_error(rm["set"]).get<std::string>().rfind("tray not found: ", 0), 0u) << rm;
  EXPECT_TRUE(host_seen("removed").contains("error")) << host_seen("removed");
}

TEST_F(TrayFamily, BadRequestsAreRefusedAndLeaveNothingBehind) {
  const Json& f = seen("first");
  ASSERT_TRUE(f.is_object()) << f;
  EXPECT_EQ(reply_error(f["dup"]), "a tray with id \"main-tray\" already exists");
  EXPECT_EQ(reply_error(f["no_menu"]), "menu item not found: 999999");
  EXPECT_EQ(reply_error(f["item_as_menu"]).get<std::string>().find("holds no items") != std::string::npos, true)
      << f["item_as_menu"];
  EXPECT_EQ(reply_error(f["template"]), "template icons are not supported on this platform");
  EXPECT_EQ(reply_error(f["bad_event"]),
            "invalid event name `a b`: only alphanumeric, '-', '/', ':' and '_' are permitted");
  EXPECT_EQ(reply_error(f["bad_icon"]),
            "plugin:tray|new: `icon` must be an image's rid, a file's path or the file's bytes");
  EXPECT_EQ(reply_value(f["left_behind"]), nullptr) << "a refused tray was kept";
  EXPECT_EQ(reply_error(f["unknown"]), "tray not found: 424242");
  EXPECT_EQ(reply_value(f["template_off"]), nullptr) << f["template_off"];
  EXPECT_EQ(reply_error(f["template_on"]), "template icons are not supported on this platform");
  EXPECT_EQ(reply_error(f["nul_tooltip"]), "tooltip contains a NUL character");
  EXPECT_EQ(reply_value(f["temp_dir"]), nullptr) << f["temp_dir"];
}

}  // namespace
}  // namespace velmo
