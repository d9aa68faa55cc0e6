#include "app_driver/action_rules.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "app_driver/keyspec.hpp"
#include "app_driver/ui_actions.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::app_driver {

namespace {

// Control types whose children are cells.
bool is_table(std::string_view ax_role) { return ax_role == "AXTable" || ax_role == "AXOutline"; }

int rank(const AxMatch& m) { return m.showing ? 2 : m.out_of_view ? 1 : 0; }

// Whether a control type is a text field's ("Edit": entries and text areas).
bool is_text_field_role(std::string_view control_type) { return control_type == "Edit"; }

// Levels above an item that are looked through for its combo box (a list, and a frame in some
// toolkits).
constexpr int kComboBoxSteps = 3;
// An application's top-level windows read at most when looking for a modal dialog.
constexpr size_t kMaxWindowsRead = 64;
constexpr int64_t kReadBackStepMs = 25;
// Items of a combo box's list read at most when looking for the one it shows.
constexpr size_t kComboItemsRead = 200;
// The Escape key's virtual-key code.
constexpr uint16_t kEscapeKey = 0x1B;

}  // namespace

bool occurs_at_word_start(std::string_view label, std::string_view name) {
  if (name.empty()) return false;
  for (size_t at = label.find(name); at != std::string_view::npos; at = label.find(name, at + 1)) {
    if (at == 0) return true;
    // The character before: step back to the start of its UTF-8 sequence.
    size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(label[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!text::is_alnum(text::next_code_point(label.substr(0, at), i))) return true;
  }
  return false;
}

bool too_many_cells_to_read(std::string_view ax_role, size_t children) {
  return is_table(ax_role) && children > kMaxTableCells;
}

bool outranks(const AxMatch& a, const std::optional<AxMatch>& b) {
  if (!b) return true;
  const bool a_hidden = rank(a) == 0, b_hidden = rank(*b) == 0;
  if (a_hidden != b_hidden) return !a_hidden;
  if (a.score != b->score) return a.score > b->score;
  return rank(a) > rank(*b);
}

bool cut_short_before_full_match(const SearchOutcome& found) {
  return found.cut && found.best && found.best->score < found.best_possible;
}

InView bring_into_view(platform::Platform& p, AxMatch& m) {
  if (!m.out_of_view || m.score < kMinMatchScore) return InView::Already;
  platform::AxElement& el = *m.element;
  const std::optional<platform::AxRect> clip = m.clip, window = m.window;
  const bool in_view = el.scroll_into_view() == platform::kAxSuccess &&
                       read_back(p, [&] { return element_visibility(el, clip, window) == Visibility::Showing; });
  if (!in_view) return InView::Refused;
  m.showing = true;
  m.out_of_view = false;
  return InView::Scrolled;
}

bool greyed_out(const platform::AxStates& st) { return st.answered && !st.sensitive && !st.enabled; }

std::optional<std::string> greyed_out_refusal(platform::AxElement& el, const AxMatch& m) {
  const std::optional<platform::AxStates> st = el.states();
  if (st && greyed_out(*st)) return core::format(kDisabledText, m.name, m.role);
  return std::nullopt;
}

namespace {

// Whether a window of the application that shows blocks its other windows: it says it is modal, the
// window manager marks it modal, or (a toolkit that sets no modal state: Qt) it is a dialog that
// holds the focus and is transient for another window.
bool blocks_others(platform::AxElement& w, const platform::AxStates& st) {
  if (st.modal) return true;
  const std::optional<platform::WindowHints> hints = w.window_hints();
  if (hints && hints->modal) return true;
  return st.active && !w.reports_modal_state() && w.is_dialog() && (!hints || hints->transient);
}

}  // namespace

std::optional<std::string> blocked_by_dialog_refusal(platform::AxElement& app, platform::AxElement& el,
                                                     const AxMatch& m) {
  const platform::AxElementPtr own = el.top_window();
  if (!own) return std::nullopt;
  const size_t windows = std::min(app.child_count().value_or(0), kMaxWindowsRead);
  for (size_t i = 0; i < windows; ++i) {
    const platform::AxElementPtr w = app.child_at(i);
    if (!w) continue;
    const std::optional<platform::AxStates> st = w->states();
    if (!st || !(st->showing || st->visible) || w->same_as(*own) || !blocks_others(*w, *st)) continue;
    const platform::StrAttr title = w->string_attr("AXTitle");
    return core::format(kBlockedByDialogText, m.name,
                        title.state == platform::StrAttr::State::Text ? title.text : std::string(kUntitledDialog));
  }
  return std::nullopt;
}

std::optional<std::string> typing_refusal(platform::AxElement& el, const AxMatch& m) {
  if (el.takes_text() || is_text_field_role(m.role)) return std::nullopt;
  return core::format(kValueUnsupportedText, m.role);
}

std::optional<std::pair<int, int>> press_point(const platform::AxRect& place,
                                              const std::optional<platform::AxRect>& screen) {
  double x0 = place.x, y0 = place.y, x1 = place.x + place.width, y1 = place.y + place.height;
  if (place.x <= kOffScreenCoordinate || place.y <= kOffScreenCoordinate) return std::nullopt;
  if (screen) {
    x0 = std::max(x0, screen->x);
    y0 = std::max(y0, screen->y);
    x1 = std::min(x1, screen->x + screen->width);
    y1 = std::min(y1, screen->y + screen->height);
  }
  // A point on a whole pixel inside both: at least one pixel of each way.
  if (x1 - x0 < 1 || y1 - y0 < 1) return std::nullopt;
  const int x = static_cast<int>(std::floor((x0 + x1) / 2)), y = static_cast<int>(std::floor((y0 + y1) / 2));
  return std::make_pair(std::clamp(x, static_cast<int>(std::ceil(x0)), static_cast<int>(std::ceil(x1)) - 1),
                        std::clamp(y, static_cast<int>(std::ceil(y0)), static_cast<int>(std::ceil(y1)) - 1));
}

namespace {

// The element's place on the screen, read now; nullopt when it cannot be read.
std::optional<platform::AxRect> place_now(platform::AxElement& el) {
  const platform::PairAttr pos = el.position(), size = el.size();
  if (pos.state != platform::PairAttr::State::Value || size.state != platform::PairAttr::State::Value)
    return std::nullopt;
  return platform::AxRect{pos.a, pos.b, size.a, size.b};
}

// The states a press shows itself in.
bool pressed_states_differ(const platform::AxStates& a, const platform::AxStates& b) {
  return a.focused != b.focused || a.pressed != b.pressed || a.checked != b.checked || a.selected != b.selected ||
         a.expanded != b.expanded || a.showing != b.showing || a.visible != b.visible;
}

// One element as a line of what it shows: its label, the states a person sees change, how many
// children it has, its text (a long one by its length: a document of megabytes is not read) and its
// number. A secret field's text is never read: only its length.
std::string look_of(platform::AxElement& el) {
  std::string out;
  for (const char* attr : {"AXRole", "AXTitle"}) {
    const platform::StrAttr a = el.string_attr(attr);
    out += a.state == platform::StrAttr::State::Text ? a.text : std::string();
    out += '\x1f';
  }
  if (const std::optional<platform::AxStates> st = el.states()) {
    for (bool b : {st->showing, st->visible, st->focused, st->checked, st->pressed, st->indeterminate, st->selected,
                   st->expanded, st->sensitive, st->enabled, st->editable, st->active})
      out += b ? '1' : '0';
  }
  out += '\x1f';
  out += std::to_string(el.child_count().value_or(0));
  out += '\x1f';
  if (const std::optional<size_t> length = el.text_length()) {
    out += std::to_string(*length);
    if (*length <= kLookTextChars && !el.is_secure_text()) {
      const platform::StrAttr text = el.string_attr("AXValue");
      if (text.state == platform::StrAttr::State::Text) out += ':' + text.text;
    }
  }
  out += '\x1f';
  out += el.numeric_value().value_or("");
  return out;
}

// Tool tips come and go as the pointer rests over a control: they are no effect of a press.
bool is_tool_tip(platform::AxElement& el) {
  const platform::StrAttr role = el.string_attr("AXRole");
  return role.state == platform::StrAttr::State::Text && role.text == kToolTipRole;
}

}  // namespace

PressLook PressLook::read(platform::AxElement& app, platform::AxElement& el) {
  PressLook look;
  look.windows = windows_of(app);
  look.element_states = el.states();
  // The pressed element's window, breadth first (what lies near its top first), within a bound.
  const platform::AxElementPtr top = el.top_window();
  std::deque<platform::AxElementPtr> todo;
  if (top) todo.push_back(top);
  while (!todo.empty() && look.seen.size() < kLookElements) {
    platform::AxElementPtr e = std::move(todo.front());
    todo.pop_front();
    if (!e || e->not_responding()) continue;
    look.seen.push_back({e, look_of(*e)});
    const std::optional<size_t> n = e->child_count();
    const platform::StrAttr role = e->string_attr("AXRole");
    const std::string_view r = role.state == platform::StrAttr::State::Text ? std::string_view(role.text) : "";
    // A huge container (a spreadsheet's grid) is never asked for its children, nor are menus (their
    // items, hundreds in an editor, change with no press; a menu opening shows in its own states).
    if (!n || too_many_cells_to_read(r, *n) || r == "AXMenu" || r == "AXMenuBar" || r == "AXMenuItem") continue;
    for (size_t i = 0; i < std::min(*n, kLookChildren); ++i) todo.push_back(e->child_at(i));
  }
  return look;
}

std::vector<std::string> PressLook::windows_of(platform::AxElement& app) {
  std::vector<std::string> out;
  const size_t n = std::min(app.child_count().value_or(0), kMaxWindowsRead);
  for (size_t i = 0; i < n; ++i) {
    const platform::AxElementPtr w = app.child_at(i);
    if (!w || is_tool_tip(*w)) continue;
    const platform::StrAttr title = w->string_attr("AXTitle");
    const std::optional<platform::AxStates> st = w->states();
    out.push_back((title.state == platform::StrAttr::State::Text ? title.text : std::string()) + '\x1f' +
                  (st && (st->showing || st->visible) ? "1" : "0"));
  }
  return out;
}

void PressLook::leave_out_restless(platform::AxElement& app, platform::AxElement& el) {
  if (el.not_responding()) return;
  const std::optional<platform::AxStates> now = el.states();
  if (element_states && now && now->answered && pressed_states_differ(*element_states, *now)) {
    element_restless = true;
    element_states = now;
  }
  if (std::vector<std::string> w = windows_of(app); w != windows) {
    windows_restless = true;
    windows = std::move(w);
  }
  for (Seen& s : seen) {
    if (s.element->not_responding()) continue;
    if (std::string look = look_of(*s.element); look != s.look) {
      s.restless = true;
      s.look = std::move(look);
    }
  }
}

bool PressLook::changed(platform::AxElement& app, platform::AxElement& el) const {
  if (el.not_responding()) return false;
  // The element itself: its states, or it is gone.
  const std::optional<platform::AxStates> now = el.states();
  if (element_states && (!now || !now->answered)) return true;
  if (!element_restless && element_states && now && pressed_states_differ(*element_states, *now)) return true;
  // A window came, went or changed its title.
  if (!windows_restless && windows_of(app) != windows) return true;
  // Anything read in its window: a display, a title, a tab, a selection.
  return std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
    return !s.restless && !s.element->not_responding() && look_of(*s.element) != s.look;
  });
}

