// The `menu` family: menus a page describes (menus, submenus, plain, icon, check and predefined
// items), kept under resource ids until `resources|close` and shown as a GTK popup menu or as a
// window's menu bar. Choosing an item sends the page the same "menu:{id}" event as the application
// menu's items; a predefined item does its standard action instead.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "command/events.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "plugins/handler_table.hpp"
#include "core/format.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"
#include "shell/menu.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::shell {

namespace {

constexpr const char* kItemNotFound = "menu item not found: {}";
constexpr const char* kNotAMenu = "menu item {} holds no items";
constexpr const char* kNotCheck = "menu item {} is not a check item";
constexpr const char* kBadKind = "unknown menu item kind: {}";
constexpr const char* kBadId = "menu item id \"{}\" must use only letters, digits, -, /, :, _";
constexpr const char* kBadAccelerator = "unusable accelerator: {}";
constexpr const char* kCycle = "a submenu cannot hold itself";
// Menus are walked recursively (containment checks, building a popup): their nesting is bounded.
constexpr size_t kMaxMenuDepth = 64;
constexpr const char* kTooDeep = "menus nest at most {} levels deep";
constexpr const char* kMenuAsItem = "a menu cannot be an item of another menu";
constexpr const char* kBadPosition = "position {} is past the end ({} items)";
constexpr const char* kBadPredefined = "predefined menu item {} is not supported on this platform";
constexpr const char* kBadAbout = "About details: `{}` must be {}";
constexpr const char* kNoNativeIcon = "native menu icons are not supported on this platform";
constexpr const char* kNoIcon = "menu item {} cannot show an icon";
constexpr const char* kWindowNotShown = "window {} is not shown";
constexpr const char* kNotTopMenu = "menu item {} is not a menu: only a menu can be a menu bar";
constexpr const char* kNoMenuWindow = "window not found: {}";
constexpr const char* kBadItemRef = "{}: each item is [rid, kind] or an item description";
constexpr const char* kBadAt = "{}: `at` must be {{\"Logical\": {{x, y}}}} or {{\"Physical\": {{x, y}}}}";
// The application action that chooses a page menu item, with the item's rid as its target (what
// the items' own signals do).
constexpr const char* kItemAction = "page-menu-item";
constexpr double kMaxPopupCoordinate = 1'000'000;

bool holds_items(const std::string& kind) { return kind == "Menu" || kind == "Submenu"; }
bool takes_icon(const std::string& kind) { return kind == "MenuItem" || kind == "Icon" || kind == "Submenu"; }

void check_kind(const std::string& kind) {
  if (kind != "Menu" && kind != "Submenu" && kind != "MenuItem" && kind != "Icon" && kind != "Check" &&
      kind != "Predefined")
    fail(core::format(kBadKind, kind));
}

// A page's About details: null or an object whose known fields have their types.
void check_about(const Json& d) {
  if (d.is_null()) return;
  if (!d.is_object()) fail(core::format(kBadAbout, "About", "an object or null"));
  for (const char* key : {"name", "version", "shortVersion", "comments", "copyright", "license", "website",
                          "websiteLabel", "credits"})
    if (d.contains(key) && !d[key].is_null() && !d[key].is_string()) fail(core::format(kBadAbout, key, "a text"));
  if (d.contains("authors") && !d["authors"].is_null()) {
    const Json& a = d["authors"];
    if (!a.is_array() || !std::all_of(a.begin(), a.end(), [](const Json& n) { return n.is_string(); }))
      fail(core::format(kBadAbout, "authors", "a list of texts"));
  }
}

// The picture fitted into the menus' icon size.
GObjectPtr<GdkPixbuf> menu_icon(const ShellImage& img) {
  gint side_w = 16, side_h = 16;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &side_w, &side_h);
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  GObjectPtr<GdkPixbuf> src(gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4,
                                                     nullptr, nullptr));
  const double f = std::min(static_cast<double>(side_w) / w, static_cast<double>(side_h) / h);
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_scale_simple(src.get(), std::max(1, static_cast<int>(std::lround(w * f))),
                                                       std::max(1, static_cast<int>(std::lround(h * f))),
                                                       GDK_INTERP_BILINEAR));
}

