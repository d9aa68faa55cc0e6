#pragma once
// Finding the one control of the frontmost application that best matches a label, an optional
// control type and an optional class, by walking its accessibility tree.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.hpp"

namespace velmo::app_driver {

inline constexpr double kMinMatchScore = 0.55;
inline constexpr int kMaxSearchDepth = 5;

struct UiElementQuery {
  std::string name;
  std::optional<std::string> role;  // control type: "Button", "Edit", ...
  std::optional<std::string> klass;  // the "class" field
  std::optional<bool> visible_only;  // accepted, not used
};

struct AxMatch {
  platform::AxElementPtr element;
  std::string name;  // the label as read
  std::string role;  // control type
  double score = 0;
};

// The control type for an AX role (the role table; "AXGroup" -> "Group", "Foo" -> "Foo").
std::string ax_role_to_control_type(std::string_view role);

// The score of one element for the query, or nullopt when it is no candidate. `label` is the
// element's label (absent when it has none); `control_type` its mapped role; `element_class` its
// class (empty on this platform).
std::optional<double> score_candidate(const UiElementQuery& q, const std::optional<std::string>& label,
                                      std::string_view control_type, std::string_view element_class = {});

// Optional bounds on one walk beyond the depth. The UI commands walk the whole tree down to the
// depth limit (a cut walk could pick a lesser match); these are for callers that only explore.
struct SearchLimits {
  size_t max_nodes = std::numeric_limits<size_t>::max();
  // Answers true once the walk has taken too long; checked before each element.
  std::function<bool()> expired;
};

// The best-scoring element of the subtree of `element` (which stands at `depth`); on equal scores
// the first in pre-order. The threshold is the caller's test.
std::optional<AxMatch> find_ax_element(const platform::AxElementPtr& element, const UiElementQuery& q,
                                       int depth, const SearchLimits& limits = {});

}  // namespace velmo::app_driver
