#pragma once
// Accessibility of other applications, seen the way the UI actions address controls: elements
// with string attributes (AXTitle, AXDescription, AXRole, AXValue), children, a press action, a
// settable value and selection, and a screen rectangle. Results use the AX error numbers so the
// actions can answer the same codes on every platform.
//
// The real system is AT-SPI (libatspi); tests hand a fake one in the platform bundle.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.hpp"

namespace velmo::platform {

// Results of acting on an element.
inline constexpr int kAxSuccess = 0;
inline constexpr int kAxFailure = -25200;
inline constexpr int kAxAttributeUnsupported = -25205;
inline constexpr int kAxActionUnsupported = -25206;
// Why a press with the pointer was not made (or not taken): the element, or a menu that leads to
// it, never showed on the screen; its place lies outside the screen; another window lies over its
// place; the item was clicked but its menu stayed open (it was not chosen).
inline constexpr int kAxNotShowing = -25260;
inline constexpr int kAxOffScreen = -25261;
inline constexpr int kAxCovered = -25262;
inline constexpr int kAxMenuStayedOpen = -25263;
// A window of the application with the same title lies at the point and cannot be told apart from
// the element's own; a menu of the application was open and did not close.
inline constexpr int kAxWindowUnsure = -25264;
inline constexpr int kAxMenuOpen = -25265;

// A string attribute is absent, holds text, or holds a value of another type.
struct StrAttr {
  enum class State { Absent, Text, WrongType };
  State state = State::Absent;
  std::string text;
  static StrAttr absent() { return {}; }
  static StrAttr of(std::string s) { return {State::Text, std::move(s)}; }
  static StrAttr wrong_type() { return {State::WrongType, {}}; }
};

// A pair attribute (position or size) is absent, holds two numbers, or cannot be read as a pair.
struct PairAttr {
  enum class State { Absent, Value, WrongType };
  State state = State::Absent;
  double a = 0, b = 0;
};

// Levels of an application's tree read at most: the walks are bounded by how many elements they
// read, and this only keeps a malformed tree (a cycle, a chain thousands deep) from exhausting the
// stack. GTK 4 nests preference switches 25 levels down.
inline constexpr int kMaxTreeDepth = 128;

class AxElement;
using AxElementPtr = std::shared_ptr<AxElement>;

// The states of an element that the search and the actions read (AT-SPI state set).
struct AxStates {
  bool showing = false;    // mapped and not scrolled or clipped away
  bool visible = false;
  bool focusable = false;
  bool focused = false;
  bool editable = false;
  bool checkable = false;
  bool checked = false;
  bool pressed = false;
  bool indeterminate = false;
  bool selectable = false;
  bool selected = false;
  bool expanded = false;
  bool modal = false;      // a dialog that blocks the application's other windows
  bool active = false;     // a window that holds the keyboard focus (the one in front)
  bool sensitive = false;
  bool enabled = false;
  // The application answered the set, and the set names a state (an empty answer from a call that
  // failed says nothing; an empty set the application did answer is a real one: Qt gives a
  // greyed-out menu item no state at all).
  bool answered = false;
};

// A rectangle in the coordinates an application answers its extents in (screen coordinates, or
// its window's for toolkits that do not know where their window is): comparable within one window.
struct AxRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// What the window manager says of a top-level window (X11): it is modal (_NET_WM_STATE_MODAL), and
// it is transient for another window of its application (WM_TRANSIENT_FOR).
struct WindowHints {
  bool modal = false;
  bool transient = false;
};

// The children attribute: absent, present but not a list, or a list whose entries may be null.
struct ChildrenAttr {
  enum class State { Absent, NotArray, Array };
  State state = State::Absent;
  std::vector<AxElementPtr> items;
};

// What a walk over read-ahead elements reads of them: the label of elements whose AX role
// `label_wanted` accepts (an empty one accepts every role: labels are then asked beside the role),
// and the states and place of those whose label `label_judged` accepts (asked as soon as the
// label is in).
struct AxReadAheadWants {
  std::function<bool(std::string_view)> label_wanted;
  std::function<bool(std::string_view)> label_judged;
};

// A read-ahead element's live counterpart with what confirming a match reads of it, all read
// afresh: its label attributes, AX role, states and rectangle.
struct AxLiveRead {
  AxElementPtr element;
  StrAttr title, description, role;
  std::optional<AxStates> states;
  std::optional<AxRect> extents;
};

class AxElement {
 public:
  virtual ~AxElement() = default;
  virtual StrAttr string_attr(std::string_view name) = 0;  // AXTitle, AXDescription, AXRole, AXValue
  virtual ChildrenAttr children() = 0;
  // Children one at a time, so a walk can stop between two reads: the number of children (nullopt
  // when the element is a leaf or they cannot be read) and the child at an index (null when it
  // cannot be read). The defaults read the whole list.
  virtual std::optional<size_t> child_count() {
    ChildrenAttr k = children();
    if (k.state != ChildrenAttr::State::Array) return std::nullopt;
    return k.items.size();
  }
  virtual AxElementPtr child_at(size_t i) {
    ChildrenAttr k = children();
    return i < k.items.size() ? k.items[i] : nullptr;
  }
  // Bounds every call into this element's application to end within `ms` milliseconds from now,
  // what a search has left; 0 or less lifts the bound (the usual time-out only). A call that runs
  // out of that time answers as if nothing were there and the application is not taken for hung;
  // calls_cut_short() then answers true until the bound is lifted.
  virtual void bound_calls(int64_t ms) { (void)ms; }
  virtual bool calls_cut_short() { return false; }
  // Asks the application something with the usual time-out: false when it does not answer (it is
  // then not responding).
  virtual bool answers() { return !not_responding(); }
  // The number of characters of the element's text, read without its content (for secret fields);
  // nullopt when it cannot be read.
  virtual std::optional<size_t> text_length() { return std::nullopt; }
  // The element's states; nullopt when they cannot be read.
  virtual std::optional<AxStates> states() { return std::nullopt; }
  // The element's rectangle as the application answers it, in one read (no window offset applied:
  // for comparing places within one window); nullopt when it cannot be read.
  virtual std::optional<AxRect> extents() {
    const PairAttr p = position(), s = size();
    if (p.state != PairAttr::State::Value || s.state != PairAttr::State::Value) return std::nullopt;
    return AxRect{p.a, p.b, s.a, s.b};
  }
  // Whether the element takes text: it offers editable text (AT-SPI EditableText).
  virtual bool takes_text() { return false; }
  // Asks the application to scroll the element into view; kAxSuccess when it took the request.
  virtual int scroll_into_view() { return kAxActionUnsupported; }
  // Gives the element the keyboard focus; kAxSuccess when the application took the request.
  virtual int focus() { return kAxActionUnsupported; }
  // AXPress. The call does not wait for an application that carries the action out slowly (a
  // modal dialog run from it): an application that still answers took it.
  virtual int perform_action(std::string_view action) = 0;
  virtual int set_string(std::string_view attr, std::string_view value) = 0;  // AXValue
  // AXSelected: through the selection interfaces only (the container's selection, then the
  // table's row selection), never an action.
  virtual int set_bool(std::string_view attr, bool value) = 0;
  // The element's action names in AX terms; nullopt when they cannot be read.
  virtual std::optional<std::vector<std::string>> action_names() = 0;
  virtual PairAttr position() = 0;  // screen points, top-left
  virtual PairAttr size() = 0;
  // A field whose text is a secret (password entry).
  virtual bool is_secure_text() = 0;
  // A window that is the one in front (AT-SPI state ACTIVE).
  virtual bool is_active() { return false; }
  // A window that is a dialog (a dialog, an alert, a file chooser), by its role.
  virtual bool is_dialog() { return false; }
  // For a top-level window: what the window manager says of it; nullopt when it cannot be read (no
  // X display, or no window of the application with this one's title).
  virtual std::optional<WindowHints> window_hints() { return std::nullopt; }
  // Whether the element's toolkit sets the "modal" state on its modal dialogs (Qt 5 sets none).
  virtual bool reports_modal_state() { return true; }
  // Whether the element's toolkit names a combo box by the value it shows rather than by its label
  // (Qt on Linux), so that its name is its value.
  virtual bool names_combo_by_value() { return false; }
  // A container's selected child at `i` (a combo box's choice: the item it shows), through the
  // selection interface; null when it offers none or nothing is selected.
  virtual AxElementPtr selected_child(size_t i) {
    (void)i;
    return nullptr;
  }
  // The current number of a control that holds one (a slider, a spin button, a progress bar),
  // written as text; nullopt when it holds none.
  virtual std::optional<std::string> numeric_value() { return std::nullopt; }
  // Whether the selection made through set_bool("AXSelected") holds: the element says it is
  // selected, or the container that selected (the element, or the ancestor that is the container's
  // child: a list row holding a label) says that child is selected. nullopt when neither can be read.
  virtual std::optional<bool> selection_holds() {
    const std::optional<AxStates> st = states();
    if (!st) return std::nullopt;
    return st->selected;
  }
  // How a press reaches the element: through its own action, or with the pointer (GTK 2 and 3
  // carry out a push button's or menu item's action inside their accessibility bridge's handling
  // of the call, where a modal dialog it runs leaves the application stuck for good).
  enum class PressWay { Action, PointerButton, PointerMenuItem };
  virtual PressWay press_way() { return PressWay::Action; }
  // Presses and releases pointer button 1 at the screen point (x, y), only when that point is on the
  // screen (else kAxOffScreen) and the window in front there is this element's own (else
  // kAxCovered, or kAxWindowUnsure when a window of the same title cannot be told apart from it):
  // its top-level window, known by identity (never by title alone), or with `in_popup` (an element
  // in a combo box's list), a popup window of its application. kAxFailure when the click could not
  // be sent.
  virtual int click_at(int x, int y, bool in_popup = false) {
    (void)x;
    (void)y;
    (void)in_popup;
    return kAxActionUnsupported;
  }
  // What of the element's application is open over its windows now: a menu or list (a popup that
  // takes the next click for itself, to close), a popover drawn inside the element's own window that
  // does the same (a modal one, other than the popover that holds the element), only tool tips, or
  // nothing; nullopt when it cannot be read.
  enum class OpenPopup { Nothing, ToolTip, Menu, Popover };
  virtual std::optional<OpenPopup> open_popup() { return OpenPopup::Nothing; }
  // Brings an element that does not show into view by opening what holds it, as a person would: a
  // popover's button through the control the popover pops up for (clicked with the pointer, only
  // where that control's window is in front); kAxSuccess once the element shows, kAxNotShowing when
  // nothing that holds it can be opened (or it still does not show).
  virtual int reveal() { return kAxNotShowing; }
  // The element's parent (null at the top, or when it cannot be read) and its index there.
  virtual std::shared_ptr<AxElement> parent() { return nullptr; }
  virtual std::optional<size_t> index_in_parent() { return std::nullopt; }
  // Selects this container's child at `index` through its own selection (a combo box's choice);
  // kAxAttributeUnsupported when it offers none.
  virtual int select_child(size_t index) {
    (void)index;
    return kAxAttributeUnsupported;
  }
  // The top-level window that holds the element (the element itself when it is one); null when it
  // cannot be found.
  virtual std::shared_ptr<AxElement> top_window() { return nullptr; }
  // Whether `other` is the same element of the same application.
  virtual bool same_as(AxElement& other) { return this == &other; }
  // Whether a call into this element's application has gone unanswered within its time-out; from
  // then on every call on the application's elements answers at once (absent or failed).
  virtual bool not_responding() { return false; }
  // A stand-in for this element for one walk over its subtree: it asks for the names, roles and
  // children of the elements ahead of the walk, many questions in flight at once, so the walk waits
  // for one answer where it would wait for each. States and extents are read when asked, and acting
  // goes through live(). Labels are asked ahead only of elements `wants` names (the walk reads no
  // other), and when the walk asks for them. Null where this is not offered.
  virtual AxElementPtr read_ahead(AxReadAheadWants wants) {
    (void)wants;
    return nullptr;
  }
  // For an element of a read-ahead walk: the element itself, reached afresh from its application,
  // or null when the tree has changed so that it is no longer where it was read. Other elements
  // answer null.
  virtual AxElementPtr live() { return nullptr; }
  // live() with its title, description, role, states and rectangle read; nullopt where live() is
  // null. The default reads them one after another.
  virtual std::optional<AxLiveRead> read_live() {
    AxElementPtr l = live();
    if (!l) return std::nullopt;
    AxLiveRead out{l, l->string_attr("AXTitle"), l->string_attr("AXDescription"), l->string_attr("AXRole"), l->states(),
                   l->extents()};
    return out;
  }
};

class AxSystem {
 public:
  virtual ~AxSystem() = default;
  // Whether other applications' accessibility can be reached at all.
  virtual bool trusted() = 0;
  // The application element of a process, or null.
  virtual AxElementPtr application(uint32_t pid) = 0;
  // Whether the process is connected to the accessibility bus. One that is, without an
  // application element yet, is still registering: an application that has just started does so
  // moments after it connects, Chromium at times after its window is already in front.
  virtual bool joined_bus(uint32_t pid) {
    (void)pid;
    return false;
  }
  // The desktop's accessibility switch (org.a11y.Status IsEnabled on the session bus): many
  // applications (Chromium among them) only expose their controls while it is on. nullopt when it
  // cannot be read. Only read, never changed: it is the user's setting.
  virtual std::optional<bool> switched_on() { return std::nullopt; }
  // The screen's rectangle (the root window's), in the coordinates positions are answered in;
  // nullopt when it cannot be read.
  virtual std::optional<AxRect> screen() { return std::nullopt; }
};

// The AT-SPI implementation; it looks for an accessibility bus through the environment.
std::shared_ptr<AxSystem> make_atspi_accessibility(std::shared_ptr<core::Environment> env);

}  // namespace velmo::platform