// The standard items of the application menu that this platform offers, as a page menu's items.
Json standard_menu_items() {
  Json bar = Json::array();
  for (const menu::Submenu& m : menu::standard_menu([](menu::Standard k) { return standard_action(k) != nullptr; })) {
    Json items = Json::array();
    for (const menu::Entry& e : m.entries) {
      Json item = Json::object();
      item["kind"] = "Predefined";
      item["item"] = e.kind == menu::Entry::Separator ? std::string("Separator")
                                                        : std::string(menu::standard_name(e.standard));
      items.push_back(std::move(item));
    }
    Json sub = Json::object();
    sub["kind"] = "Submenu";
    sub["text"] = std::string(m.title);
    sub["items"] = std::move(items);
    bar.push_back(std::move(sub));
  }
  return bar;
}

std::string checked_accelerator(const std::string& accel) {
  std::string gtk = menu::to_gtk_accelerator(accel);
  guint key = 0;
  GdkModifierType mods{};
  if (!gtk.empty()) gtk_accelerator_parse(gtk.c_str(), &key, &mods);
  if (key == 0) fail(core::format(kBadAccelerator, accel));
  return accel;
}

}  // namespace

PageMenuItem& DesktopShell::menu_entry(uint64_t rid) {
  auto it = menus_.find(rid);
  if (it == menus_.end()) fail(core::format(kItemNotFound, rid));
  return it->second;
}

OJson DesktopShell::menu_describe(uint64_t rid) {
  const PageMenuItem& m = menu_entry(rid);
  OJson o = OJson::object();
  o["rid"] = rid;
  o["id"] = m.id;
  o["kind"] = m.kind;
  o["text"] = m.text;
  o["enabled"] = m.enabled;
  if (m.kind == "Check") o["checked"] = m.checked;
  if (m.kind == "Predefined") o["item"] = m.standard ? std::string(menu::standard_name(*m.standard)) : "Separator";
  o["accelerator"] = m.accelerator.empty() ? OJson(nullptr) : OJson(m.accelerator);
  return o;
}

void DesktopShell::menu_forget(uint64_t rid) {
  menus_.erase(rid);
  resources_.remove(rid, plugins::ResourceKind::Menu);
}

uint64_t DesktopShell::menu_create(const std::string& kind, const Json& options, const std::string& full,
                                   std::vector<uint64_t>& made) {
  check_kind(kind);
  PageMenuItem m;
  m.kind = kind;
  const Json empty = Json::object();
  const Json& o = options.is_object() ? options : empty;
  ArgReader r(o, full);
  const uint64_t rid = resources_.add(plugins::ResourceKind::Menu);
  made.push_back(rid);
  if (auto id = r.opt_text("id")) {
    if (id->empty() || !is_valid_event_name("menu:" + *id)) fail(core::format(kBadId, *id));
    m.id = *id;
  } else {
    m.id = fmt::format("item-{}", rid);
  }
  std::string default_text;
  if (kind == "Predefined") {
    // "Copy", or {"About": details}: the items whose standard action this platform has.
    const Json item = o.contains("item") ? o["item"] : Json(nullptr);
    std::string what;
    Json details = nullptr;
    if (item.is_string()) {
      what = item.get<std::string>();
    } else if (item.is_object() && item.size() == 1) {
      what = item.begin().key();
      details = item.begin().value();
    }
    const auto standard = menu::standard_named(what);
    const StandardAction* action = standard ? standard_action(*standard) : nullptr;
    if (what.empty() || (what != "Separator" && !action) ||
        (!details.is_null() && standard != menu::Standard::About))
      fail(core::format(kBadPredefined, what.empty() ? dump_json(item) : what));
    if (what == "Separator") {
      m.separator = true;
    } else {
      m.standard = standard;
      default_text = action->title;
      if (standard == menu::Standard::About) {
        check_about(details);
        m.about = details;
        if (details.is_object() && details.contains("name") && details["name"].is_string() &&
            !details["name"].get<std::string>().empty())
          default_text = "About " + details["name"].get<std::string>();
      }
    }
  }
  if (kind == "Icon") {
    if (o.contains("nativeIcon") && !o["nativeIcon"].is_null()) fail(kNoNativeIcon);
    if (o.contains("icon") && !o["icon"].is_null()) m.icon = menu_icon(image_arg(o, "icon", full));
  }
  m.text = r.opt_text("text").value_or(default_text);
  m.enabled = r.opt_boolean("enabled").value_or(true);
  m.checked = r.opt_boolean("checked").value_or(false);
  if (auto accel = r.opt_text("accelerator")) m.accelerator = checked_accelerator(*accel);
  menus_.emplace(rid, std::move(m));
  if (holds_items(kind) && o.contains("items")) menu_add(rid, o["items"], std::nullopt, full, made);
  return rid;
}