namespace {

PressOutcome press_with_pointer_now(platform::Platform& p, platform::AxElement& app, platform::AxElement& el) {
  // One that does not show (a button in a closed popover) is first brought up through what holds it.
  if (const std::optional<platform::AxStates> st = el.states(); st && st->answered && !st->showing)
    if (const int code = el.reveal(); code != platform::kAxSuccess) return {code};
  const std::optional<platform::AxRect> screen = p.accessibility->screen();
  std::optional<platform::AxRect> place = place_now(el);
  if (!place || place->x <= kOffScreenCoordinate || place->y <= kOffScreenCoordinate)
    return {el.not_responding() ? platform::kAxFailure : platform::kAxNotShowing};
  std::optional<std::pair<int, int>> at = press_point(*place, screen);
  // Past the screen's edge: brought into view where the toolkit can scroll it there.
  if (!at && el.scroll_into_view() == platform::kAxSuccess)
    (void)read_back(p, [&] {
      place = place_now(el);
      at = place ? press_point(*place, screen) : std::nullopt;
      return at.has_value();
    });
  if (!at) return {platform::kAxOffScreen};
  // Read twice a moment apart: what changes meanwhile does so by itself.
  PressLook before = PressLook::read(app, el);
  p.clock->sleep_ms(kStillReadMs);
  before.leave_out_restless(app, el);
  if (const int code = el.click_at(at->first, at->second); code != platform::kAxSuccess) return {code};
  // Done as soon as any effect of the click reads back; sent and not confirmed only when nothing
  // readable changed within the read-back time.
  if (read_back_for(p, [&] { return before.changed(app, el); }, kPointerReadBackMs)) return {};
  return {platform::kAxSuccess, true};
}

// Sends Escape to what has the keyboard (an open menu holds it) and waits until it has been taken.
bool send_escape(platform::Platform& p) {
  std::unique_ptr<platform::KeySink> sink = p.keys->make_sink();
  bool sent = false;
  if (sink->open()) {
    sent = sink->key(kEscapeKey, true, 0) && sink->key(kEscapeKey, false, 0) &&
           sink->wait_taken(kKeysTakenLimit, {}) != platform::KeysTaken::NotTaken;
  }
  sink->close();
  return sent;
}

// Whether a menu or a popover of the application is open that would take the next click for
// itself, only to close.
bool menu_open(platform::AxElement& el) {
  using OpenPopup = platform::AxElement::OpenPopup;
  const std::optional<OpenPopup> open = el.open_popup();
  return open == OpenPopup::Menu || open == OpenPopup::Popover;
}

// Closes the application's open menus with Escape, a level at a time: whether none is open then.
bool close_open_menus(platform::Platform& p, platform::AxElement& el) {
  for (int i = 0; i < kMenuEscapes; ++i) {
    if (!send_escape(p)) return false;
    if (read_back(p, [&] { return !menu_open(el); })) return true;
  }
  return false;
}

PressOutcome press_with_pointer(platform::Platform& p, platform::AxElement& app, platform::AxElement& el) {
  // An open menu or popover would take the click only to close.
  bool menu_closed = false;
  if (menu_open(el)) {
    if (!close_open_menus(p, el)) return {platform::kAxMenuOpen};
    menu_closed = true;
  }
  PressOutcome out = press_with_pointer_now(p, app, el);
  out.menu_closed = menu_closed;
  return out;
}

}  // namespace

