// The `tray` family: icons a page puts in the desktop's tray, each a StatusNotifierItem with the
// page's picture, title, tooltip and menu. Clicks on the icon reach the page as the event it named;
// choosing one of the menu's items sends the same "menu:{id}" event as every other page menu.
#include <libdbusmenu-glib/client.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "plugins/handler_table.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr const char* kTrayNotFound = "tray not found: {}";
constexpr const char* kTrayIdTaken = "a tray with id \"{}\" already exists";
constexpr const char* kNoTemplateIcons = "template icons are not supported on this platform";
constexpr const char* kBadMenuRef = "{}: `menu` must be a menu's [rid, kind] or its rid";
constexpr const char* kNoSessionBus = "the tray needs the session bus: {}";
// Hosts draw tray icons at a few dozen pixels: larger pictures are scaled down before they are
// sent, which keeps each property read small.
constexpr int kMaxIconSide = 256;

StatusNotifierItem::Pixmap to_pixmap(const ShellImage& img) {
  GObjectPtr<GdkPixbuf> pb(gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                    static_cast<int>(img.width), static_cast<int>(img.height),
                                                    static_cast<int>(img.width * 4), nullptr, nullptr));
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  if (w > kMaxIconSide || h > kMaxIconSide) {
    const double f = static_cast<double>(kMaxIconSide) / std::max(w, h);
    pb.reset(gdk_pixbuf_scale_simple(pb.get(), std::max(1, static_cast<int>(w * f)),
                                     std::max(1, static_cast<int>(h * f)), GDK_INTERP_BILINEAR));
  }
  StatusNotifierItem::Pixmap out;
  out.width = gdk_pixbuf_get_width(pb.get());
  out.height = gdk_pixbuf_get_height(pb.get());
  const int stride = gdk_pixbuf_get_rowstride(pb.get());
  const guchar* px = gdk_pixbuf_read_pixels(pb.get());
  out.argb.reserve(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    const guchar* row = px + static_cast<size_t>(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = row + static_cast<size_t>(x) * 4;
      out.argb.insert(out.argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  return out;
}

std::string checked_text(ArgReader& a, const char* field) {
  std::string s = a.opt_text(field).value_or("");
  if (has_nul(s)) fail(core::format(kNulFieldText, field));
  return s;
}

std::optional<uint64_t> menu_ref(const Json& args, const char* field, const std::string& full) {
  if (!args.is_object() || !args.contains(field) || args[field].is_null()) return std::nullopt;
  const Json& ref = args[field];
  if (ref.is_array() && !ref.empty() && ref[0].is_number_unsigned()) return ref[0].get<uint64_t>();
  if (ref.is_number_unsigned()) return ref.get<uint64_t>();
  fail(core::format(kBadMenuRef, full));
}

void refuse_template(ArgReader& a, const char* field, bool required) {
  const bool as_template = required ? a.boolean(field) : a.opt_boolean(field).value_or(false);
  if (as_template) fail(kNoTemplateIcons);
}

}  // namespace

PageTray& DesktopShell::tray_entry(uint64_t rid) {
  auto it = trays_.find(rid);
  if (it == trays_.end()) fail(core::format(kTrayNotFound, rid));
  return it->second;
}

DbusmenuMenuitem* DesktopShell::tray_menu_build(uint64_t rid) {
  DbusmenuMenuitem* parent = dbusmenu_menuitem_new();
  for (uint64_t c : menu_entry(rid).children) {
    auto it = menus_.find(c);
    if (it == menus_.end()) continue;  // closed since
    const PageMenuItem& m = it->second;
    DbusmenuMenuitem* item = nullptr;
    if (m.kind == "Submenu") {
      item = tray_menu_build(c);
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    } else {
      item = dbusmenu_menuitem_new();
    }
    if (m.separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, m.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, m.enabled);
    }
    if (m.kind == "Check") {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
      dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         m.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    if (m.kind != "Submenu" && !m.separator) {
      struct Chosen {
        DesktopShell* shell;
        uint64_t rid;
      };
      g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                            G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer p) {
                              auto* c = static_cast<Chosen*>(p);
                              c->shell->menu_item_chosen(c->rid);
                            }),
                            new Chosen{this, c},
                            +[](gpointer p, GClosure*) { delete static_cast<Chosen*>(p); }, GConnectFlags{});
    }
    dbusmenu_menuitem_child_append(parent, item);
    g_object_unref(item);  // the parent holds it
  }
  return parent;
}

