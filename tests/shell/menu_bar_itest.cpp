// Page menus as real menu bars in the GTK window under Xvfb and openbox: the standard menu built as a
// page menu, a page menu set as the window's and the application's menu bar, drawn, its item chosen
// through AT-SPI reaching the page, predefined Copy and Paste moving text between two fields, later
// changes shown in the bar, icons beside labels, and the built-in bar back once the menus close.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <string>

#include "command/command_table.hpp"
#include "core/glib_ptr.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using shell::testing::Control;
using testing::after_ms;
using testing::poll_page;
using testing::reply_error;
using testing::reply_value;
using testing::StepChain;

constexpr const char* kMain = "main";
constexpr const char* kPressPid = "VELMO_MENU_PRESS_PID";
constexpr const char* kPressName = "VELMO_MENU_PRESS_NAME";

constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body><label>A <input id="a" value="moved by the menu"></label> <label>B <input id="b" value=""></label></body></html>)HTML";

using Record = testing::ScenarioRecord;

Record& record() {
  static Record r;
  return r;
}

std::string artifacts() {
  const char* dir = std::getenv("VELMO_TEST_ARTIFACTS");
  return dir && *dir ? dir : "/tmp";
}

// ---- the window's menu bar, read in-process ---------------------------------------------------

GtkWidget* find_widget(GtkWidget* w, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* k = kids; k && !found; k = k->next) found = find_widget(GTK_WIDGET(k->data), type);
  g_list_free(kids);
  return found;
}

GtkWidget* menu_bar() {
  GtkWidget* bar = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !bar; l = l->next)
    if (GTK_IS_APPLICATION_WINDOW(l->data)) bar = find_widget(GTK_WIDGET(l->data), GTK_TYPE_MENU_BAR);
  g_list_free(all);
  return bar;
}

std::string item_text(GtkWidget* item) {
  GtkWidget* label = find_widget(item, GTK_TYPE_LABEL);
  return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

std::vector<GtkWidget*> children_of(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  if (!shell) return out;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* k = kids; k; k = k->next) out.push_back(GTK_WIDGET(k->data));
  g_list_free(kids);
  return out;
}

// The bar as data: each menu's title and items (text, sensitivity, picture size, check state).
Json bar_snapshot() {
  Json out = Json::array();
  for (GtkWidget* top : children_of(menu_bar())) {
    Json menu = Json::object();
    menu["text"] = item_text(top);
    Json items = Json::array();
    GtkWidget* sub = GTK_IS_MENU_ITEM(top) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)) : nullptr;
    for (GtkWidget* it : children_of(sub)) {
      Json i = Json::object();
      i["text"] = GTK_IS_SEPARATOR_MENU_ITEM(it) ? std::string("-") : item_text(it);
      i["sensitive"] = gtk_widget_get_sensitive(it) != FALSE;
      if (GtkWidget* img = find_widget(it, GTK_TYPE_IMAGE)) {
        GdkPixbuf* pb = gtk_image_get_pixbuf(GTK_IMAGE(img));
        i["image"] = pb ? Json::array({gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb)}) : Json("none");
      }
      if (GTK_IS_CHECK_MENU_ITEM(it)) i["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it)) != FALSE;
      items.push_back(std::move(i));
    }
    menu["items"] = std::move(items);
    out.push_back(std::move(menu));
  }
  return out;
}

Json bar_titles() {
  Json out = Json::array();
  for (const Json& m : bar_snapshot()) out.push_back(m["text"]);
  return out;
}

GtkWidget* bar_item(const std::string& menu, const std::string& item) {
  for (GtkWidget* top : children_of(menu_bar())) {
    if (item_text(top) != menu) continue;
    for (GtkWidget* it : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))))
      if (item_text(it) == item) return it;
  }
  return nullptr;
}

// ---- steps ------------------------------------------------------------------------------------

std::function<void(std::function<void()>)> snapshot_step(const std::string& key, bool titles_only = false) {
  return [key, titles_only](std::function<void()> next) {
    // Bars are rebuilt once the event that changed their menu is handled.
    after_ms(200, [key, titles_only, next] {
      record().seen[key] = titles_only ? bar_titles() : bar_snapshot();
      next();
    });
  };
}

std::function<void(std::function<void()>)> script_step(Control& c, const std::string& key, const std::string& body) {
  return testing::ipc_script_step(c, kMain, body, record().seen[key]);
}

