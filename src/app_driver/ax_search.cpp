#include "app_driver/ax_search.hpp"

#include "app_driver/action_rules.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "core/text.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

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

// Whether a rectangle is a place on a screen (or in a window) with some area.
bool placed(const std::optional<platform::AxRect>& r) {
  return r && r->width > 0 && r->height > 0 && r->x > kOffScreenCoordinate && r->y > kOffScreenCoordinate;
}

// The rectangle of a window whose toolkit sets no "showing" state on what it holds (GTK 4 sets it
// on the window and "visible" only on its contents): the window is visible with a place of its own
// and its first child, visible with a place too, does not say it shows. Absent for every other
// window (GTK 3 parks what it does not show at INT_MIN, Qt leaves it empty).
std::optional<platform::AxRect> showless_window(platform::AxElement& win) {
  const std::optional<platform::AxStates> st = win.states();
  if (!st || !st->visible) return std::nullopt;
  const std::optional<platform::AxRect> r = win.extents();
  if (!placed(r)) return std::nullopt;
  if (!st->showing) return r;
  const std::optional<size_t> n = win.child_count();
  if (!n || *n == 0) return std::nullopt;
  const platform::AxElementPtr first = win.child_at(0);
  if (!first) return std::nullopt;
  const std::optional<platform::AxStates> inner = first->states();
  if (!inner || !inner->visible || inner->showing || !placed(first->extents())) return std::nullopt;
  return r;
}

