#include "shell/status_notifier.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Hosts read the menu's path from the item; this one tells them there is none.
constexpr const char* kNoMenu = "/NO_DBUSMENU";
constexpr const char* kExportFailed = "the tray cannot be exported on the session bus: {}";
constexpr const char* kRegisterFailed = "the tray icon could not be registered with the desktop's tray ({}): {}";
// A watcher may own its name a moment before it answers on it (a panel starting): a refused
// registration is asked again, a few times, while the same watcher runs.
constexpr int kRegisterTries = 20;
constexpr guint kRegisterRetryMs = 250;

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)XML";

GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

std::atomic<unsigned> next_item{1};

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string id,
                                       std::function<void(const Click&)> on_click)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), id_(std::move(id)), on_click_(std::move(on_click)) {
  const unsigned n = next_item++;
  path_ = fmt::format("/StatusNotifierItem/{}", n);
  menu_path_ = path_ + "/menu";
  static const GDBusInterfaceVTable vtable{&StatusNotifierItem::on_method, &StatusNotifierItem::on_property,
                                           nullptr, {}};
  GErrorPtr err;
  registration_ =
      g_dbus_connection_register_object(bus_.get(), path_.c_str(), interface_info(), &vtable, this, nullptr, err.out());
  if (registration_ == 0) fail(core::format(kExportFailed, err.message()));
  // Registered now if a watcher runs, and again each time one starts (a desktop panel restarting).
  watch_ = g_bus_watch_name_on_connection(
      bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->stop_registering();
        item->register_with_watcher(kRegisterTries);
      },
      +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierItem*>(self)->stop_registering(); },
      this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
  g_bus_unwatch_name(watch_);
  stop_registering();
  // Hosts hide a passive item at once; the object going away removes it for good.
  visible_ = false;
  signal("NewStatus", g_variant_new("(s)", "Passive"));
  g_dbus_connection_unregister_object(bus_.get(), registration_);
}

void StatusNotifierItem::stop_registering() {
  if (cancel_) g_cancellable_cancel(cancel_.get());
  cancel_.reset();
  if (retry_) g_source_remove(retry_);
  retry_ = 0;
}

void StatusNotifierItem::register_with_watcher(int tries_left) {
  cancel_.reset(g_cancellable_new());
  struct Call {
    StatusNotifierItem* item;
    GObjectPtr<GCancellable> cancel;
    int tries_left;
  };
  auto* call = new Call{this, GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cancel_.get()))), tries_left};
  // Registered by object path: the watcher pairs it with this connection's name.
  g_dbus_connection_call(
      bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GErrorPtr err;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, err.out());
        if (reply) g_variant_unref(reply);
        // Cancelled: the item is gone, or the watcher it asked is.
        if (!err || g_cancellable_is_cancelled(call->cancel.get())) return;
        StatusNotifierItem* item = call->item;
        if (call->tries_left <= 1) {
          stderr_line(core::format(kRegisterFailed, item->path_, err.message()));
          return;
        }
        struct Retry {
          StatusNotifierItem* item;
          int tries_left;
        };
        item->retry_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, kRegisterRetryMs,
            +[](gpointer d) {
              auto* r = static_cast<Retry*>(d);
              r->item->retry_ = 0;
              r->item->register_with_watcher(r->tries_left);
              return G_SOURCE_REMOVE;
            },
            new Retry{item, call->tries_left - 1}, +[](gpointer d) { delete static_cast<Retry*>(d); });
      },
      call);
}

void StatusNotifierItem::signal(const char* name, GVariant* args) {
  g_dbus_connection_emit_signal(bus_.get(), nullptr, path_.c_str(), kItemInterface, name, args, nullptr);
}

GVariant* StatusNotifierItem::pixmaps() const {
  if (!icon_) return empty_pixmaps();
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_->argb.data(), icon_->argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", icon_->width, icon_->height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

void StatusNotifierItem::set_icon(std::optional<Pixmap> icon) {
  icon_ = std::move(icon);
  signal("NewIcon");
}

void StatusNotifierItem::set_title(std::string title) {
  title_ = std::move(title);
  signal("NewTitle");
  signal("XAyatanaNewLabel", g_variant_new("(ss)", title_.c_str(), ""));
}

void StatusNotifierItem::set_tooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  signal("NewToolTip");
}

void StatusNotifierItem::set_visible(bool visible) {
  visible_ = visible;
  signal("NewStatus", g_variant_new("(s)", visible_ ? "Active" : "Passive"));
}

void StatusNotifierItem::set_menu(DbusmenuMenuitem* root) {
  has_menu_ = root != nullptr;
  if (!menu_server_ && !root) return;
  if (!menu_server_) menu_server_.reset(dbusmenu_server_new(menu_path_.c_str()));
  // A menu taken away leaves an empty one behind for a host that still asks.
  GObjectPtr<DbusmenuMenuitem> empty(root ? nullptr : dbusmenu_menuitem_new());
  dbusmenu_server_set_root(menu_server_.get(), root ? root : empty.get());
}

void StatusNotifierItem::set_item_is_menu(bool menu) { item_is_menu_ = menu; }

void StatusNotifierItem::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string m = method;
  if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
    Click c;
    g_variant_get(params, "(ii)", &c.x, &c.y);
    c.button = m == "Activate" ? "Left" : m == "SecondaryActivate" ? "Middle" : "Right";
    // A host with a menu to show handles the context click itself.
    if (!(m == "ContextMenu" && item->has_menu_) && item->on_click_) item->on_click_(c);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                                          GError**, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string p = prop;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(item->id_.c_str());
  if (p == "Title" || p == "XAyatanaLabel") return g_variant_new_string(item->title_.c_str());
  if (p == "Status") return g_variant_new_string(item->visible_ ? "Active" : "Passive");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return item->pixmaps();
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), item->tooltip_.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(item->item_is_menu_ && item->has_menu_);
  if (p == "Menu") return g_variant_new_object_path(item->has_menu_ ? item->menu_path_.c_str() : kNoMenu);
  // The icon, overlay and attention names, the theme path, the movie and the label guide.
  return g_variant_new_string("");
}

}  // namespace velmo::shell