std::function<void(std::function<void()>)> activate_step(const std::string& menu, const std::string& item,
                                                         const std::string& key) {
  return [menu, item, key](std::function<void()> next) {
    GtkWidget* w = bar_item(menu, item);
    record().seen[key] = w != nullptr;
    if (w) gtk_menu_item_activate(GTK_MENU_ITEM(w));
    after_ms(300, next);
  };
}

// Chooses the bar's item `name` through AT-SPI from a child process (this process answers its own
// accessibility calls on the window's thread, which must stay free meanwhile).
std::function<void(std::function<void()>)> press_step(const std::string& name, const std::string& key) {
  return [name, key](std::function<void()> next) {
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=MenuBarAtspiHelper.PressItem";
    char* argv[] = {self.data(), filter.data(), nullptr};
    GStrvPtr env(g_get_environ());
    char** envp = g_environ_setenv(env.release(), kPressPid, std::to_string(::getpid()).c_str(), TRUE);
    envp = g_environ_setenv(envp, kPressName, name.c_str(), TRUE);
    GStrvPtr owned(envp);
    GPid pid = 0;
    GErrorPtr err;
    if (!g_spawn_async(nullptr, argv, owned.get(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, err.out())) {
      record().seen[key] = std::string("spawn failed");
      return next();
    }
    auto* cont = new std::function<void(int)>([key, next](int status) {
      record().seen[key] = g_spawn_check_wait_status(status, nullptr) != FALSE;
      next();
    });
    g_child_watch_add(pid, +[](GPid p, gint status, gpointer data) {
      std::unique_ptr<std::function<void(int)>> fn(static_cast<std::function<void(int)>*>(data));
      g_spawn_close_pid(p);
      (*fn)(status);
    }, cont);
  };
}

constexpr const char* kBuild = R"JS(
window.__menuEvents = [];
document.addEventListener('velmo:event', (e) => {
  const d = JSON.parse(e.detail);
  if (d.event.startsWith('menu:')) window.__menuEvents.push(d.event);
});
const out = {};
out.def = await ipc('plugin:menu|create_default', {});
const def = out.def.value[0];
window.__default = out.def.value;
const subs = (await ipc('plugin:menu|items', { rid: def, kind: 'Menu' })).value;
out.def_structure = [];
for (const s of subs) {
  const kids = (await ipc('plugin:menu|items', { rid: s.rid, kind: 'Submenu' })).value;
  out.def_structure.push({ text: s.text, kind: s.kind, items: kids.map((k) => [k.kind, k.item, k.text]) });
}
out.app_first = await ipc('plugin:menu|set_as_app_menu', { rid: def });
const rgba = [];
for (let i = 0; i < 32 * 24; i++) rgba.push(0, 96, 255, 255);
const img = (await ipc('plugin:image|new', { rgba, width: 32, height: 24 })).value;
const m = await ipc('plugin:menu|new', { kind: 'Menu', options: { items: [
  { kind: 'Submenu', id: 'page', text: 'Page', items: [
    { kind: 'MenuItem', id: 'hello', text: 'Say Hello', accelerator: 'CmdOrCtrl+Shift+H' },
    { kind: 'Predefined', item: 'Separator' },
    { kind: 'Predefined', item: 'Copy' },
    { kind: 'Predefined', item: 'Paste', text: 'Paste Here' },
    { kind: 'Predefined', item: { About: { name: 'Menu Test', version: '9.9' } } },
    { kind: 'MenuItem', id: 'off', text: 'Not Now', enabled: false },
    { kind: 'Check', id: 'wrap', text: 'Wrap' },
    { kind: 'Icon', id: 'pic', text: 'With Picture', icon: img },
  ] },
  { kind: 'Submenu', id: 'second', text: 'Second', items: [{ kind: 'MenuItem', id: 'two', text: 'Two' }] },
] } });
out.made = m;
window.__menu = m.value;
const items = (await ipc('plugin:menu|items', { rid: m.value[0], kind: 'Menu' })).value;
window.__page = items[0].rid;
out.page_rid = items[0].rid;
const pageItems = (await ipc('plugin:menu|items', { rid: items[0].rid, kind: 'Submenu' })).value;
out.page_items = pageItems.map((k) => [k.kind, k.item ?? null, k.text, k.enabled]);
window.__hello = pageItems[0].rid;
window.__wrap = pageItems[6].rid;
window.__pic = pageItems[7].rid;
out.icon = await ipc('plugin:menu|set_icon', { rid: pageItems[0].rid, kind: 'MenuItem', icon: img });
out.icon_on_check = await ipc('plugin:menu|set_icon', { rid: pageItems[6].rid, kind: 'Check', icon: img });
out.icon_on_sub = await ipc('plugin:menu|set_icon', { rid: items[1].rid, kind: 'Submenu', icon: img });
out.window_first = await ipc('plugin:menu|set_as_window_menu', { rid: m.value[0] });
out.window_again = await ipc('plugin:menu|set_as_window_menu', { rid: m.value[0], window: 'main' });
out.bad_window = await ipc('plugin:menu|set_as_window_menu', { rid: m.value[0], window: 'nope' });
out.submenu_bar = await ipc('plugin:menu|set_as_app_menu', { rid: items[0].rid });
out.services = await ipc('plugin:menu|new', { kind: 'Predefined', options: { item: 'Services' } });
out.front = await ipc('plugin:menu|new', { kind: 'Predefined', options: { item: 'BringAllToFront' } });
out.bad_about = await ipc('plugin:menu|new', { kind: 'Predefined', options: { item: { About: { name: 5 } } } });
out.copy_details = await ipc('plugin:menu|new', { kind: 'Predefined', options: { item: { Copy: { x: 1 } } } });
out.native = await ipc('plugin:menu|new', { kind: 'Icon', options: { text: 'x', nativeIcon: 'Add' } });
out.nsapp = await ipc('plugin:menu|set_as_help_menu_for_nsapp', { rid: m.value[0] });
return out;
)JS";

