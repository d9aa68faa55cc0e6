#include "platform/atspi_roles.hpp"

#include <array>
#include <utility>

namespace velmo::platform {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// AT-SPI role names (libatspi's role nicks with blanks) and the AX roles they stand for. Tabs,
// list items and tree items keep their own names so that queries for TabItem, ListItem and
// TreeItem find them.
constexpr std::array<Pair, 44> kRoles = {{
    {"push button", "AXButton"},
    {"button", "AXButton"},
    {"toggle button", "AXCheckBox"},
    {"check box", "AXCheckBox"},
    {"radio button", "AXRadioButton"},
    {"entry", "AXTextField"},
    {"password text", "AXTextField"},
    {"text", "AXTextArea"},
    {"spin button", "AXIncrementor"},
    {"label", "AXStaticText"},
    {"static", "AXStaticText"},
    {"link", "AXLink"},
    {"menu", "AXMenu"},
    {"popup menu", "AXMenu"},
    {"menu item", "AXMenuItem"},
    {"check menu item", "AXMenuItem"},
    {"radio menu item", "AXMenuItem"},
    {"tearoff menu item", "AXMenuItem"},
    {"menu bar", "AXMenuBar"},
    {"combo box", "AXPopUpButton"},
    {"list", "AXList"},
    {"list box", "AXList"},
    {"tree", "AXOutline"},
    {"tree table", "AXOutline"},
    {"table", "AXTable"},
    {"table cell", "AXCell"},
    {"table row", "AXRow"},
    {"image", "AXImage"},
    {"icon", "AXImage"},
    {"frame", "AXWindow"},
    {"window", "AXWindow"},
    {"dialog", "AXWindow"},
    {"application", "AXApplication"},
    {"panel", "AXGroup"},
    {"filler", "AXGroup"},
    {"grouping", "AXGroup"},
    {"scroll pane", "AXScrollArea"},
    {"scroll bar", "AXScrollBar"},
    {"slider", "AXSlider"},
    {"tool bar", "AXToolbar"},
    {"page tab list", "AXTabGroup"},
    {"page tab", "AXTabItem"},
    {"progress bar", "AXProgressIndicator"},
    {"document web", "AXWebArea"},
}};

constexpr std::array<Pair, 24> kActions = {{
    {"click", "AXPress"},
    {"dodefault", "AXPress"},  // Chromium
    {"open", "AXPress"},
    {"switch", "AXPress"},     // page tabs
    {"select", "AXPick"},      // radio buttons, list options
    {"expand or contract", "AXPress"},
    {"check", "AXPress"},    // Chromium's check box
    {"uncheck", "AXPress"},
    {"press", "AXPress"},
    {"toggle", "AXPress"},
    {"jump", "AXPress"},
    {"activate", "AXConfirm"},
    {"confirm", "AXConfirm"},
    {"increment", "AXIncrement"},
    {"increase", "AXIncrement"},
    {"decrement", "AXDecrement"},
    {"decrease", "AXDecrement"},
    {"showmenu", "AXShowMenu"},
    {"show menu", "AXShowMenu"},
    {"menu", "AXShowMenu"},
    {"popup", "AXShowMenu"},
    {"pick", "AXPick"},
    {"cancel", "AXCancel"},
    {"dismiss", "AXCancel"},
}};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string ax_role_for_atspi_role(std::string_view name) {
  for (const auto& [from, to] : kRoles)
    if (from == name) return std::string(to);
  std::string out = "AX";
  bool start = true;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') {
      start = true;
      continue;
    }
    out += start ? ascii_upper(c) : c;
    start = false;
  }
  return out;
}

std::optional<std::string> ax_action_for_atspi_action(std::string_view name) {
  std::string low;
  for (char c : name) low += ascii_lower(c);
  for (const auto& [from, to] : kActions)
    if (from == low) return std::string(to);
  return std::nullopt;
}

const std::vector<std::string_view>& atspi_actions_for(std::string_view ax_action) {
  static const std::vector<std::string_view> press = {"click",  "press",  "dodefault", "toggle", "check",
                                                      "uncheck", "jump",  "switch",    "select", "open",
                                                      "expand or contract", "activate", "showmenu"};
  static const std::vector<std::string_view> pick = {"select", "switch", "check", "click",
                                                     "press",  "dodefault", "activate"};
  static const std::vector<std::string_view> none;
  if (ax_action == "AXPress") return press;
  if (ax_action == "AXPick") return pick;
  return none;
}

std::optional<size_t> pick_atspi_action(std::string_view ax_action, const std::vector<std::string>& names) {
  std::vector<std::string> low;
  for (const auto& n : names) {
    std::string l;
    for (char c : n) l += ascii_lower(c);
    low.push_back(std::move(l));
  }
  for (std::string_view want : atspi_actions_for(ax_action))
    for (size_t i = 0; i < low.size(); ++i)
      if (low[i] == want) return i;
  // Any other action the vocabulary maps to it.
  for (size_t i = 0; i < names.size(); ++i)
    if (auto ax = ax_action_for_atspi_action(names[i]); ax && *ax == ax_action) return i;
  return std::nullopt;
}

}  // namespace velmo::platform
