#pragma once
// The rules that keep acting on another application's controls harmless, in one place. The search
// consults the first ones while it reads a tree; the element actions consult the others before and
// while they act. Two are carried out by the platform's AT-SPI layer behind the calls named here:
// selecting through the selection interfaces, and never waiting on a modal dialog inside the
// accessibility bridge's dispatch of a press.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_driver/ax_search.hpp"
#include "platform/accessibility.hpp"

namespace velmo::platform {
struct Platform;
}  // namespace velmo::platform

namespace velmo::app_driver {

// ---- While searching --------------------------------------------------------------------------

// A name matches inside another only where a word starts: `name` (lower-cased) occurs in `label`
// (lower-cased) at its start, or after a character that is neither a letter nor a digit ("ok" is
// in "ok button" and "say ok", not in "bookmark").
bool occurs_at_word_start(std::string_view label, std::string_view name);

// Only a bounded part of a huge container is read: a table (or tree table) with more cells than
// this is not walked at all, since asking an application for the cells of a grid makes it build
// them, and a spreadsheet's grid has 2^31.
inline constexpr size_t kMaxTableCells = 4096;
// Whether an element of AX role `ax_role` with `children` children is such a container.
bool too_many_cells_to_read(std::string_view ax_role, size_t children);

// Whether `a` wins over the best match seen so far, `b`, so that a partial match is never chosen
// over a better one that was seen: a hidden element never wins over one that can be brought into
// view; otherwise only a strictly greater score wins (a full match scrolled out of view beats a
// partial one in view); on equal scores the one showing, then the first in walking order.
bool outranks(const AxMatch& a, const std::optional<AxMatch>& b);

// ---- Before acting ----------------------------------------------------------------------------

// A walk cut short may have missed a better element: its partial match is never acted on. A full
// match is (nothing met later could score higher).
bool cut_short_before_full_match(const SearchOutcome& found);

// A full match scrolled out of view is brought into view, or refused: a weaker match in view is
// never taken instead.
enum class InView { Already, Scrolled, Refused };
InView bring_into_view(platform::Platform& p, AxMatch& m);

// A click, press, toggle, select or typing on a greyed-out control is refused: the toolkit would
// ignore it, or act anyway. Greyed out: the application answered the control's states and they
// name neither sensitive nor enabled (GTK 4 sets only sensitive, Qt gives a greyed-out menu item
// no state at all). An answer that failed says nothing.
bool greyed_out(const platform::AxStates& st);
// The refusal's text, or nullopt.
std::optional<std::string> greyed_out_refusal(platform::AxElement& el, const AxMatch& m);

// A window behind a modal dialog takes no input: an action on it is refused, naming the dialog (a
// window of the application, other than the element's own, that shows and is modal by any sign:
// the modal state, the window manager's modal hint, or in a toolkit that sets no modal state (Qt) a
// dialog that holds the focus and is transient for another window). `app` is the application
// element. The refusal's text, or nullopt.
std::optional<std::string> blocked_by_dialog_refusal(platform::AxElement& app, platform::AxElement& el,
                                                     const AxMatch& m);

// Typing goes only into a control that takes text (editable text, or a text field by role): keys
// sent to a button or a check box would press or toggle it. The refusal's text, or nullopt.
std::optional<std::string> typing_refusal(platform::AxElement& el, const AxMatch& m);

// ---- Acting -----------------------------------------------------------------------------------

// A press (click, toggle). The platform never waits on a modal dialog that the press opens inside
// the accessibility bridge's dispatch of the call (the application would stay stuck for good): it
// presses GTK 2/3 menu items with the pointer (an item counts as chosen once its menu has closed),
// and waits for any other press's reply only briefly: a toolkit that took the call and still
// answers carries it out (done). A GTK 2/3 push button is clicked here with
// the pointer, only at a point inside its place as read back now and on the screen (one past the
// screen's edge is scrolled into view or refused: the pointer would land on what lies at the edge),
// and only where its own window is in front (the platform checks). Such a click counts as done as
// soon as any effect reads back (PressLook below); otherwise it was sent and not confirmed, and it
// is never made again.
// A menu of the application that is open takes a click anywhere for itself, only to close, and so
// does a modal popover open in the element's own window (GTK 3 draws it inside the window; the
// popover that holds the element is where the press goes, not in its way): it is closed first with
// Escape (a submenu closes a level at a time), and the press is refused when it stays open. Its closing is read before the press, so it never counts as the press's effect. Tool
// tips take no click (and are no effect): they are left alone, since an Escape that no menu takes
// goes to the focused control (a dialog would close).
inline constexpr int kMenuEscapes = 4;
struct PressOutcome {
  int code = platform::kAxSuccess;
  bool unconfirmed = false;  // clicked with the pointer, and no effect read back
  bool menu_closed = false;  // a menu of the application was open, and was closed first
};

// What a press with the pointer may change, read before it and compared after: the pressed
// element's states (focus, pressed, checked, ...), the application's windows (each one's title and
// whether it shows; tool tips left out), and a bounded part of the element's window read breadth
// first (menus' items and a huge grid's cells left out): each element's role, label, states, number
// of children, text (up to kLookTextChars characters; a longer one by its length) and number. Any
// difference is an effect of the press: a calculator's display, a title, a tab, a selection, a new
// or closed window.
inline constexpr size_t kLookElements = 300;
inline constexpr size_t kLookChildren = 64;  // children of one element read at most
inline constexpr size_t kLookTextChars = 256;
inline constexpr const char* kToolTipRole = "AXToolTip";
// What changes by itself (a clock, a terminal that prints, a progress bar, a spinner) is no effect
// of the press: the window is read twice this long apart before the press, and what differs
// between the two reads is left out of the comparison after it. A little over a second, so that a
// clock showing seconds ticks in between.
inline constexpr int64_t kStillReadMs = 1100;
struct PressLook {
  struct Seen {
    platform::AxElementPtr element;
    std::string look;
    bool restless = false;  // it changed between the two reads before the press
  };
  std::optional<platform::AxStates> element_states;
  std::vector<std::string> windows;
  std::vector<Seen> seen;
  bool element_restless = false, windows_restless = false;