platform::AxElementPtr enclosing_combo_box(platform::AxElement& el) {
  platform::AxElementPtr up = el.parent();
  for (int step = 0; up && step < kComboBoxSteps; ++step, up = up->parent()) {
    const platform::StrAttr role = up->string_attr("AXRole");
    if (role.state == platform::StrAttr::State::Text && ax_role_to_control_type(role.text) == "ComboBox") return up;
  }
  return nullptr;
}

namespace {

// An element's label: its name, else its description.
std::optional<std::string> label_of(platform::AxElement& el) {
  for (const char* attr : {"AXTitle", "AXDescription"}) {
    const platform::StrAttr v = el.string_attr(attr);
    if (v.state == platform::StrAttr::State::Text && !v.text.empty()) return v.text;
  }
  return std::nullopt;
}

// The item of a combo box's list that says it is selected (Qt lists the items under the combo box
// and offers no selection on it), looked for a level or two down within a bound.
std::optional<std::string> selected_item_label(platform::AxElement& combo) {
  size_t read = 0;
  std::function<std::optional<std::string>(platform::AxElement&, int)> look =
      [&](platform::AxElement& e, int depth) -> std::optional<std::string> {
    const size_t n = std::min(e.child_count().value_or(0), kComboItemsRead);
    for (size_t i = 0; i < n && read < kComboItemsRead; ++i, ++read) {
      const platform::AxElementPtr c = e.child_at(i);
      if (!c) continue;
      if (const std::optional<platform::AxStates> st = c->states(); st && st->selected)
        if (std::optional<std::string> l = label_of(*c)) return l;
      if (depth > 0)
        if (std::optional<std::string> l = look(*c, depth - 1)) return l;
    }
    return std::nullopt;
  };
  return look(combo, 1);
}

}  // namespace