constexpr const char* kChange = R"JS(
const out = {};
out.set_text = await ipc('plugin:menu|set_text', { rid: window.__hello, kind: 'MenuItem', text: 'Say Hi' });
out.append = await ipc('plugin:menu|append', { rid: window.__page, kind: 'Submenu', items: [{ kind: 'MenuItem', id: 'late', text: 'Added Later' }] });
out.disable = await ipc('plugin:menu|set_enabled', { rid: window.__pic, kind: 'Icon', enabled: false });
out.unset_icon = await ipc('plugin:menu|set_icon', { rid: window.__pic, kind: 'Icon', icon: null });
out.checked = await ipc('plugin:menu|is_checked', { rid: window.__wrap, kind: 'Check' });
return out;
)JS";

constexpr const char* kCloseWindowMenu = R"JS(
return await ipc('plugin:resources|close', { rid: window.__menu[0] });
)JS";

constexpr const char* kSecondAppMenu = R"JS(
const out = {};
const other = await ipc('plugin:menu|new', { kind: 'Menu', options: { items: [
  { kind: 'Submenu', text: 'Other', items: [{ kind: 'MenuItem', id: 'x', text: 'X' }] }] } });
out.app_second = await ipc('plugin:menu|set_as_app_menu', { rid: other.value[0] });
window.__other = other.value[0];
return out;
)JS";

constexpr const char* kCloseAppMenu = R"JS(
return await ipc('plugin:resources|close', { rid: window.__other });
)JS";

