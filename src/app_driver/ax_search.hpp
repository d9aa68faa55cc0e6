#pragma once
// Finding the one control of the frontmost application that best matches a label, an optional
// control type and an optional class, by walking its accessibility tree.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.hpp"

namespace velmo::platform {
class MonotonicClock;
}  // namespace velmo::platform

namespace velmo::app_driver {

inline constexpr double kMinMatchScore = 0.55;
// AT-SPI trees nest controls deeply (GTK 4 buttons sit 9 levels down, its preference switches 25,
// web page list options 11): the walk is bounded by how many elements it reads, not by a level;
// the depth only guards against a malformed tree.
inline constexpr int kMaxSearchDepth = platform::kMaxTreeDepth;
// The elements one search of the element commands reads at most: what bounds a search.
inline constexpr size_t kSearchNodeBudget = 5000;
// The element commands' time. The elements are read at the pace the application answers, however
// slow, so the element budget, not the time, ends a search: only an application that takes longer
// than kSearchTimeCap for them (6 ms an element) is cut by time. A run may give a search longer
// (UiSearchSettings: the longer of its time and the cap); kSearchTimeBudget is that setting's
// default. The kill switch ends a search at any time.
inline constexpr std::chrono::milliseconds kSearchTimeBudget{400};
inline constexpr std::chrono::milliseconds kSearchTimeCap{30000};
// Children read from one element at most: a spreadsheet's grid reports 2^31 cells. Children are
// read one at a time within the node budget, so the cap is that budget: a flat list of a few
// thousand rows is still read to its end.
inline constexpr size_t kMaxChildrenPerNode = kSearchNodeBudget;
// An element with more children than this (a list of thousands of rows) has the rest of them read
// once everything else has been: a control beside a big list is reached within the element budget,
// and what is left of it goes on down the list. Of two equal matches, one past a big list's first
// rows comes after what lies beside the list.
inline constexpr size_t kLeadingChildren = 500;
// A coordinate at or below this is no place on any screen (unmapped GTK widgets report INT_MIN).
inline constexpr double kOffScreenCoordinate = -1e9;

struct UiElementQuery {
  std::string name;
  std::optional<std::string> role;  // control type: "Button", "Edit", ...
  std::optional<std::string> klass;  // the "class" field
  std::optional<bool> visible_only;  // true: elements that are not showing are no candidates
};

// Where an element stands for the eye: hidden (not visible, unmapped, or empty), out of view
// (visible but scrolled or clipped away), or showing.
enum class Visibility { Hidden, OutOfView, Showing };

struct AxMatch {
  platform::AxElementPtr element;
  std::string name;  // the label as read
  std::string role;  // control type
  double score = 0;
  bool showing = true;  // showing with on-screen extents (or not known to be hidden)
  bool out_of_view = false;  // visible but scrolled or clipped away (showing is then false)
  // The area the element is seen through (the scroll panes around it), to tell after scrolling
  // whether it came into view; absent when none was read.
  std::optional<platform::AxRect> clip;
  // The rectangle of its window, where the toolkit sets no "showing" state (GTK 4): an element is
  // then seen when it is visible and lies inside it.
  std::optional<platform::AxRect> window;
};

// The control type for an AX role (the role table; "AXGroup" -> "Group", "Foo" -> "Foo").
std::string ax_role_to_control_type(std::string_view role);

// The score of one element for the query, or nullopt when it is no candidate. `label` is the
// element's label (absent when it has none); `control_type` its mapped role; `element_class` its
// class (empty on this platform).
std::optional<double> score_candidate(const UiElementQuery& q, const std::optional<std::string>& label,
                                      std::string_view control_type, std::string_view element_class = {});

// Bounds on one walk: its depth, and optionally how many elements it reads and for how long. A
// walk cut short answers the best element met so far.
struct SearchLimits {
  int max_depth = kMaxSearchDepth;  // elements at this depth are scored, their children never read
  size_t max_nodes = std::numeric_limits<size_t>::max();
  size_t max_children = std::numeric_limits<size_t>::max();  // children read from one element
  // Answers true once the walk has taken too long; checked before each element.
  std::function<bool()> expired;
  // Milliseconds left for any one call into the application (absent: no time limit): at most what
  // is left before the walk's time can no longer grow.
  std::function<int64_t()> remaining_ms;
  // Answers true once the walk must end at once (the kill switch); checked before each element.
  std::function<bool()> stop;
};

// The element commands' search budget, a setting of the run: the least time one search gets (the
// cap when that is longer).
struct UiSearchSettings {
  std::chrono::nanoseconds time_budget = kSearchTimeBudget;
};

// The element commands' bounds: the depth, `max_nodes` elements (at most that many children of one
// element), and a time on `clock` from now: `time_cap`, or `time_budget` when that is longer. Each
// call into the application gets what is left of that time.
SearchLimits ui_search_limits(platform::MonotonicClock& clock, size_t max_nodes = kSearchNodeBudget,
                              std::chrono::nanoseconds time_budget = kSearchTimeBudget,
                              std::chrono::nanoseconds time_cap = kSearchTimeCap);

// What one walk found and whether it read everything it should have.
struct SearchOutcome {
  std::optional<AxMatch> best;
  bool cut = false;      // a budget (elements, time, children of one element) ended the walk early
  bool stopped = false;  // the walk's stop (the kill switch) ended it
  bool calls_cut_short = false;  // a call into the application ran out of the time left
  size_t grid_cells_unread = 0;  // the cells of the largest grid passed over unread (0: none)
  size_t visited = 0;    // elements read
  int64_t elapsed_ms = 0;
  double best_possible = 0;  // the score an exact, showing match for the query would get
};

// The highest score any element can get for the query: the label equal to the name.
double best_possible_score(const UiElementQuery& q);

// Whether an element can be seen: its states (when readable) say showing and visible, and its
// extents (when readable) are on a screen and not empty.
bool element_showing(platform::AxElement& el);
// The same in three steps: hidden, out of view (visible but not showing; GTK 3 parks such an
// element at INT_MIN, which counts as out of view only inside a pane that shows, `clip`), or
// showing. `window` is the rectangle of the element's window where its toolkit sets no "showing"
// state at all (GTK 4): a visible element inside it (and inside `clip`) is showing.
Visibility element_visibility(platform::AxElement& el, const std::optional<platform::AxRect>& clip = std::nullopt,
                              const std::optional<platform::AxRect>& window = std::nullopt);

// The best-scoring element of the subtree of `element` (which stands at `depth`), as outranks()
// (action_rules.hpp) orders them. The walk ends at the first showing element with the best possible
// score (nothing after it could win). The threshold is the caller's test.
std::optional<AxMatch> find_ax_element(const platform::AxElementPtr& element, const UiElementQuery& q,
                                       int depth, const SearchLimits& limits = {});

// The same walk over an application element, its window in front first: the child that is active,
// else the first child titled `front_title` (the title of the window the window manager reports
// active). So on equal scores a dialog in front wins over the window behind it, and the budgets are
// spent on it first. The other windows follow in their order.
std::optional<AxMatch> find_in_application(const platform::AxElementPtr& app, const UiElementQuery& q,
                                           const std::optional<std::string>& front_title,
                                           const SearchLimits& limits = {});
// The same, answering whether the walk was cut short and how far it got.
SearchOutcome search_application(const platform::AxElementPtr& app, const UiElementQuery& q,
                                 const std::optional<std::string>& front_title, const SearchLimits& limits = {});

}  // namespace velmo::app_driver