void DesktopShell::menu_add(uint64_t parent, const Json& items, std::optional<size_t> position,
                            const std::string& full, std::vector<uint64_t>& made) {
  if (!holds_items(menu_entry(parent).kind)) fail(core::format(kNotAMenu, parent));
  if (!items.is_array()) fail(core::format(kBadItemRef, full));
  // Resolve every item first: a bad one leaves the menu as it was (the caller takes back what was
  // made).
  std::vector<uint64_t> rids;
  for (const Json& it : items) {
    uint64_t rid = 0;
    if (it.is_array() && !it.empty() && it[0].is_number_unsigned()) {
      rid = it[0].get<uint64_t>();
      menu_entry(rid);
    } else if (it.is_number_unsigned()) {
      rid = it.get<uint64_t>();
      menu_entry(rid);
    } else if (it.is_object() && it.contains("kind") && it["kind"].is_string()) {
      rid = menu_create(it["kind"].get<std::string>(), it, full, made);
    } else {
      fail(core::format(kBadItemRef, full));
    }
    if (menu_entry(rid).kind == "Menu") fail(kMenuAsItem);
    if (rid == parent || menu_contains(rid, parent)) fail(kCycle);
    rids.push_back(rid);
  }
  auto& children = menu_entry(parent).children;
  size_t at = position.value_or(children.size());
  if (at > children.size()) fail(core::format(kBadPosition, at, children.size()));
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), rids.begin(), rids.end());
  if (menu_deepest() > kMaxMenuDepth) {
    auto& kids = menu_entry(parent).children;
    kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(at),
               kids.begin() + static_cast<std::ptrdiff_t>(at + rids.size()));
    fail(core::format(kTooDeep, kMaxMenuDepth));
  }
}

// The deepest nesting over every menu. Each change keeps it within the bound, so the walk's own
// depth stays small.
size_t DesktopShell::menu_deepest() {
  std::unordered_map<uint64_t, size_t> height;
  std::function<size_t(uint64_t)> walk = [&](uint64_t rid) -> size_t {
    if (auto h = height.find(rid); h != height.end()) return h->second;
    size_t best = 0;
    if (auto it = menus_.find(rid); it != menus_.end())
      for (uint64_t c : it->second.children) best = std::max(best, walk(c));
    return height[rid] = best + 1;
  };
  size_t deepest = 0;
  for (const auto& [rid, entry] : menus_) deepest = std::max(deepest, walk(rid));
  return deepest;
}

bool DesktopShell::menu_contains(uint64_t menu, uint64_t rid) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return false;
  for (uint64_t c : it->second.children)
    if (c == rid || menu_contains(c, rid)) return true;
  return false;
}

GtkWidget* DesktopShell::menu_build(uint64_t rid, GtkAccelGroup* accels) {
  return menu_fill(gtk_menu_new(), rid, accels);
}