void build_steps(StepChain& chain, Control& c) {
  chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
  chain.steps.push_back(snapshot_step("bar.builtin", true));
  chain.steps.push_back(script_step(c, "build", kBuild));
  chain.steps.push_back(snapshot_step("bar.window"));
  // Draw it with its first menu open.
  chain.steps.push_back([](std::function<void()> next) {
    GtkWidget* bar = menu_bar();
    std::vector<GtkWidget*> tops = children_of(bar);
    if (!tops.empty()) gtk_menu_shell_select_item(GTK_MENU_SHELL(bar), tops[0]);
    after_ms(800, [bar, next] {
      GdkWindow* root = gdk_get_default_root_window();
      GObjectPtr<GdkPixbuf> shot(
          gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root)));
      record().seen["shot"] =
          shot && gdk_pixbuf_save(shot.get(), (artifacts() + "/menu-bar.png").c_str(), "png", nullptr, nullptr);
      if (bar) gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
      after_ms(200, next);
    });
  });
  // Reading the menu leaves the bar alone (a rebuild would close a menu the user has open).
  chain.steps.push_back([&c](std::function<void()> next) {
    GtkWidget* before = menu_bar();
    c.run_js(kMain, std::string(testing::kIpcPrelude) +
                        "await ipc('plugin:menu|items', { rid: window.__menu[0], kind: 'Menu' });"
                        "return await ipc('plugin:menu|is_checked', { rid: window.__wrap, kind: 'Check' });",
             [before, next](bool, std::string) {
               after_ms(300, [before, next] {
                 record().seen["bar.kept_after_reads"] = before != nullptr && menu_bar() == before;
                 next();
               });
             });
  });
  chain.steps.push_back(press_step("Say Hello", "pressed"));
  chain.steps.push_back([&c](std::function<void()> next) {
    poll_page(c, kMain, "return window.__menuEvents;", [](const Json& v) { return v.is_array() && !v.empty(); },
              10000, [next](Json v) {
                record().seen["events.pressed"] = v;
                next();
              });
  });
  // The item's accelerator typed on the real keyboard (XTest); the built-in menu's are gone.
  chain.steps.push_back([&c](std::function<void()> next) {
    record().seen["accels.page"] = c.accels_for("app.menu::new_session");
    record().seen["key.sent"] = std::system("xdotool key --clearmodifiers ctrl+shift+h") == 0;
    poll_page(c, kMain, "return window.__menuEvents;", [](const Json& v) { return v.is_array() && v.size() >= 2; },
              10000, [next](Json v) {
                record().seen["events.key"] = v;
                next();
              });
  });
  // Copy from field A, paste into field B, through the bar's predefined items.
  chain.steps.push_back([&c](std::function<void()> next) {
    c.run_js(kMain, "const a = document.getElementById('a'); a.focus(); a.select(); return true;",
             [next](bool, std::string) { next(); });
  });
  chain.steps.push_back(activate_step("Page", "Copy", "copy.found"));
  chain.steps.push_back([&c](std::function<void()> next) {
    c.run_js(kMain, "document.getElementById('b').focus(); return true;", [next](bool, std::string) { next(); });
  });
  chain.steps.push_back(activate_step("Page", "Paste Here", "paste.found"));
  chain.steps.push_back([&c](std::function<void()> next) {
    poll_page(c, kMain, "return document.getElementById('b').value;", [](const Json& v) { return v != ""; }, 5000,
              [next](Json v) {
                record().seen["pasted"] = v;
                next();
              });
  });
  // The About item opens the panel with the page's details.
  chain.steps.push_back(activate_step("Page", "About Menu Test", "about.found"));
  chain.steps.push_back([](std::function<void()> next) {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_ABOUT_DIALOG(l->data)) {
        GtkAboutDialog* d = GTK_ABOUT_DIALOG(l->data);
        record().seen["about"] = Json::array({gtk_about_dialog_get_program_name(d), gtk_about_dialog_get_version(d)});
        gtk_widget_destroy(GTK_WIDGET(d));
        break;
      }
    g_list_free(all);
    next();
  });
  // The check item chosen in the bar, then changes made by the page.
  chain.steps.push_back(activate_step("Page", "Wrap", "wrap.found"));
  chain.steps.push_back(script_step(c, "change", kChange));
  chain.steps.push_back(snapshot_step("bar.changed"));
  chain.steps.push_back([&c](std::function<void()> next) {
    c.run_js(kMain, "return window.__menuEvents;", [next](bool, std::string text) {
      auto v = parse_json(text);
      record().seen["events.all"] = v ? *v : Json(text);
      next();
    });
  });
  // Closing the window menu shows the application menu again; closing that one the built-in bar.
  chain.steps.push_back(script_step(c, "close.window", kCloseWindowMenu));
  chain.steps.push_back(snapshot_step("bar.after_window_close", true));
  chain.steps.push_back(script_step(c, "second", kSecondAppMenu));
  chain.steps.push_back(snapshot_step("bar.second", true));
  chain.steps.push_back(script_step(c, "close.app", kCloseAppMenu));
  chain.steps.push_back(snapshot_step("bar.after_app_close", true));
  chain.steps.push_back([&c](std::function<void()> next) {
    record().seen["accels.builtin"] = c.accels_for("app.menu::new_session");
    next();
  });
}

Status install_app_menu(command::AppHandle&, command::ShellHooks& hooks) { return hooks.install_menu(); }

class MenuBar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run through tests/run-session.sh)";
    command::CommandTable table;
    record().rc = testing::run_bare_page_under_wm("menu_bar_itest", kPage, table, build_steps, install_app_menu);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP();
    ASSERT_EQ(record().rc, 0);
  }
  static const Json& seen(const std::string& k) { return record().seen[k]; }
};

const Json kBuiltinTitles = {"Velmo Agent", "File", "Edit", "View", "Session", "Window", "Help"};
const Json kDefaultTitles = {"Velmo Agent", "Edit", "View", "Window"};

