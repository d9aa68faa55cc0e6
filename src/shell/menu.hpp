#pragma once
// The application menu as data, and the forwarding of its own items to the pages as "menu:{id}".
// The window shell turns the data into real menus; the back end attaches no meaning to any id.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_handle.hpp"
#include "command/events.hpp"

namespace velmo::shell::menu {

inline constexpr const char* kEventPrefix = "menu:";
inline constexpr const char* kAboutTitle = "About Velmo Agent";
inline constexpr const char* kAboutName = "Velmo Agent";
// The About panel's version belongs to the menu, not to the configuration.
inline constexpr const char* kAboutVersion = "1.6.0";

enum class Standard {
  About, Services, Hide, HideOthers, ShowAll, Quit,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  Fullscreen, Minimize, Maximize, CloseWindow,
};

struct Entry {
  enum Kind { Own, StandardItem, Separator } kind;
  std::string_view id;     // own items
  std::string_view title;  // own items and About
  std::string_view accel;  // "CmdOrCtrl+N" style, empty for none
  Standard standard = Standard::About;
};

struct Submenu {
  std::string_view title;
  std::vector<Entry> entries;
};

// The seven menus in menu-bar order, each entry in its order.
const std::vector<Submenu>& app_menu();
// The ids of the 24 own items, in menu order.
std::vector<std::string_view> own_item_ids();

// A standard item by the name pages give it ("Copy", "SelectAll", "CloseWindow", ...), and back.
std::optional<Standard> standard_named(std::string_view name);
std::string_view standard_name(Standard s);

// The application menu without its own items: each menu's standard entries that `keep` accepts,
// with its separators (none at either end, none twice in a row); menus left empty are dropped.
std::vector<Submenu> standard_menu(const std::function<bool(Standard)>& keep);

// A "CmdOrCtrl+Shift+N" accelerator in GTK's syntax ("<Control><Shift>n"); empty when it cannot
// be expressed.
std::string to_gtk_accelerator(std::string_view accel);

// Sends "menu:{id}" with a null payload to every page, only while the window `main` exists.
void forward_menu_event(command::AppHandle& app, std::string_view id);

}  // namespace velmo::shell::menu