std::optional<std::string> combo_box_value(platform::AxElement& combo) {
  // The item it has selected, through its own selection (GTK 3).
  if (const platform::AxElementPtr chosen = combo.selected_child(0))
    if (std::optional<std::string> l = label_of(*chosen)) return l;
  // Its text (an editable one's), its number.
  const platform::StrAttr text = combo.string_attr("AXValue");
  if (text.state == platform::StrAttr::State::Text && !text.text.empty()) return text.text;
  if (std::optional<std::string> number = combo.numeric_value()) return number;
  if (std::optional<std::string> item = selected_item_label(combo)) return item;
  // Only a toolkit that names a combo box by the value it shows (Qt on Linux) has its name read.
  if (combo.names_combo_by_value()) return label_of(combo);
  return std::nullopt;
}

namespace {

bool expanded(platform::AxElement& combo) {
  const std::optional<platform::AxStates> st = combo.states();
  return st && st->expanded;
}

}  // namespace

bool combo_box_shows(platform::AxElement& combo, const std::string& label) { return combo_box_value(combo) == label; }

bool choose_in_combo_box(platform::Platform& p, platform::AxElement& combo, platform::AxElement& el,
                         const std::string& label) {
  // A combo box whose value cannot be read at all is taken to show the choice only when its name
  // changed to it (a toolkit that names it by its value); a name that stays is no value.
  const std::optional<std::string> name_before = label_of(combo);
  auto shows_choice = [&] {
    if (const std::optional<std::string> value = combo_box_value(combo)) return *value == label;
    return name_before != label && label_of(combo) == label;
  };
  if (shows_choice()) return true;
  // Through the combo box's own selection: the item's place in its list.
  if (const std::optional<size_t> index = el.index_in_parent();
      index && combo.select_child(*index) == platform::kAxSuccess && read_back(p, shows_choice))
    return true;
  if (combo.not_responding()) return false;
  // Opened, the item clicked in its popup.
  const bool was_open = expanded(combo);
  const bool opened = !was_open && combo.perform_action("AXPress") == platform::kAxSuccess;
  if (opened) (void)read_back(p, [&] { return expanded(combo); });
  bool chosen = false;
  if (was_open || opened) {
    const std::optional<platform::AxRect> screen = p.accessibility->screen();
    std::optional<std::pair<int, int>> at;
    (void)read_back(p, [&] {
      const std::optional<platform::AxRect> place = place_now(el);
      at = place ? press_point(*place, screen) : std::nullopt;
      return at.has_value();
    });
    chosen = at && el.click_at(at->first, at->second, true) == platform::kAxSuccess && read_back(p, shows_choice);
  }
  // A popup opened here is closed again, whatever happened: left open, it would take the next click.
  if (opened && expanded(combo) && combo.perform_action("AXPress") == platform::kAxSuccess)
    (void)read_back(p, [&] { return !expanded(combo); });
  return chosen || shows_choice();
}

PressOutcome press(platform::Platform& p, platform::AxElement& app, platform::AxElement& el) {
  if (el.press_way() == platform::AxElement::PressWay::PointerButton) return press_with_pointer(p, app, el);
  return {el.perform_action("AXPress")};
}

int select_through_selection(platform::AxElement& el) { return el.set_bool("AXSelected", true); }

bool read_back_for(platform::Platform& p, const std::function<bool()>& done, int64_t ms) {
  const int64_t until = p.clock->now_ms() + ms;
  for (;;) {
    if (done()) return true;
    if (p.clock->now_ms() >= until) return false;
    p.clock->sleep_ms(kReadBackStepMs);
  }
}

bool read_back(platform::Platform& p, const std::function<bool()>& done, int polls) {
  for (int i = 0;; ++i) {
    if (done()) return true;
    if (i >= polls) return false;
    p.clock->sleep_ms(kReadBackStepMs);
  }
}

}  // namespace velmo::app_driver