// Whether two rectangles share some area.
bool overlaps(const platform::AxRect& a, const platform::AxRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Control types that show their children through a window onto them.
bool is_viewport(std::string_view ax_role) { return ax_role == "AXScrollArea" || ax_role == "AXViewport"; }

std::optional<platform::AxRect> intersect(const std::optional<platform::AxRect>& a, const platform::AxRect& b) {
  if (!a) return b;
  const double x = std::max(a->x, b.x), y = std::max(a->y, b.y);
  const double r = std::min(a->x + a->width, b.x + b.width), btm = std::min(a->y + a->height, b.y + b.height);
  return platform::AxRect{x, y, std::max(0.0, r - x), std::max(0.0, btm - y)};
}

template <class Extents>
Visibility visibility_of(const std::optional<platform::AxStates>& st, const Extents& extents,
                         const std::optional<platform::AxRect>& clip, const std::optional<platform::AxRect>& window);

struct Walk {
  const UiElementQuery& q;
  const SearchLimits& limits;
  size_t visited = 0;
  bool stopped = false;  // no more elements are read
  bool cut = false;      // ... because a budget ran out
  bool killed = false;   // ... because the walk's stop said so
  double best_possible = 0;
  std::optional<AxMatch> best;
  size_t grid_cells_unread = 0;

  // Whether the root's children are windows, of which the one in front is read first.
  bool pick_front = false;
  std::optional<std::string> front_title;

  // The application whose calls get only what is left of the time budget (see bound_calls).
  platform::AxElement* bounded = nullptr;

  // The window being read and, once a candidate in it is judged, its rectangle when its toolkit
  // sets no "showing" state (read only then: a search that judges nothing in a window never asks).
  platform::AxElementPtr window;
  std::optional<std::optional<platform::AxRect>> window_rect;
  std::optional<platform::AxRect> window_box() {
    if (!window) return std::nullopt;
    if (!window_rect) window_rect = showless_window(*window);
    return *window_rect;
  }

  bool out_of_budget() {
    if (limits.stop && limits.stop()) {
      stopped = killed = true;
      return true;
    }
    if (visited >= limits.max_nodes || (limits.expired && limits.expired())) {
      stopped = cut = true;
      return true;
    }
    if (bounded && limits.remaining_ms) bounded->bound_calls(std::max<int64_t>(limits.remaining_ms(), 1));
    return false;
  }

  void offer(AxMatch m) {
    if (!outranks(m, best)) return;
    best = std::move(m);
    // Nothing met later can beat the first showing element with the best score there is.
    if (best->showing && best->score >= best_possible) stopped = true;
  }

  // Scores one element as a candidate; `role` is its AX role, read once by the caller.
  void score(const platform::AxElementPtr& el, const std::string& role, const std::optional<platform::AxRect>& clip) {
    if (q.name.empty()) return;
    std::string control = ax_role_to_control_type(role);
    // The role is the cheaper test: an element of another control type needs no label read.
    if (q.role && !ascii_iequal(control, *q.role)) return;
    // An AXTitle that is present decides the label, even when empty.
    std::optional<std::string> label = text_of(el->string_attr("AXTitle"));
    if (!label) label = text_of(el->string_attr("AXDescription"));
    if (!label || label->empty()) return;
    if (auto s = score_candidate(q, label, control)) {
      // A candidate that cannot win needs no visibility read.
      if (best && (best->showing || best->out_of_view) && (best->score > *s || (best->score == *s && best->showing))) return;
      // The window's rectangle decides only for an element that is visible but does not say it
      // shows: one that says it shows is not made to wait for the window's first child.
      const std::optional<platform::AxStates> st = el->states();
      const std::optional<platform::AxRect> box =
          st && st->visible && !st->showing ? window_box() : std::nullopt;
      const Visibility v = visibility_of(st, [&el] { return el->extents(); }, clip, box);
      if (v != Visibility::Showing && q.visible_only == true) return;
      AxMatch m{el, *label, std::move(control), *s, v == Visibility::Showing, v == Visibility::OutOfView, clip, box};
      offer(std::move(m));
    }
  }

  // Reads one element and its subtree; the caller has checked the budget for it. `clip` is the
  // area its scroll panes show.
  void visit(const platform::AxElementPtr& el, int depth, std::optional<platform::AxRect> clip) {
    if (stopped) return;
    // An application that stopped answering has nothing more to tell.
    if (el->not_responding()) {
      stopped = true;
      return;
    }
    ++visited;
    const std::string role = text_of(el->string_attr("AXRole")).value_or("");
    score(el, role, clip);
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
        if (stopped || out_of_budget()) return;
        if (!child) continue;
        window = child;
        window_rect.reset();
        visit(child, depth + 1, std::nullopt);
        window.reset();
        window_rect.reset();
      }
      return;
    }
    std::optional<size_t> n = el->child_count();
    if (!n || *n == 0) return;
    // A huge grid is never asked for its cells: what it holds stays unread, and the answer says so
    // (no budget ran out).
    if (too_many_cells_to_read(role, *n)) {
      grid_cells_unread = std::max(grid_cells_unread, *n);
      return;
    }
    if (is_viewport(role))
      if (auto r = el->extents();
          r && r->width > 0 && r->height > 0 && r->x > kOffScreenCoordinate && r->y > kOffScreenCoordinate)
        clip = intersect(clip, *r);
    read_children(el, 0, *n, depth, clip);
  }

  // The children of `el` (which has `n`) from index `from` on, each with its subtree. Those of an
  // element with many children past the first kLeadingChildren wait until everything else has
  // been read.
  void read_children(const platform::AxElementPtr& el, size_t from, size_t n, int depth,
                     const std::optional<platform::AxRect>& clip) {
    for (size_t i = from; i < n; ++i) {
      if (stopped || out_of_budget()) return;
      if (i == limits.max_children) {
        cut = true;  // the rest of this element's children stay unread
        return;
      }
      if (i == kLeadingChildren && from < i) {
        rest.push_back(Rest{el, i, n, depth, clip, window, window_rect});
        return;
      }
      platform::AxElementPtr child = el->child_at(i);
      if (child) visit(child, depth + 1, clip);
    }
  }

  // The walk over `root` (at `depth`), then over the children left for the end, first left first.
  void run(const platform::AxElementPtr& root, int depth) {
    if (out_of_budget()) return;
    visit(root, depth, std::nullopt);
    while (!stopped && !rest.empty()) {
      Rest r = std::move(rest.front());
      rest.pop_front();
      window = std::move(r.window);
      window_rect = r.window_rect;
      read_children(r.element, r.from, r.count, r.depth, r.clip);
    }
    window.reset();
    window_rect.reset();
  }

  // Children of an element with many, left to be read once everything else has been: where to go
  // on, and the window they are in.
  struct Rest {
    platform::AxElementPtr element;
    size_t from = 0, count = 0;
    int depth = 0;
    std::optional<platform::AxRect> clip;
    platform::AxElementPtr window;
    std::optional<std::optional<platform::AxRect>> window_rect;
  };
  std::deque<Rest> rest;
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
    else if (occurs_at_word_start(ll, ln))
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

