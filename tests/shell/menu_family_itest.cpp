// The `menu` family in the real GTK window under Xvfb and openbox: a page builds a menu, reads it
// back, changes its items, pops it up over its window, and hears the event of the item chosen in
// the real GTK menu.
#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <string>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using shell::testing::Control;
using testing::after_ms;
using testing::reply_error;
using testing::reply_value;
using testing::kIpcPrelude;
using testing::poll_page;
using testing::StepChain;

constexpr const char* kMain = "main";

constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body style="margin:0">menu family test</body></html>)HTML";

using Record = testing::ScenarioRecord;

Record& record() {
  static Record r;
  return r;
}

constexpr const char* kBuild = R"JS(
window.__menuEvents = [];
document.addEventListener('velmo:event', (e) => {
  const d = JSON.parse(e.detail);
  if (d.event.startsWith('menu:')) window.__menuEvents.push(d.event);
});
const out = {};
out.made = await ipc('plugin:menu|new', { kind: 'Menu', options: { items: [
  { kind: 'MenuItem', id: 'open', text: 'Open', accelerator: 'CmdOrCtrl+O' },
  { kind: 'Predefined', item: 'Separator' },
  { kind: 'Check', id: 'wrap', text: 'Wrap lines' },
  { kind: 'Submenu', id: 'more', text: 'More', items: [{ kind: 'MenuItem', id: 'about', text: 'About' }] },
] } });
const rid = out.made.value[0];
window.__menu = rid;
out.items = await ipc('plugin:menu|items', { rid, kind: 'Menu' });
const wrap = out.items.value[2].rid;
const more = out.items.value[3].rid;
window.__wrap = wrap;
out.sub_items = await ipc('plugin:menu|items', { rid: more, kind: 'Submenu' });
out.get = await ipc('plugin:menu|get', { rid, kind: 'Menu', id: 'wrap' });
out.get_missing = await ipc('plugin:menu|get', { rid, kind: 'Menu', id: 'nope' });
out.check_before = await ipc('plugin:menu|is_checked', { rid: wrap, kind: 'Check' });
out.set_checked = await ipc('plugin:menu|set_checked', { rid: wrap, kind: 'Check', checked: true });
out.check_after = await ipc('plugin:menu|is_checked', { rid: wrap, kind: 'Check' });
const extra = await ipc('plugin:menu|new', { kind: 'MenuItem', options: { text: 'Extra' } });
out.extra = extra;
out.prepend = await ipc('plugin:menu|prepend', { rid, kind: 'Menu', items: [[extra.value[0], 'MenuItem']] });
out.set_text = await ipc('plugin:menu|set_text', { rid: extra.value[0], kind: 'MenuItem', text: 'Extra!' });
out.set_enabled = await ipc('plugin:menu|set_enabled', { rid: extra.value[0], kind: 'MenuItem', enabled: false });
out.after_prepend = await ipc('plugin:menu|items', { rid, kind: 'Menu' });
out.remove_at = await ipc('plugin:menu|remove_at', { rid, kind: 'Menu', position: 0 });
out.remove_at_past = await ipc('plugin:menu|remove_at', { rid, kind: 'Menu', position: 99 });
out.insert_past = await ipc('plugin:menu|insert', { rid, kind: 'Menu', items: [[extra.value[0], 'MenuItem']], position: 99 });
out.cycle = await ipc('plugin:menu|append', { rid: more, kind: 'Submenu', items: [[more, 'Submenu']] });
out.menu_in_menu = await ipc('plugin:menu|append', { rid: more, kind: 'Submenu', items: [[rid, 'Menu']] });
out.half_bad = await ipc('plugin:menu|append', { rid, kind: 'Menu', items: [{ kind: 'MenuItem', text: 'ok' }, { kind: 'Bogus' }] });
out.after_bad = await ipc('plugin:menu|items', { rid, kind: 'Menu' });
out.check_on_plain = await ipc('plugin:menu|is_checked', { rid: extra.value[0], kind: 'MenuItem' });
out.bad_accel = await ipc('plugin:menu|set_accelerator', { rid: extra.value[0], kind: 'MenuItem', accelerator: 'Ctrl+Nonsense+' });
out.bad_id = await ipc('plugin:menu|new', { kind: 'MenuItem', options: { id: 'a b', text: 'x' } });
out.app_menu = await ipc('plugin:menu|set_as_windows_menu_for_nsapp', { rid });
// A chain of submenus built one call at a time stops at the nesting bound.
let top = (await ipc('plugin:menu|new', { kind: 'Submenu', options: { text: 'd0' } })).value[0];
out.deep = null;
for (let i = 1; i < 80 && !out.deep; i++) {
  const next = (await ipc('plugin:menu|new', { kind: 'Submenu', options: { text: 'd' + i } })).value[0];
  const r = await ipc('plugin:menu|append', { rid: next, kind: 'Submenu', items: [[top, 'Submenu']] });
  if (r.error) out.deep = { at: i, error: r.error }; else top = next;
}
out.popup = await ipc('plugin:menu|popup', { rid, kind: 'Menu', at: { Logical: { x: 30, y: 30 } } });
return out;
)JS";