  static PressLook read(platform::AxElement& app, platform::AxElement& el);
  // Reads everything again: what differs now changed by itself, and is left out from then on.
  void leave_out_restless(platform::AxElement& app, platform::AxElement& el);
  // Whether anything differs now, of what kept still before the press; stops at the first
  // difference.
  bool changed(platform::AxElement& app, platform::AxElement& el) const;

 private:
  static std::vector<std::string> windows_of(platform::AxElement& app);
};
PressOutcome press(platform::Platform& p, platform::AxElement& app, platform::AxElement& el);

// The point a pointer press aims at: the centre of the part of the element's place `place` that lies
// on the screen `screen` (when known); nullopt when no part does.
std::optional<std::pair<int, int>> press_point(const platform::AxRect& place, const std::optional<platform::AxRect>& screen);

// A select goes through the selection interfaces only (the container's Selection.selectChild,
// then Table.addRowSelection on the nearest enclosing table or selection container), never an
// action: activating, clicking or pressing would open the item, and never a toggle.
int select_through_selection(platform::AxElement& el);

// A choice in a combo box is made through the combo box, never by selecting the item in its list
// alone (the item turns selected and the combo box keeps its old value): through the combo box's
// own selection, else by opening it, clicking the item in its popup with the pointer (only where
// the popup is in front), and it counts as made only once the combo box's own value reads back as
// the item's label. A popup opened for it is closed again whatever the outcome.
// The combo box holding `el` (its parent or one a few levels up), or null.
platform::AxElementPtr enclosing_combo_box(platform::AxElement& el);
// What a combo box holds, read from its value, never from its label: the item its selection holds,
// else its text, its number, or the item of its list that says it is selected; its name only from a
// toolkit that names a combo box by its value (Qt). nullopt when none can be read.
std::optional<std::string> combo_box_value(platform::AxElement& combo);
// Whether the combo box holds `label`.
bool combo_box_shows(platform::AxElement& combo, const std::string& label);
// Chooses the item `el` labelled `label` in `combo`: whether the combo box then shows it.
bool choose_in_combo_box(platform::Platform& p, platform::AxElement& combo, platform::AxElement& el,
                         const std::string& label);

// An action counts as done only once its effect reads back: polls `done` until it holds or the
// read-back time is over, `polls` steps of 25 ms (applications apply actions from their own event
// loop, so the effect shows a moment later). A click with the pointer reaches the application as
// input events it handles in turn, later still on a busy machine: its effect is given longer.
inline constexpr int kReadBackPolls = 40;
bool read_back(platform::Platform& p, const std::function<bool()>& done, int polls = kReadBackPolls);
// The same within `ms` milliseconds of the platform's clock, however long each read takes (a
// pointer press's effect is read over a whole window): the answer comes as soon as `done` holds.
inline constexpr int64_t kPointerReadBackMs = 3000;
bool read_back_for(platform::Platform& p, const std::function<bool()>& done, int64_t ms);

}  // namespace velmo::app_driver