namespace {

// element_visibility over states and a rectangle already read; `extents` is read only when the
// states leave it open.
template <class Extents>
Visibility visibility_of(const std::optional<platform::AxStates>& st, const Extents& extents,
                         const std::optional<platform::AxRect>& clip, const std::optional<platform::AxRect>& window) {
  if (st && !st->visible) return Visibility::Hidden;
  const std::optional<platform::AxRect> r = extents();
  if (r && (r->width <= 0 || r->height <= 0)) return Visibility::Hidden;
  // GTK 3 parks both an unmapped widget and one scrolled out of its pane at INT_MIN, not showing:
  // inside a pane that shows, it is out of view; elsewhere it is hidden.
  if (r && (r->x <= kOffScreenCoordinate || r->y <= kOffScreenCoordinate))
    return st && !st->showing && clip ? Visibility::OutOfView : Visibility::Hidden;
  // A toolkit that sets no showing state (GTK 4): a visible element inside its window (and inside
  // the pane around it) is seen; one outside them is scrolled or clipped away.
  if (window && st && !st->showing) {
    if (!r) return Visibility::Hidden;
    if (overlaps(*r, *window) && (!clip || overlaps(*r, *clip))) return Visibility::Showing;
    return clip ? Visibility::OutOfView : Visibility::Hidden;
  }
  // The toolkit's own word: extents cannot be compared with the pane's everywhere, so an element
  // that says it shows is taken as showing. One that does not is out of view inside a pane that
  // shows (scrolled away); elsewhere it counts as not showing, as a hidden one does.
  if (st && !st->showing) return clip ? Visibility::OutOfView : Visibility::Hidden;
  return Visibility::Showing;
}

}  // namespace

Visibility element_visibility(platform::AxElement& el, const std::optional<platform::AxRect>& clip,
                              const std::optional<platform::AxRect>& window) {
  return visibility_of(el.states(), [&el] { return el.extents(); }, clip, window);
}

bool element_showing(platform::AxElement& el) { return element_visibility(el) == Visibility::Showing; }

std::optional<AxMatch> find_ax_element(const platform::AxElementPtr& element, const UiElementQuery& q,
                                       int depth, const SearchLimits& limits) {
  if (!element) return std::nullopt;
  Walk w{q, limits};
  w.best_possible = best_possible_score(q);
  w.run(element, depth);
  return std::move(w.best);
}

std::optional<AxMatch> find_in_application(const platform::AxElementPtr& app, const UiElementQuery& q,
                                           const std::optional<std::string>& front_title,
                                           const SearchLimits& limits) {
  return search_application(app, q, front_title, limits).best;
}