// The popped-up GTK menu's item with this label, or null.
GtkWidget* popup_item(const char* text) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next)
      if (GTK_IS_MENU_ITEM(i->data) && g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)), text) == 0)
        found = GTK_WIDGET(i->data);
    g_list_free(items);
  }
  g_list_free(all);
  return found;
}

void build_steps(StepChain& chain, Control& c) {
  chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
  chain.steps.push_back(testing::ipc_script_step(c, kMain, kBuild, record().seen["build"]));
  // Choose "Open" in the real popup menu once it is on screen.
  chain.steps.push_back([](std::function<void()> next) {
    const gint64 deadline = g_get_monotonic_time() + gint64{20000} * 1000;
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [deadline, next, attempt] {
      GtkWidget* item = popup_item("Open");
      if (item || g_get_monotonic_time() > deadline) {
        record().seen["popup.shown"] = item != nullptr;
        if (item) {
          GtkWidget* shell = gtk_widget_get_parent(item);
          record().seen["popup.open_sensitive"] = gtk_widget_get_sensitive(item) != FALSE;
          gtk_menu_shell_activate_item(GTK_MENU_SHELL(shell), item, TRUE);
        }
        next();
        return;
      }
      after_ms(50, [attempt] { (*attempt)(); });
    };
    (*attempt)();
  });
  // The check item chosen through the application action that chooses page items by rid.
  chain.steps.push_back([&c](std::function<void()> next) {
    c.run_js(kMain, "return window.__wrap;", [&c, next](bool, std::string text) {
      record().seen["wrap.activated"] = c.activate_action("page-menu-item", text);
      next();
    });
  });
  chain.steps.push_back([&c](std::function<void()> next) {
    poll_page(c, kMain, "return window.__menuEvents;", [](const Json& v) { return v.is_array() && v.size() >= 2; },
              20000, [next](Json v) {
                record().seen["events"] = v;
                next();
              });
  });
  chain.steps.push_back([&c](std::function<void()> next) {
    std::string body = std::string(kIpcPrelude) + R"JS(
const out = {};
out.checked = await ipc('plugin:menu|is_checked', { rid: window.__wrap, kind: 'Check' });
out.close = await ipc('plugin:resources|close', { rid: window.__wrap });
out.items = await ipc('plugin:menu|items', { rid: window.__menu, kind: 'Menu' });
out.closed = await ipc('plugin:menu|text', { rid: window.__wrap, kind: 'Check' });
// A nested menu refused part-way leaves nothing under the ids it used.
const before = (await ipc('plugin:menu|new', { kind: 'MenuItem', options: { text: 'before' } })).value[0];
out.nested_bad = await ipc('plugin:menu|new', { kind: 'Menu', options: { items: [
  { kind: 'Submenu', text: 'sub', items: [{ kind: 'MenuItem', text: 'grandchild' }] }, { kind: 'Bogus' }] } });
const after = (await ipc('plugin:menu|new', { kind: 'MenuItem', options: { text: 'after' } })).value[0];
out.between = [];
for (let r = before + 1; r < after; r++) out.between.push(await ipc('plugin:menu|text', { rid: r, kind: 'MenuItem' }));
// A request's id is one no picture or menu has, and closing it releases the request alone.
const image = await ipc('plugin:image|new', { rgba: [0, 0, 0, 255], width: 1, height: 1 });
const fetch = await ipc('plugin:http|fetch', { clientConfig: { url: 'https://127.0.0.1:9/never-sent' } });
out.ids = { image: image.value, fetch: fetch.value, menu: window.__menu, before, after };
out.close_fetch = await ipc('plugin:resources|close', { rid: fetch.value });
out.image_after = await ipc('plugin:image|size', { rid: image.value });
out.menu_after = await ipc('plugin:menu|items', { rid: window.__menu, kind: 'Menu' });
out.fetch_after = await ipc('plugin:http|fetch_send', { rid: fetch.value });
return out;)JS";
    c.run_js(kMain, body, [next](bool ok, std::string text) {
      auto v = parse_json(text);
      record().seen["after"] = ok && v ? *v : Json(text);
      next();
    });
  });
}

void run_scenario() {
  command::CommandTable table;
  record().rc = run_bare_page_under_wm("menu_family_itest", kPage, table, build_steps);
}

class MenuFamily : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through tests/run-session.sh)";
    run_scenario();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP();
    ASSERT_EQ(record().rc, 0);
  }
  static const Json& seen(const std::string& k) { return record().seen[k]; }
};

