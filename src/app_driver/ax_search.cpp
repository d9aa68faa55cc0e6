#include "app_driver/ax_search.hpp"

#include <algorithm>
#include <array>
#include <chrono>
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

// Whether `a` wins over the current best `b`: a showing element always over one that is not, else
// only a strictly greater score (so the first of equals in walking order stays).
bool wins(const AxMatch& a, const std::optional<AxMatch>& b) {
  if (!b) return true;
  if (a.showing != b->showing) return a.showing;
  return a.score > b->score;
}

// The most elements one window's search asks the application for.
constexpr size_t kMaxCollectionResults = 20000;
// The most embedded trees (web views' pages) one window's search reads as well.
constexpr size_t kMaxEmbeddedRoots = 8;

struct Walk {
  const UiElementQuery& q;
  const SearchLimits& limits;
  size_t visited = 0;
  bool stopped = false;  // no more elements are read
  bool cut = false;      // ... because a budget ran out
  double best_possible = 0;
  std::optional<AxMatch> best;

  // Whether the root's children are windows, of which the one in front is read first.
  bool pick_front = false;
  bool use_collection = false;
  std::optional<std::string> front_title;

  // The application whose calls get only what is left of the time (see bound_calls).
  platform::AxElement* bounded = nullptr;

  bool out_of_budget() {
    if (visited >= limits.max_nodes || (limits.expired && limits.expired())) {
      stopped = cut = true;
      return true;
    }
    if (bounded && limits.remaining_ms) bounded->bound_calls(std::max<int64_t>(limits.remaining_ms(), 1));
    return false;
  }

  void offer(AxMatch m) {
    if (!wins(m, best)) return;
    best = std::move(m);
    // Nothing met later can beat the first showing element with the best score there is.
    if (best->showing && best->score >= best_possible) stopped = true;
  }

  // Scores one element as a candidate.
  void score(const platform::AxElementPtr& el) {
    // An AXTitle that is present decides the label, even when empty.
    std::optional<std::string> label = text_of(el->string_attr("AXTitle"));
    if (!label) label = text_of(el->string_attr("AXDescription"));
    if (label && !label->empty() && !q.name.empty()) {
      std::string role = text_of(el->string_attr("AXRole")).value_or("");
      std::string control = ax_role_to_control_type(role);
      if (auto s = score_candidate(q, label, control)) {
        const bool showing = element_showing(*el);
        if (showing || q.visible_only != true) offer(AxMatch{el, *label, std::move(control), *s, showing});
      }
    }
  }

  // A window's subtree: the application is asked for the elements that can match (of the
  // query's control type) in tree order, which saves reading every element in between; one that
  // cannot search its own tree is walked.
  void visit_window(const platform::AxElementPtr& win, int depth) {
    if (stopped) return;
    if (out_of_budget()) return;
    if (use_collection && !win->not_responding()) {
      const size_t want = std::min<size_t>(limits.max_nodes - visited, kMaxCollectionResults);
      platform::AxMatchRule rule;
      if (q.role) {
        const std::string wanted = *q.role;
        rule.role_wanted = [wanted](std::string_view ax_role) {
          return ascii_iequal(ax_role_to_control_type(ax_role), wanted);
        };
      }
      const int64_t time_left = limits.remaining_ms ? std::max<int64_t>(limits.remaining_ms(), 1) : 0;
      if (auto found = win->find_matching(rule, want, time_left)) {
        ++visited;
        score(win);
        for (const auto& el : found->items) {
          if (stopped || el->not_responding()) return;
          if (out_of_budget()) return;
          ++visited;
          score(el);
        }
        // There may be more than the application answered.
        if (!stopped && !found->complete) cut = true;
        // What the window shows for another process (a web view's page) is searched as well.
        if (stopped || out_of_budget()) return;
        for (const auto& root : win->embedded_roots(kMaxEmbeddedRoots)) {
          if (stopped || out_of_budget()) return;
          if (root && depth + 1 < limits.max_depth) visit_window(root, depth + 1);
        }
        return;
      }
    }
    visit(win, depth);
  }