namespace {

// Whether a match of a read-ahead walk holds on the live element: still there, with the label and
// control type it was found by, seen as it was. The match then carries the live element.
bool confirm_live(AxMatch& m) {
  std::optional<platform::AxLiveRead> live = m.element->read_live();
  if (!live || !live->element) return false;
  std::optional<std::string> label = text_of(live->title);
  if (!label) label = text_of(live->description);
  if (!label || *label != m.name) return false;
  if (ax_role_to_control_type(text_of(live->role).value_or("")) != m.role) return false;
  const Visibility v = visibility_of(live->states, [&live] { return live->extents; }, m.clip, m.window);
  if ((v == Visibility::Showing) != m.showing || (v == Visibility::OutOfView) != m.out_of_view) return false;
  m.element = std::move(live->element);
  return true;
}

}  // namespace

SearchOutcome search_application(const platform::AxElementPtr& app, const UiElementQuery& q,
                                 const std::optional<std::string>& front_title, const SearchLimits& limits) {
  SearchOutcome out;
  out.best_possible = best_possible_score(q);
  if (!app) return out;
  const auto started = std::chrono::steady_clock::now();
  // Every call into the application gets only what is left of the time budget.
  struct Bound {
    const platform::AxElementPtr& app;
    ~Bound() { app->bound_calls(0); }
  } bound{app};
  auto walk_from = [&](const platform::AxElementPtr& root) {
    Walk w{q, limits};
    w.best_possible = out.best_possible;
    w.pick_front = true;
    w.front_title = front_title;
    w.bounded = app.get();
    w.run(root, 0);
    return w;
  };
  // The walk over what is read ahead; its match is acted on only once the live element confirms it.
  // A match that does not hold any more (the tree changed under the walk) sends the search over
  // the live tree, in the time that is left.
  std::optional<Walk> w;
  // The walk reads the label only of elements of the control type asked for (without one, of
  // every element: the reader then needs no role to ask for it), and judges whether an element
  // shows once its label makes it a candidate.
  platform::AxReadAheadWants wants;
  if (q.name.empty())
    wants.label_wanted = [](std::string_view) { return false; };
  else if (q.role)
    wants.label_wanted = [&q](std::string_view ax_role) {
      return ascii_iequal(ax_role_to_control_type(ax_role), *q.role);
    };
  wants.label_judged = [&q](std::string_view label) {
    return score_candidate(q, std::string(label), q.role.value_or("")).has_value();
  };
  if (platform::AxElementPtr ahead = app->read_ahead(std::move(wants))) {
    w.emplace(walk_from(ahead));
    if (w->best && !confirm_live(*w->best)) {
      if (w->killed)
        w->best.reset();
      else
        w.reset();
    }
  }
  if (!w) w.emplace(walk_from(app));
  out.best = std::move(w->best);
  out.stopped = w->killed;
  out.calls_cut_short = app->calls_cut_short();
  out.cut = w->cut || out.calls_cut_short;
  out.visited = w->visited;
  out.grid_cells_unread = w->grid_cells_unread;
  out.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return out;
}

SearchLimits ui_search_limits(platform::MonotonicClock& clock, size_t max_nodes, std::chrono::nanoseconds time_budget,
                              std::chrono::nanoseconds time_cap) {
  SearchLimits l;
  l.max_nodes = max_nodes;
  l.max_children = std::min(max_nodes, kMaxChildrenPerNode);
  // A little of the time is kept for the read under way when it runs out, and for the answer.
  const int64_t time = std::max(time_cap.count(), time_budget.count());
  const int64_t start = clock.now_ns();
  const int64_t until = start + time - std::min<int64_t>(time / 40, 10'000'000);
  // The elements are read at whatever pace the application answers: the time only ends a search of
  // an application too slow to answer them within it. A time fitted to the pace of the elements read
  // so far would end the walk at a count of its own: as long as N elements take at that pace is
  // reached at the Nth element, whatever the pace.
  l.expired = [&clock, until] { return clock.now_ns() >= until; };
  // One slow answer is what tells a slow application: a call is bounded only by what is left.
  l.remaining_ms = [&clock, until] { return (until - clock.now_ns()) / 1'000'000; };
  return l;
}

}  // namespace velmo::app_driver