GtkWidget* DesktopShell::menu_fill(GtkWidget* shell, uint64_t rid, GtkAccelGroup* accels) {
  for (uint64_t c : menu_entry(rid).children) {
    auto it = menus_.find(c);
    if (it == menus_.end()) continue;  // closed since
    const PageMenuItem& m = it->second;
    GtkWidget* item = nullptr;
    GtkWidget* label = nullptr;
    if (m.separator) {
      item = gtk_separator_menu_item_new();
    } else if (m.kind == "Check") {
      item = gtk_check_menu_item_new_with_label(m.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), m.checked);
    } else if (m.icon) {
      // The picture, then the label (with the accelerator at the far end), as GTK draws icon items.
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      label = gtk_accel_label_new(m.text.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
      gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(m.icon.get()), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      atk_object_set_name(gtk_widget_get_accessible(item), m.text.c_str());
    } else {
      item = gtk_menu_item_new_with_label(m.text.c_str());
    }
    if (!label) label = gtk_bin_get_child(GTK_BIN(item));
    gtk_widget_set_sensitive(item, m.enabled);
    std::string accel = m.accelerator.empty() ? std::string() : menu::to_gtk_accelerator(m.accelerator);
    if (accel.empty() && m.standard)
      if (const StandardAction* s = standard_action(*m.standard)) accel = s->accel;
    if (!accel.empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accel.c_str(), &key, &mods);
      if (accels && key != 0 && m.kind != "Submenu")
        gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
      else if (label && GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
    if (m.kind == "Submenu") {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu_build(c, accels));
    } else if (!m.separator) {
      // A plain signal rather than an action: an action would set the item's sensitivity from its
      // own enabled state and show a disabled item as enabled.
      struct Chosen {
        DesktopShell* shell;
        uint64_t rid;
      };
      g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                              auto* chosen = static_cast<Chosen*>(p);
                              chosen->shell->menu_item_chosen(chosen->rid);
                            }),
                            new Chosen{this, c}, +[](gpointer p, GClosure*) { delete static_cast<Chosen*>(p); },
                            GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
  gtk_widget_show_all(shell);
  return shell;
}

void DesktopShell::menu_item_chosen(uint64_t rid) {
  auto it = menus_.find(rid);
  if (it == menus_.end() || !it->second.enabled || it->second.separator) return;
  if (const auto standard = it->second.standard) {
    // Predefined items do their standard work and tell the page nothing.
    if (*standard == menu::Standard::About && it->second.about.is_object()) {
      show_about(it->second.about);
    } else if (const StandardAction* s = standard_action(*standard)) {
      g_action_group_activate_action(G_ACTION_GROUP(app_.get()), s->action, nullptr);
    }
    return;
  }
  if (it->second.kind == "Check") {
    it->second.checked = !it->second.checked;
    menus_changed();
  }
  emit_all("menu:" + it->second.id, OJson(nullptr));
}

OJson DesktopShell::menu_bar_set(std::optional<uint64_t>& slot, uint64_t rid) {
  if (menu_entry(rid).kind != "Menu") fail(core::format(kNotTopMenu, rid));
  OJson before(nullptr);
  if (slot && menus_.contains(*slot)) {
    before = OJson::array();
    before.push_back(*slot);
    before.push_back(menus_.at(*slot).id);
  }
  slot = rid;
  for (auto& [_, w] : windows_)
    if (w->bar_menu || w->label == config::kMainLabel) attach_menubar(*w);
  return before;
}

void DesktopShell::check_menu_with_items(uint64_t rid) {
  if (!holds_items(menu_entry(rid).kind)) fail(core::format(kNotAMenu, rid));
}

void DesktopShell::install_menu_item_action() {
  install_standard_actions();
  GObjectPtr<GSimpleAction> act(g_simple_action_new(kItemAction, G_VARIANT_TYPE_STRING));
  g_signal_connect(act.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer self) {
                     if (!target) return;
                     const char* s = g_variant_get_string(target, nullptr);
                     char* end = nullptr;
                     const unsigned long long rid = std::strtoull(s, &end, 10);
                     if (end && *end == '\0') static_cast<DesktopShell*>(self)->menu_item_chosen(rid);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(act.get()));
}

