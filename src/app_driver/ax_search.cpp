#include "app_driver/ax_search.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace velmo::app_driver {

namespace {

using platform::StrAttr;

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kRoleTable = {{
    {"AXButton", "Button"},
    {"AXCheckBox", "CheckBox"},
    {"AXRadioButton", "RadioButton"},
    {"AXTextField", "Edit"},
    {"AXTextArea", "Edit"},
    {"AXStaticText", "Text"},
    {"AXLink", "Hyperlink"},
    {"AXMenu", "Menu"},
    {"AXMenuItem", "MenuItem"},
    {"AXPopUpButton", "ComboBox"},
    {"AXList", "List"},
    {"AXCell", "DataItem"},
    {"AXImage", "Image"},
    {"AXWindow", "Window"},
    {"AXTabGroup", "TabItem"},
}};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::optional<std::string> text_of(const StrAttr& a) {
  if (a.state == StrAttr::State::Text) return a.text;
  return std::nullopt;
}

// The index of the application's window in front: the active one, else the first titled `title`.
std::optional<size_t> front_window(const platform::ChildrenAttr& kids, const std::optional<std::string>& title) {
  if (kids.state != platform::ChildrenAttr::State::Array) return std::nullopt;
  for (size_t i = 0; i < kids.items.size(); ++i)
    if (kids.items[i] && kids.items[i]->is_active()) return i;
  if (!title || title->empty()) return std::nullopt;
  for (size_t i = 0; i < kids.items.size(); ++i)
    if (kids.items[i]) {
      const StrAttr t = kids.items[i]->string_attr("AXTitle");
      if (t.state == StrAttr::State::Text && t.text == *title) return i;
    }
  return std::nullopt;
}

struct Walk {
  const UiElementQuery& q;
  const SearchLimits& limits;
  size_t visited = 0;
  bool stopped = false;

  // Whether the root's children are windows, of which the one in front is read first.
  bool pick_front = false;
  std::optional<std::string> front_title;

  std::optional<AxMatch> visit(const platform::AxElementPtr& el, int depth) {
    if (stopped) return std::nullopt;
    // An application that stopped answering has nothing more to tell.
    if (visited >= limits.max_nodes || (limits.expired && limits.expired()) || el->not_responding()) {
      stopped = true;
      return std::nullopt;
    }
    ++visited;
    std::optional<AxMatch> best;
    // An AXTitle that is present decides the label, even when empty.
    std::optional<std::string> label = text_of(el->string_attr("AXTitle"));
    if (!label) label = text_of(el->string_attr("AXDescription"));
    if (label && !label->empty() && !q.name.empty()) {
      std::string role = text_of(el->string_attr("AXRole")).value_or("");
      std::string control = ax_role_to_control_type(role);
      if (auto score = score_candidate(q, label, control))
        best = AxMatch{el, *label, std::move(control), *score};
    }
    if (depth < limits.max_depth) {
      platform::ChildrenAttr kids = el->children();
      if (kids.state == platform::ChildrenAttr::State::Array) {
        if (pick_front) {
          pick_front = false;
          if (auto front = front_window(kids, front_title)) {
            // The window in front goes first; the others keep their order behind it.
            auto at = kids.items.begin() + static_cast<std::ptrdiff_t>(*front);
            std::rotate(kids.items.begin(), at, at + 1);
          }
        }
        for (const auto& child : kids.items) {
          if (!child) continue;
          auto sub = visit(child, depth + 1);
          if (sub && (!best || sub->score > best->score)) best = std::move(sub);
          if (stopped) break;
        }
      }
    }
    return best;
  }
};



}  // namespace

std::string ax_role_to_control_type(std::string_view role) {
  for (const auto& [ax, control] : kRoleTable)
    if (ax == role) return std::string(control);
  if (role.size() >= 2 && role.substr(0, 2) == "AX") return std::string(role.substr(2));
  return std::string(role);
}

std::optional<double> score_candidate(const UiElementQuery& q, const std::optional<std::string>& label,
                                      std::string_view control_type, std::string_view element_class) {
  if (!label || label->empty() || q.name.empty()) return std::nullopt;
  double name_score;
  if (q.name == *label) {
    name_score = 1.0;
  } else {
    std::string ln = text::lower(q.name), ll = text::lower(*label);
    if (ln == ll)
      name_score = 0.8;
    else if (ll.compare(0, ln.size(), ln) == 0)
      name_score = 0.6;
    else if (ll.find(ln) != std::string::npos)
      name_score = 0.4;
    else
      return std::nullopt;
  }
  double role_score = 0.5;
  if (q.role) {
    if (!ascii_iequal(control_type, *q.role)) return std::nullopt;
    role_score = 1.0;
  }
  double class_term = 0.05;
  if (q.klass && std::string_view(element_class).find(text::lower(*q.klass)) != std::string_view::npos)
    class_term = 0.1;
  return ((0.25 * role_score + 0.55 * name_score) + class_term) + 0.1;
}

std::optional<AxMatch> find_ax_element(const platform::AxElementPtr& element, const UiElementQuery& q,
                                       int depth, const SearchLimits& limits) {
  if (!element) return std::nullopt;
  Walk w{q, limits};
  return w.visit(element, depth);
}

std::optional<AxMatch> find_in_application(const platform::AxElementPtr& app, const UiElementQuery& q,
                                           const std::optional<std::string>& front_title,
                                           const SearchLimits& limits) {
  if (!app) return std::nullopt;
  Walk w{q, limits};
  w.pick_front = true;
  w.front_title = front_title;
  return w.visit(app, 0);
}

SearchLimits ui_search_limits(platform::MonotonicClock& clock, size_t max_nodes, std::chrono::nanoseconds time_budget) {
  SearchLimits l;
  l.max_nodes = max_nodes;
  const int64_t deadline = clock.now_ns() + time_budget.count();
  l.expired = [&clock, deadline] { return clock.now_ns() >= deadline; };
  return l;
}

}  // namespace velmo::app_driver
