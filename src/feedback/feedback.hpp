#pragma once
// Advice learned from the action journal: which categories the user approves reliably enough for
// a standing scope grant, and which approved routines could become ambient tasks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmo::store {
class Store;
}  // namespace velmo::store

namespace velmo::feedback {

inline constexpr const char* kAdminTierText =
    "ADMIN-tier · always requires explicit approval regardless of {}/{} approvals";
inline constexpr const char* kFewSamplesText = "only {} samples · need ≥5 to suggest";
inline constexpr const char* kLowRateText = "approval rate {}% < 60% · not suggesting scope";
inline constexpr const char* kScopeReasonableText = "{}/{} approvals ({}%) → +{}h scope reasonable";
inline constexpr const char* kBorderlineText = "borderline · {} approvals @ {}%";

struct LearnedPreference {
  std::string category;
  int64_t total_actions = 0, approved = 0, denied = 0;
  double approval_rate = 0;
  int64_t last_ts = 0;
  uint32_t suggested_scope_hours = 0;
  std::string rationale;
};
core::OJson to_json(const LearnedPreference& p);

// Hours and rationale for one category's figures.
void decide_scope(LearnedPreference& p);
// Throws CommandError ("journal not ready", "sql: {}").
std::vector<LearnedPreference> learned_preferences(store::Store& store);

struct PatternSuggestion {
  std::string id, proposed_name, trigger_kind, trigger_spec, category, verb;
  std::optional<std::string> target_prefix;
  int64_t sample_count = 0, last_ts = 0;
  std::string rationale;
};
core::OJson to_json(const PatternSuggestion& s);

// The prefix that groups an action's target ("/Users/alice/Documents/a.txt" -> "/Users/alice/Documents").
std::optional<std::string> target_prefix(const std::optional<std::string>& target);
// Most frequent value of 0..n-1 (ties: the larger value; 0 when none).
int histogram_mode(const std::vector<int>& values, int n);
// "sug_" + the low 40 bits of FNV-1a 64 over "{category}|{verb}|{prefix debug form}|{trigger_spec}".
std::string suggestion_id(std::string_view category, std::string_view verb,
                          const std::optional<std::string>& prefix, std::string_view trigger_spec);
// "{}s ago", "{}m ago", "{}h ago", "{}d ago".
std::string age_text(int64_t diff_ms);

struct Trigger {
  std::string kind, spec;
};
// The trigger for a group's timestamps (UTC) and prefix.
Trigger choose_trigger(const std::vector<int64_t>& ts, const std::optional<std::string>& prefix);

// Throws CommandError ("journal not ready", "sql: {}").
std::vector<PatternSuggestion> pattern_suggestions(store::Store& store);

}  // namespace velmo::feedback