std::optional<OJson> DesktopShell::run_menu_family(const config::PluginKey& key, const std::string& full,
                                                   const Json& args, ShellWindow& caller) {
  // One call of the menu family. A call that makes menu entries makes all of them or none:
  // whatever it made before failing is taken back, so no entry stays under an id the page never
  // received.
  struct Call {
    DesktopShell& shell;
    const std::string& full;
    const Json& args;
    ShellWindow& caller;
    ArgReader a;
    std::vector<uint64_t> made;
    int unwinding = std::uncaught_exceptions();
    uint64_t rid = 0;               // the entry the command acts on (not for new, create_default)
    PageMenuItem* m = nullptr;

    ~Call() {
      if (std::uncaught_exceptions() == unwinding) return;
      for (uint64_t r : made) shell.menu_forget(r);
    }
    PageMenuItem& item() const { return *m; }
    OJson made_pair(uint64_t made_rid) const {
      OJson pair = OJson::array();
      pair.push_back(made_rid);
      pair.push_back(shell.menus_.at(made_rid).id);
      return pair;
    }
    // The items of a menu or submenu, without those closed since.
    std::vector<uint64_t>& children() {
      if (!holds_items(m->kind)) fail(fmt::format(kNotAMenu, rid));
      std::erase_if(m->children, [this](uint64_t k) { return !shell.menus_.contains(k); });
      return m->children;
    }
    ShellWindow& window_arg() {
      ShellWindow* w = &caller;
      if (auto label = a.opt_text("window")) {
        w = shell.find_window(*label);
        if (!w) fail(fmt::format(kNoMenuWindow, *label));
      }
      return *w;
    }
    void add_items(std::optional<size_t> at) {
      shell.menu_add(rid, args.contains("items") ? args["items"] : Json(nullptr), at, full, made);
    }
  };
  struct Command {
    OJson (*run)(Call&);
    bool needs_entry;  // acts on the entry `rid` names
    // A change shows in the menu bars once it is made; reads and refused requests rebuild nothing
    // (a rebuild closes a menu the user has open).
    bool changing;
  };
  static const plugins::HandlerTable<Command> commands = {
      {"new",
       {[](Call& c) {
          const uint64_t rid = c.shell.menu_create(
              c.a.text("kind"), c.args.contains("options") ? c.args["options"] : Json(nullptr), c.full, c.made);
          return c.made_pair(rid);
        },
        false, false}},
      {"create_default",
       {[](Call& c) {
          Json options = Json::object();
          options["items"] = standard_menu_items();
          return c.made_pair(c.shell.menu_create("Menu", options, c.full, c.made));
        },
        false, false}},
      {"append",
       {[](Call& c) {
          c.add_items(std::nullopt);
          return OJson(nullptr);
        },
        true, true}},
      {"prepend",
       {[](Call& c) {
          c.add_items(0);
          return OJson(nullptr);
        },
        true, true}},
      {"insert",
       {[](Call& c) {
          c.add_items(c.a.u64("position"));
          return OJson(nullptr);
        },
        true, true}},
      {"items",
       {[](Call& c) {
          OJson all = OJson::array();
          for (uint64_t k : c.children()) all.push_back(c.shell.menu_describe(k));
          return all;
        },
        true, false}},
      {"get",
       {[](Call& c) {
          auto& kids = c.children();
          const std::string id = c.a.text("id");
          for (uint64_t k : kids)
            if (c.shell.menus_.at(k).id == id) return c.shell.menu_describe(k);
          return OJson(nullptr);
        },
        true, false}},
      {"remove_at",
       {[](Call& c) {
          auto& kids = c.children();
          const uint64_t at = c.a.u64("position");
          if (at >= kids.size()) return OJson(nullptr);
          OJson gone = c.shell.menu_describe(kids[at]);
          kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(at));
          return gone;
        },
        true, true}},
      {"remove",
       {[](Call& c) {
          auto& kids = c.children();
          const Json& item = c.args.contains("item") ? c.args["item"] : Json(nullptr);
          uint64_t target = 0;
          if (item.is_array() && !item.empty() && item[0].is_number_unsigned()) target = item[0].get<uint64_t>();
          else if (item.is_number_unsigned()) target = item.get<uint64_t>();
          else fail(fmt::format(kBadItemRef, c.full));
          auto pos = std::find(kids.begin(), kids.end(), target);
          if (pos == kids.end()) fail(fmt::format(kItemNotFound, target));
          kids.erase(pos);
          return OJson(nullptr);
        },
        true, true}},
      {"set_as_app_menu", {[](Call& c) { return c.shell.menu_bar_set(c.shell.app_bar_menu_, c.rid); }, true, false}},
      {"set_as_window_menu",
       {[](Call& c) { return c.shell.menu_bar_set(c.window_arg().bar_menu, c.rid); }, true, false}},
      {"set_icon",
       {[](Call& c) {
          PageMenuItem& m = c.item();
          if (!takes_icon(m.kind)) fail(fmt::format(kNoIcon, c.rid));
          if (!c.args.contains("icon") || c.args["icon"].is_null()) m.icon.reset();
          else m.icon = menu_icon(c.shell.image_arg(c.args, "icon", c.full));
          return OJson(nullptr);
        },
        true, true}},
      {"text", {[](Call& c) { return OJson(c.item().text); }, true, false}},
      {"set_text",
       {[](Call& c) {
          c.item().text = c.a.text("text");
          return OJson(nullptr);
        },
        true, true}},
      {"is_enabled", {[](Call& c) { return OJson(c.item().enabled); }, true, false}},
      {"set_enabled",
       {[](Call& c) {
          c.item().enabled = c.a.boolean("enabled");
          return OJson(nullptr);
        },
        true, true}},
      {"set_accelerator",
       {[](Call& c) {
          auto accel = c.a.opt_text("accelerator");
          c.item().accelerator = accel ? checked_accelerator(*accel) : std::string();
          return OJson(nullptr);
        },
        true, true}},
      {"is_checked",
       {[](Call& c) {
          if (c.item().kind != "Check") fail(fmt::format(kNotCheck, c.rid));
          return OJson(c.item().checked);
        },
        true, false}},
      {"set_checked",
       {[](Call& c) {
          if (c.item().kind != "Check") fail(fmt::format(kNotCheck, c.rid));
          c.item().checked = c.a.boolean("checked");
          return OJson(nullptr);
        },
        true, true}},
      {"popup",
       {[](Call& c) {
          if (!holds_items(c.item().kind)) fail(fmt::format(kNotAMenu, c.rid));
          return c.shell.menu_popup(c.rid, c.window_arg(), c.args, c.full);
        },
        true, false}},
  };
  const Command* command = commands.find(key.command);
  if (!command) return std::nullopt;
  Call call{*this, full, args, caller, ArgReader(args, full)};
  struct RefreshOnSuccess {
    DesktopShell* shell;
    bool on;
    int unwinding = std::uncaught_exceptions();
    ~RefreshOnSuccess() {
      if (on && std::uncaught_exceptions() == unwinding) shell->menus_changed();
    }
  } refresh{this, command->changing};
  if (command->needs_entry) {
    call.rid = call.a.u64("rid");
    call.m = &menu_entry(call.rid);
  }
  return command->run(call);
}

