#pragma once
// One icon in the desktop's tray: a StatusNotifierItem on the session bus, registered with the
// desktop's StatusNotifierWatcher (again whenever a watcher appears), with its menu exported beside
// it as a dbusmenu tree. The host draws the icon, title and tooltip, shows the menu and reports
// clicks. UI thread only.
#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/glib_ptr.hpp"

namespace velmo::shell {

class StatusNotifierItem {
 public:
  // A picture as the protocol carries it: 32-bit ARGB, each pixel in network byte order.
  struct Pixmap {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> argb;
  };
  // A click the host reported: button "Left" (activate), "Middle" (secondary activate) or
  // "Right" (context menu, reported only while the item has no menu), at screen coordinates.
  struct Click {
    std::string button;
    int32_t x = 0, y = 0;
  };

  // Exports the item under a path of its own on `bus`; fails with the reason when it cannot.
  StatusNotifierItem(GDBusConnection* bus, std::string id, std::function<void(const Click&)> on_click);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_icon(std::optional<Pixmap> icon);
  void set_title(std::string title);
  void set_tooltip(std::string tooltip);
  void set_visible(bool visible);
  // The menu the host shows; null for none. The root's children are the menu's entries.
  void set_menu(DbusmenuMenuitem* root);
  // Whether the host shows the menu on a primary click rather than reporting the click.
  void set_item_is_menu(bool menu);

  const std::string& object_path() const { return path_; }
  const std::string& menu_path() const { return menu_path_; }

 private:
  static void on_method(GDBusConnection*, const char* sender, const char* path, const char* iface,
                        const char* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                               const char* prop, GError** err, gpointer self);
  // Asks the watcher to show the item; a refusal is asked again (tries_left in all) after a pause.
  void register_with_watcher(int tries_left);
  // Drops a registration under way and any retry to come.
  void stop_registering();
  void signal(const char* name, GVariant* args = nullptr);
  GVariant* pixmaps() const;

  core::GObjectPtr<GDBusConnection> bus_;
  std::string id_, path_, menu_path_;
  std::function<void(const Click&)> on_click_;
  guint registration_ = 0;
  guint watch_ = 0;
  core::GObjectPtr<GCancellable> cancel_;
  guint retry_ = 0;
  core::GObjectPtr<DbusmenuServer> menu_server_;
  bool has_menu_ = false;

  std::optional<Pixmap> icon_;
  std::string title_, tooltip_;
  bool visible_ = true;
  bool item_is_menu_ = false;
};

}  // namespace velmo::shell
