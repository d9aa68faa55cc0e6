#pragma once
// What the AT-SPI adapter reads from the X display (Xlib stays in accessibility_x11.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/accessibility.hpp"

namespace velmo::platform {

// Whether the X display advertises an accessibility bus (the AT_SPI_BUS root-window property).
bool x11_advertises_atspi_bus(const std::string& display);

// The screen position of the content of the top-level window of process `pid` titled `title` (the
// only window of that process when no title matches): the window's origin on the root window plus
// the client-side frame (shadow) that the toolkit draws inside it.
std::optional<std::pair<int, int>> x11_content_origin(const std::string& display, uint32_t pid,
                                                      const std::string& title);

// The top-level window a click must land in, told apart from every other window by what the
// application says of it: its title, its place on the screen (the frame the window manager put
// around it, or the window itself) and whether it holds the focus. Two windows of one process with
// the same title are told apart by their place, then by which of them is the active one.
struct WindowIdentity {
  std::string title;
  std::optional<AxRect> place;
  std::optional<bool> active;
};
// Where the window in front at the point must be the click's own: the element's top-level window,
// one of the process's popups (a window the window manager does not manage: menus, a combo box's
// list, which have no title of their own), or either (a menu item, in a menu bar or in a menu).
enum class ClickInto { OwnWindow, Popup, OwnWindowOrPopup };

// Presses and releases pointer button 1 at (x, y) on the screen through XTest, only when the point
// is on the screen and the window in front there (by stacking order, any application's) is the one
// `into` names: else Covered, or Unsure when it is one of the process's windows of that title that
// cannot be told apart from the element's own.
enum class ClickAt { Sent, OffScreen, Covered, Unsure, Failed };
ClickAt x11_click_at(const std::string& display, uint32_t pid, const WindowIdentity& own, int x, int y,
                     ClickInto into);

// The popups of process `pid` open now (mapped windows the window manager does not manage, on the
// screen): menus and lists, and tool tips apart.
struct OpenPopups {
  int menus = 0;
  int tool_tips = 0;
};
std::optional<OpenPopups> x11_open_popups(const std::string& display, uint32_t pid);

// Whether the window in front at (x, y) is a popup (a window the window manager does not manage: an
// open menu) of process `pid`.
bool x11_popup_at(const std::string& display, uint32_t pid, int x, int y);

// What the window manager says of the top-level window of process `pid` titled `title` (the only
// window of that process when no title matches): _NET_WM_STATE_MODAL and WM_TRANSIENT_FOR; nullopt
// when the display or the window cannot be read.
std::optional<WindowHints> x11_window_hints(const std::string& display, uint32_t pid, const std::string& title);

// The rectangle of the screen (the root window): x, y, width, height; nullopt when the display
// cannot be reached.
std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> x11_screen(const std::string& display);

}  // namespace velmo::platform