TEST_F(MenuBar, DefaultMenuHoldsTheStandardItems) {
  const Json& b = seen("build");
  ASSERT_TRUE(b.is_object()) << b;
  auto p = [](const char* item, const char* text) { return Json::array({"Predefined", item, text}); };
  const Json sep = p("Separator", "");
  const Json expected = Json::array({
      {{"text", "Velmo Agent"}, {"kind", "Submenu"},
       {"items", {p("About", "About Velmo Agent"), sep, p("Hide", "Hide Velmo Agent"), sep, p("Quit", "Quit Velmo Agent")}}},
      {{"text", "Edit"}, {"kind", "Submenu"},
       {"items", {p("Undo", "Undo"), p("Redo", "Redo"), sep, p("Cut", "Cut"), p("Copy", "Copy"), p("Paste", "Paste"),
                  p("SelectAll", "Select All")}}},
      {{"text", "View"}, {"kind", "Submenu"}, {"items", {p("Fullscreen", "Toggle Full Screen")}}},
      {{"text", "Window"}, {"kind", "Submenu"},
       {"items", {p("Minimize", "Minimize"), p("Maximize", "Zoom"), sep, p("CloseWindow", "Close Window")}}},
  });
  EXPECT_EQ(b["def_structure"], expected);
  EXPECT_EQ(reply_value(b["def"]).size(), 2u) << b["def"];
}

TEST_F(MenuBar, SettingAMenuAnswersThePreviousOne) {
  const Json& b = seen("build");
  ASSERT_TRUE(b.is_object()) << b;
  EXPECT_EQ(reply_value(b["app_first"]), nullptr) << "the built-in menu answers null";
  EXPECT_EQ(reply_value(b["window_first"]), nullptr);
  EXPECT_EQ(reply_value(b["window_again"]), reply_value(b["made"]));
  EXPECT_EQ(reply_value(seen("second")["app_second"]), reply_value(b["def"]));
  EXPECT_EQ(seen("bar.builtin"), kBuiltinTitles);
}

TEST_F(MenuBar, RefusedRequests) {
  const Json& b = seen("build");
  ASSERT_TRUE(b.is_object()) << b;
  EXPECT_EQ(reply_error(b["bad_window"]), "window not found: nope");
  EXPECT_EQ(reply_error(b["submenu_bar"]),
            fmt::format("menu item {} is not a menu: only a menu can be a menu bar", b["page_rid"].get<uint64_t>()));
  EXPECT_EQ(reply_error(b["services"]), "predefined menu item Services is not supported on this platform");
  EXPECT_EQ(reply_error(b["front"]), "predefined menu item BringAllToFront is not supported on this platform");
  EXPECT_EQ(reply_error(b["bad_about"]), "About details: `name` must be a text");
  EXPECT_EQ(reply_error(b["copy_details"]), "predefined menu item Copy is not supported on this platform");
  EXPECT_EQ(reply_error(b["native"]), "native menu icons are not supported on this platform");
  EXPECT_EQ(reply_error(b["nsapp"]), "plugin:menu|set_as_help_menu_for_nsapp is not supported on this platform");
  EXPECT_NE(reply_error(b["icon_on_check"]).get<std::string>().find("cannot show an icon"), std::string::npos)
      << b["icon_on_check"];
}

TEST_F(MenuBar, TheWindowMenuIsDrawnWithItsItems) {
  const Json& b = seen("build");
  ASSERT_TRUE(b.is_object()) << b;
  EXPECT_EQ(b["page_items"], Json::parse(R"([["MenuItem",null,"Say Hello",true],["Predefined","Separator","",true],
    ["Predefined","Copy","Copy",true],["Predefined","Paste","Paste Here",true],
    ["Predefined","About","About Menu Test",true],["MenuItem",null,"Not Now",false],["Check",null,"Wrap",true],
    ["Icon",null,"With Picture",true]])"));
  EXPECT_EQ(reply_value(b["icon"]), nullptr) << b["icon"];
  EXPECT_EQ(reply_value(b["icon_on_sub"]), nullptr) << b["icon_on_sub"];
  EXPECT_EQ(seen("shot"), true) << "no screenshot in " << artifacts();
  EXPECT_EQ(seen("bar.kept_after_reads"), true);
  const Json& bar = seen("bar.window");
  ASSERT_EQ(bar.size(), 2u) << bar;
  EXPECT_EQ(bar[0]["text"], "Page");
  EXPECT_EQ(bar[1]["text"], "Second");
  const Json& items = bar[0]["items"];
  ASSERT_EQ(items.size(), 8u) << bar;
  // Pictures fitted into the menu icon size (16 px), beside the label.
  EXPECT_EQ(items[0]["text"], "Say Hello");
  EXPECT_EQ(items[0]["image"], Json::array({16, 12}));
  EXPECT_EQ(items[1]["text"], "-");
  EXPECT_EQ(items[2]["text"], "Copy");
  EXPECT_EQ(items[3]["text"], "Paste Here");
  EXPECT_EQ(items[4]["text"], "About Menu Test");
  EXPECT_EQ(items[5]["sensitive"], false) << "a disabled item is drawn enabled";
  EXPECT_EQ(items[2]["sensitive"], true);
  EXPECT_EQ(items[6]["checked"], false);
  EXPECT_EQ(items[7]["image"], Json::array({16, 12}));
  EXPECT_FALSE(items[2].contains("image"));
}