TEST_F(MenuFamily, BuiltFromThePageAndReadBack) {
  const Json& b = seen("build");
  ASSERT_TRUE(b.is_object()) << b;
  const Json items = reply_value(b["items"]);
  ASSERT_EQ(items.size(), 4u) << b["items"];
  EXPECT_EQ(items[0]["id"], "open");
  EXPECT_EQ(items[0]["kind"], "MenuItem");
  EXPECT_EQ(items[0]["text"], "Open");
  EXPECT_EQ(items[0]["accelerator"], "CmdOrCtrl+O");
  EXPECT_EQ(items[1]["kind"], "Predefined");
  EXPECT_EQ(items[2]["id"], "wrap");
  EXPECT_EQ(items[2]["checked"], false);
  EXPECT_EQ(items[3]["kind"], "Submenu");
  EXPECT_EQ(reply_value(b["sub_items"])[0]["text"], "About");
  EXPECT_EQ(reply_value(b["get"])["id"], "wrap");
  EXPECT_EQ(reply_value(b["get_missing"]), nullptr);
  EXPECT_EQ(reply_value(b["check_before"]), false);
  EXPECT_EQ(reply_value(b["check_after"]), true);
  // Prepended, renamed and disabled, then removed by position.
  const Json after = reply_value(b["after_prepend"]);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0]["text"], "Extra!");
  EXPECT_EQ(after[0]["enabled"], false);
  EXPECT_EQ(reply_value(b["remove_at"])["text"], "Extra!");
  EXPECT_EQ(reply_value(b["remove_at_past"]), nullptr);
}

TEST_F(MenuFamily, BadRequestsAreRefusedAndChangeNothing) {
  const Json& b = seen("build");
  ASSERT_TRUE(b.is_object()) << b;
  const uint64_t extra = reply_value(b["extra"])[0].get<uint64_t>();
  EXPECT_EQ(reply_error(b["insert_past"]), "position 99 is past the end (4 items)");
  EXPECT_EQ(reply_error(b["cycle"]), "a submenu cannot hold itself");
  EXPECT_EQ(reply_error(b["menu_in_menu"]), "a menu cannot be an item of another menu");
  EXPECT_EQ(reply_error(b["half_bad"]), "unknown menu item kind: Bogus");
  EXPECT_EQ(reply_value(b["after_bad"]).size(), 4u) << "a refused append added part of its items";
  EXPECT_EQ(reply_error(b["check_on_plain"]), fmt::format("menu item {} is not a check item", extra));
  EXPECT_EQ(reply_error(b["bad_accel"]), "unusable accelerator: Ctrl+Nonsense+");
  EXPECT_EQ(reply_error(b["bad_id"]), "menu item id \"a b\" must use only letters, digits, -, /, :, _");
  EXPECT_EQ(reply_error(b["app_menu"]), "plugin:menu|set_as_windows_menu_for_nsapp is not supported on this platform");
  ASSERT_TRUE(b["deep"].is_object()) << "80 nested submenus were all accepted";
  EXPECT_EQ(b["deep"]["error"], "menus nest at most 64 levels deep");
}

TEST_F(MenuFamily, ChosenItemsReachThePage) {
  EXPECT_EQ(reply_value(seen("build")["popup"]), nullptr) << seen("build")["popup"];
  EXPECT_EQ(seen("popup.shown"), true);
  EXPECT_EQ(seen("popup.open_sensitive"), true);
  EXPECT_EQ(seen("wrap.activated"), true);
  EXPECT_EQ(seen("events"), Json::array({"menu:open", "menu:wrap"}));
  // Choosing the check item turned it off again.
  const Json& a = seen("after");
  EXPECT_EQ(reply_value(a["checked"]), false) << a;
  EXPECT_EQ(reply_value(a["items"]).size(), 3u) << "a closed item is still listed";
  EXPECT_EQ(reply_error(a["closed"]).get<std::string>().rfind("menu item not found: ", 0), 0u) << a["closed"];
}

TEST_F(MenuFamily, ARefusedNestedMenuLeavesNothingBehind) {
  const Json& a = seen("after");
  ASSERT_TRUE(a.is_object()) << a;
  EXPECT_EQ(reply_error(a["nested_bad"]), "unknown menu item kind: Bogus");
  const uint64_t before = a["ids"]["before"].get<uint64_t>();
  ASSERT_TRUE(a["between"].is_array()) << a;
  for (size_t i = 0; i < a["between"].size(); ++i)
    EXPECT_EQ(reply_error(a["between"][i]), fmt::format("menu item not found: {}", before + 1 + i))
        << "an entry of the refused menu is still held";
}

TEST_F(MenuFamily, EveryKindOfResourceHasItsOwnIdAndClosesAlone) {
  const Json& a = seen("after");
  ASSERT_TRUE(a.is_object()) << a;
  const Json& ids = a["ids"];
  ASSERT_TRUE(ids["fetch"].is_number_unsigned()) << a;
  for (const char* other : {"image", "menu", "before", "after"})
    EXPECT_NE(ids["fetch"], ids[other]) << "the request got the id of a " << other;
  EXPECT_EQ(reply_value(a["close_fetch"]), nullptr) << a["close_fetch"];
  EXPECT_EQ(reply_value(a["image_after"]), Json({{"width", 1}, {"height", 1}})) << a["image_after"];
  EXPECT_EQ(reply_value(a["menu_after"]).size(), 3u) << a["menu_after"];
  EXPECT_EQ(reply_error(a["fetch_after"]), fmt::format("unknown request: {}", ids["fetch"].get<uint64_t>()))
      << "the closed request is still held";
}

}  // namespace
}  // namespace velmo