void DesktopShell::tray_set_menu(PageTray& t, std::optional<uint64_t> menu) {
  if (menu) check_menu_with_items(*menu);
  t.menu = menu;
  GObjectPtr<DbusmenuMenuitem> root(menu ? tray_menu_build(*menu) : nullptr);
  t.item->set_menu(root.get());
}

void DesktopShell::trays_menus_changed() {
  if (tray_refresh_ || trays_.empty()) return;
  // Deferred: a menu item's own activation may be what changed the menu, and its tree must
  // outlive that signal.
  tray_refresh_ = g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* self = static_cast<DesktopShell*>(p);
        self->tray_refresh_ = 0;
        for (auto& [rid, t] : self->trays_) {
          if (!t.menu) continue;
          if (!self->menus_.contains(*t.menu)) t.menu.reset();  // closed since
          GObjectPtr<DbusmenuMenuitem> root(t.menu ? self->tray_menu_build(*t.menu) : nullptr);
          t.item->set_menu(root.get());
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

std::optional<OJson> DesktopShell::run_tray_family(const config::PluginKey& key, const std::string& full,
                                                   const Json& args, ShellWindow& caller) {
  ArgReader a(args, full);
  const std::string& c = key.command;
  if (c == "new") {
    const Json empty = Json::object();
    const Json& o = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                                 : empty;
    ArgReader r(o, full);
    // Everything is read and checked before the icon exists; the id goes back unless it does.
    const uint64_t rid = resources_.add(plugins::ResourceKind::Tray);
    struct Unused {
      plugins::ResourceTable& table;
      uint64_t rid;
      bool kept = false;
      ~Unused() {
        if (!kept) table.remove(rid);
      }
    } unused{resources_, rid};
    PageTray t;
    t.id = r.opt_text("id").value_or(fmt::format("tray-{}", rid));
    if (has_nul(t.id)) fail(core::format(kNulFieldText, "id"));
    for (const auto& [other, existing] : trays_)
      if (existing.id == t.id) fail(core::format(kTrayIdTaken, t.id));
    refuse_template(r, "iconAsTemplate", false);
    std::optional<ShellImage> icon;
    if (o.contains("icon") && !o["icon"].is_null()) icon = image_arg(o, "icon", full);
    const auto menu = menu_ref(o, "menu", full);
    if (menu) check_menu_with_items(*menu);
    const std::string title = checked_text(r, "title");
    const std::string tooltip = checked_text(r, "tooltip");
    checked_text(r, "tempDirPath");  // no file is ever written there: pictures go over the bus
    const bool menu_on_left_click =
        r.opt_boolean("showMenuOnLeftClick").value_or(r.opt_boolean("menuOnLeftClick").value_or(true));
    if (args.is_object() && args.contains("onEvent") && !args["onEvent"].is_null()) {
      t.on_event = plugins::event_name_arg(a, "onEvent");
      t.caller = caller.label;
    }
    if (!tray_bus_) {
      GErrorPtr err;
      tray_bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
      if (!tray_bus_) fail(core::format(kNoSessionBus, err.message()));
    }
    t.item = std::make_unique<StatusNotifierItem>(tray_bus_.get(), t.id, [this, rid](const StatusNotifierItem::Click& k) {
      auto it = trays_.find(rid);
      if (it == trays_.end() || it->second.on_event.empty()) return;
      OJson ev = OJson::object();
      ev["type"] = "Click";
      ev["id"] = it->second.id;
      ev["position"] = OJson{{"x", k.x}, {"y", k.y}};
      ev["button"] = k.button;
      ev["buttonState"] = "Up";
      emit_to(it->second.caller, it->second.on_event, ev);
    });
    unused.kept = true;
    PageTray& kept = trays_.emplace(rid, std::move(t)).first->second;
    if (icon) kept.item->set_icon(to_pixmap(*icon));
    kept.item->set_title(title);
    kept.item->set_tooltip(tooltip);
    kept.item->set_item_is_menu(menu_on_left_click);
    tray_set_menu(kept, menu);
    OJson pair = OJson::array();
    pair.push_back(rid);
    pair.push_back(kept.id);
    return pair;
  }
  if (c == "get_by_id" || c == "remove_by_id") {
    const std::string id = a.text("id");
    for (auto it = trays_.begin(); it != trays_.end(); ++it) {
      if (it->second.id != id) continue;
      if (c == "get_by_id") return OJson(it->first);
      resources_.remove(it->first);
      trays_.erase(it);
      return OJson(nullptr);
    }
    return OJson(nullptr);
  }
  // The commands on one tray, by name.
  using TrayHandler = void (*)(DesktopShell&, PageTray&, ArgReader&, const Json& args, const std::string& full);
  static const plugins::HandlerTable<TrayHandler> tray_commands = {
      {"set_icon",
       [](DesktopShell& sh, PageTray& t, ArgReader&, const Json& args, const std::string& full) {
         if (!args.contains("icon") || args["icon"].is_null()) t.item->set_icon(std::nullopt);
         else t.item->set_icon(to_pixmap(sh.image_arg(args, "icon", full)));
       }},
      {"set_icon_with_as_template",
       [](DesktopShell& sh, PageTray& t, ArgReader& a, const Json& args, const std::string& full) {
         refuse_template(a, "asTemplate", true);
         if (!args.contains("icon") || args["icon"].is_null()) t.item->set_icon(std::nullopt);
         else t.item->set_icon(to_pixmap(sh.image_arg(args, "icon", full)));
       }},
      {"set_icon_as_template",
       [](DesktopShell&, PageTray&, ArgReader& a, const Json&, const std::string&) {
         refuse_template(a, "asTemplate", true);
       }},
      {"set_menu",
       [](DesktopShell& sh, PageTray& t, ArgReader&, const Json& args, const std::string& full) {
         sh.tray_set_menu(t, menu_ref(args, "menu", full));
       }},
      {"set_show_menu_on_left_click",
       [](DesktopShell&, PageTray& t, ArgReader& a, const Json&, const std::string&) {
         t.item->set_item_is_menu(a.boolean("onLeft"));
       }},
      {"set_temp_dir_path",
       [](DesktopShell&, PageTray&, ArgReader& a, const Json&, const std::string&) {
         // Pictures reach the desktop over the bus; no file is ever written there.
         checked_text(a, "path");
       }},
      {"set_title",
       [](DesktopShell&, PageTray& t, ArgReader& a, const Json&, const std::string&) {
         t.item->set_title(checked_text(a, "title"));
       }},
      {"set_tooltip",
       [](DesktopShell&, PageTray& t, ArgReader& a, const Json&, const std::string&) {
         t.item->set_tooltip(checked_text(a, "tooltip"));
       }},
      {"set_visible",
       [](DesktopShell&, PageTray& t, ArgReader& a, const Json&, const std::string&) {
         t.item->set_visible(a.boolean("visible"));
       }},
  };
  const TrayHandler* run = tray_commands.find(c);
  if (!run) return std::nullopt;
  PageTray& t = tray_entry(a.u64("rid"));
  (*run)(*this, t, a, args, full);
  return OJson(nullptr);
}

}  // namespace velmo::shell