TEST_F(MenuBar, ChoicesReachThePageAndPredefinedItemsAct) {
  EXPECT_EQ(seen("pressed"), true) << "the AT-SPI helper found no \"Say Hello\" item";
  EXPECT_EQ(seen("events.pressed"), Json::array({"menu:hello"}));
  EXPECT_EQ(seen("key.sent"), true);
  EXPECT_EQ(seen("events.key"), Json::array({"menu:hello", "menu:hello"})) << "Ctrl+Shift+H did not choose the item";
  EXPECT_EQ(seen("copy.found"), true);
  EXPECT_EQ(seen("paste.found"), true);
  EXPECT_EQ(seen("pasted"), "moved by the menu");
  EXPECT_EQ(seen("about.found"), true);
  EXPECT_EQ(seen("about"), Json::array({"Menu Test", "9.9"}));
  EXPECT_EQ(seen("wrap.found"), true);
  // Predefined items tell the page nothing; the check item does.
  EXPECT_EQ(seen("events.all"), Json::array({"menu:hello", "menu:hello", "menu:wrap"}));
}

TEST_F(MenuBar, LaterChangesShowInTheBar) {
  const Json& ch = seen("change");
  ASSERT_TRUE(ch.is_object()) << ch;
  EXPECT_EQ(reply_value(ch["checked"]), true);
  const Json& bar = seen("bar.changed");
  ASSERT_EQ(bar.size(), 2u) << bar;
  const Json& items = bar[0]["items"];
  ASSERT_EQ(items.size(), 9u) << bar;
  EXPECT_EQ(items[0]["text"], "Say Hi");
  EXPECT_EQ(items[6]["checked"], true);
  EXPECT_EQ(items[7]["sensitive"], false);
  EXPECT_FALSE(items[7].contains("image")) << "the removed icon is still drawn";
  EXPECT_EQ(items[8]["text"], "Added Later");
}

TEST_F(MenuBar, ClosedMenusFallBack) {
  EXPECT_EQ(reply_value(seen("close.window")), nullptr) << seen("close.window");
  EXPECT_EQ(seen("bar.after_window_close"), kDefaultTitles) << "the application menu should show again";
  EXPECT_EQ(seen("bar.second"), Json::array({"Other"}));
  EXPECT_EQ(seen("bar.after_app_close"), kBuiltinTitles);
  // The built-in menu's accelerators work only while its bar is shown.
  EXPECT_EQ(seen("accels.page"), Json::array());
  EXPECT_EQ(seen("accels.builtin"), Json::array({"<Primary>n"}));
}

// Run by the scenario in a child process: presses the bar item through the program's AT-SPI adapter.
TEST(MenuBarAtspiHelper, PressItem) {
  const char* pid = std::getenv(kPressPid);
  const char* name = std::getenv(kPressName);
  if (!pid || !name) GTEST_SKIP() << "run by MenuBar's scenario";
  auto ax = platform::real_platform().accessibility;
  std::function<bool(const platform::AxElementPtr&, int)> walk = [&](const platform::AxElementPtr& e, int depth) {
    if (!e || depth > 16) return false;
    if (e->string_attr("AXTitle").text == name && e->string_attr("AXRole").text == "AXMenuItem")
      return e->perform_action("AXPress") == platform::kAxSuccess;
    for (const auto& child : e->children().items)
      if (walk(child, depth + 1)) return true;
    return false;
  };
  bool pressed = false;
  for (int i = 0; i < 50 && !pressed; ++i) {
    pressed = walk(ax->application(static_cast<uint32_t>(std::strtoul(pid, nullptr, 10))), 0);
    if (!pressed) g_usleep(200 * 1000);
  }
  EXPECT_TRUE(pressed);
}

}  // namespace
}  // namespace velmo