OJson DesktopShell::menu_popup(uint64_t rid, ShellWindow& window, const Json& args, const std::string& full) {
  ShellWindow* w = &window;
  GtkWidget* view = GTK_WIDGET(w->view);
  const int s = std::max(1, gtk_widget_get_scale_factor(view));
  GdkRectangle at{0, 0, 1, 1};
  if (args.contains("at") && !args["at"].is_null()) {
    const Json& v = args["at"];
    if (!v.is_object() || v.size() != 1) fail(core::format(kBadAt, full));
    const std::string unit = v.begin().key();
    const Json& p = v.begin().value();
    if ((unit != "Logical" && unit != "Physical") || !p.is_object() || !p.contains("x") || !p.contains("y") ||
        !p["x"].is_number() || !p["y"].is_number())
      fail(core::format(kBadAt, full));
    double x = p["x"].get<double>(), y = p["y"].get<double>();
    if (!(std::abs(x) <= kMaxPopupCoordinate && std::abs(y) <= kMaxPopupCoordinate)) fail(core::format(kBadAt, full));
    if (unit == "Physical") x /= s, y /= s;
    at.x = static_cast<int>(x), at.y = static_cast<int>(y);
  }
  GtkWidget* popup = menu_build(rid);
  // The menu lives until it closes; it is destroyed once the chosen item's action has run.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* sh, gpointer) {
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         +[](gpointer p) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(p));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(sh), g_object_unref);
                   }),
                   nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(popup), view, nullptr);
  GdkWindow* gw = gtk_widget_get_window(view);
  if (!gw) {
    gtk_widget_destroy(popup);
    fail(core::format(kWindowNotShown, w->label));
  }
  gtk_menu_popup_at_rect(GTK_MENU(popup), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return OJson(nullptr);
}

}  // namespace velmo::shell