  // Reads one element and its subtree; the caller has checked the budget for it.
  void visit(const platform::AxElementPtr& el, int depth) {
    if (stopped) return;
    // An application that stopped answering has nothing more to tell.
    if (el->not_responding()) {
      stopped = true;
      return;
    }
    ++visited;
    score(el);
    if (stopped || depth >= limits.max_depth) return;
    if (pick_front) {
      // The application's windows are few: read them all to put the one in front first; the
      // others keep their order behind it.
      pick_front = false;
      platform::ChildrenAttr kids = el->children();
      if (kids.state != platform::ChildrenAttr::State::Array) return;
      if (auto front = front_window(kids, front_title)) {
        auto at = kids.items.begin() + static_cast<std::ptrdiff_t>(*front);
        std::rotate(kids.items.begin(), at, at + 1);
      }
      for (const auto& child : kids.items) {
        if (stopped) return;
        if (child) visit_window(child, depth + 1);
      }
      return;
    }
    std::optional<size_t> n = el->child_count();
    if (!n) return;
    for (size_t i = 0; i < *n; ++i) {
      if (stopped || out_of_budget()) return;
      if (i == limits.max_children) {
        cut = true;  // the rest of this element's children stay unread
        return;
      }
      platform::AxElementPtr child = el->child_at(i);
      if (child) visit(child, depth + 1);
    }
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

double best_possible_score(const UiElementQuery& q) {
  return score_candidate(q, q.name, q.role.value_or(""), {}).value_or(0.0);
}

bool element_showing(platform::AxElement& el) {
  if (auto st = el.states(); st && (!st->showing || !st->visible)) return false;
  const platform::PairAttr size = el.size();
  if (size.state == platform::PairAttr::State::Value && (size.a <= 0 || size.b <= 0)) return false;
  const platform::PairAttr pos = el.position();
  if (pos.state == platform::PairAttr::State::Value && (pos.a <= kOffScreenCoordinate || pos.b <= kOffScreenCoordinate))
    return false;
  return true;
}

std::optional<AxMatch> find_ax_element(const platform::AxElementPtr& element, const UiElementQuery& q,
                                       int depth, const SearchLimits& limits) {
  if (!element) return std::nullopt;
  Walk w{q, limits};
  w.best_possible = best_possible_score(q);
  if (!w.out_of_budget()) w.visit(element, depth);
  return std::move(w.best);
}

std::optional<AxMatch> find_in_application(const platform::AxElementPtr& app, const UiElementQuery& q,
                                           const std::optional<std::string>& front_title,
                                           const SearchLimits& limits) {
  return search_application(app, q, front_title, limits).best;
}

SearchOutcome search_application(const platform::AxElementPtr& app, const UiElementQuery& q,
                                 const std::optional<std::string>& front_title, const SearchLimits& limits) {
  SearchOutcome out;
  out.best_possible = best_possible_score(q);
  if (!app) return out;
  const auto started = std::chrono::steady_clock::now();
  Walk w{q, limits};
  w.best_possible = out.best_possible;
  w.pick_front = true;
  w.use_collection = true;
  w.front_title = front_title;
  // Every call into the application gets only what is left of the time budget.
  struct Bound {
    const platform::AxElementPtr& app;
    ~Bound() { app->bound_calls(0); }
  } bound{app};
  w.bounded = app.get();
  if (!w.out_of_budget()) w.visit(app, 0);
  out.best = std::move(w.best);
  out.calls_cut_short = app->calls_cut_short();
  out.cut = w.cut || out.calls_cut_short;
  out.visited = w.visited;
  out.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return out;
}

SearchLimits ui_search_limits(platform::MonotonicClock& clock, size_t max_nodes, std::chrono::nanoseconds time_budget) {
  SearchLimits l;
  l.max_nodes = max_nodes;
  l.max_children = kMaxChildrenPerNode;
  // A little of the budget is kept for the read under way when it runs out, and for the answer.
  const int64_t reserve = std::min<int64_t>(time_budget.count() / 40, 10'000'000);
  const int64_t deadline = clock.now_ns() + time_budget.count() - reserve;
  l.expired = [&clock, deadline] { return clock.now_ns() >= deadline; };
  l.remaining_ms = [&clock, deadline] { return (deadline - clock.now_ns()) / 1'000'000; };
  return l;
}

}  // namespace velmo::app_driver
