#include "feedback/feedback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "action_ops/text_forms.hpp"
#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "perception/journal.hpp"

using namespace velmo::core;

namespace velmo::feedback {

namespace {

// A percentage with no decimals, rounded the way printf rounds (halves to even).
std::string percent(double rate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", rate * 100.0);
  return buf;
}

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kWindowSeconds = 2'592'000;
constexpr size_t kMinGroup = 5;
// Categories with fewer journaled actions than this get no preference.
constexpr int64_t kMinCategoryActions = 3;
constexpr double kShare = 0.6;
constexpr size_t kMaxSuggestions = 20;
constexpr size_t kNamePrefixBytes = 40;
// A suggestion's texts: how long ago it last ran, its name and why it is suggested.
constexpr const char* kSecondsAgo = "{}s ago";
constexpr const char* kMinutesAgo = "{}m ago";
constexpr const char* kHoursAgo = "{}h ago";
constexpr const char* kDaysAgo = "{}d ago";
constexpr const char* kProposedName = "Auto: {} {}{}";
constexpr const char* kSuggestionRationale = "{} approved runs · last {} · pattern → {} `{}`";
// Schedules: at an hour on a weekday, on a day of the month, or every day.
constexpr const char* kCronWeekly = "0 {} * * {}";
constexpr const char* kCronMonthly = "0 {} {} * *";
constexpr const char* kCronDaily = "0 {} * * *";

// Day of the month (1..31) of a day count since 1970-01-01 (proleptic Gregorian, UTC).
int day_of_month(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  return static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::vector<std::string> split_nonempty(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join_first(const std::vector<std::string>& parts, size_t n, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size() && i < n; ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// ---- learned preferences ---------------------------------------------------------------------------

OJson to_json(const LearnedPreference& p) {
  OJson o = OJson::object();
  o["category"] = p.category;
  o["total_actions"] = p.total_actions;
  o["approved"] = p.approved;
  o["denied"] = p.denied;
  o["approval_rate"] = p.approval_rate;
  o["last_ts"] = p.last_ts;
  o["suggested_scope_hours"] = p.suggested_scope_hours;
  o["rationale"] = p.rationale;
  return o;
}

void decide_scope(LearnedPreference& p) {
  p.approval_rate = p.total_actions ? static_cast<double>(p.approved) / static_cast<double>(p.total_actions) : 0.0;
  const std::string rate = percent(p.approval_rate);
  p.suggested_scope_hours = 0;
  if (p.category == "service_control" || p.category == "system_config") {
    p.rationale = core::format(kAdminTierText, p.approved, p.total_actions);
  } else if (p.total_actions < 5) {
    p.rationale = core::format(kFewSamplesText, p.total_actions);
  } else if (p.approval_rate < 0.6) {
    p.rationale = core::format(kLowRateText, rate);
  } else {
    if (p.approved >= 20 && p.approval_rate >= 0.9)
      p.suggested_scope_hours = 24;
    else if (p.approved >= 10 && p.approval_rate >= 0.8)
      p.suggested_scope_hours = 8;
    else if (p.approved >= 5 && p.approval_rate >= 0.7)
      p.suggested_scope_hours = 1;
    if (p.suggested_scope_hours)
      p.rationale = core::format(kScopeReasonableText, p.approved, p.total_actions, rate, p.suggested_scope_hours);
    else
      p.rationale = core::format(kBorderlineText, p.approved, rate);
  }
}

std::vector<LearnedPreference> learned_preferences(store::Store& store) {
  std::vector<LearnedPreference> out;
  for (auto& t : perception::journal_action_totals(store, kMinCategoryActions)) {
    LearnedPreference p;
    p.category = std::move(t.category);
    p.total_actions = t.total;
    p.approved = t.approved;
    p.denied = t.denied;
    p.last_ts = t.last_ts;
    decide_scope(p);
    out.push_back(std::move(p));
  }
  return out;
}

// ---- pattern suggestions ---------------------------------------------------------------------------

OJson to_json(const PatternSuggestion& s) {
  OJson o = OJson::object();
  o["id"] = s.id;
  o["proposed_name"] = s.proposed_name;
  o["trigger_kind"] = s.trigger_kind;
  o["trigger_spec"] = s.trigger_spec;
  o["category"] = s.category;
  o["verb"] = s.verb;
  o["target_prefix"] = s.target_prefix ? OJson(*s.target_prefix) : OJson(nullptr);
  o["sample_count"] = s.sample_count;
  o["last_ts"] = s.last_ts;
  o["rationale"] = s.rationale;
  return o;
}

std::optional<std::string> target_prefix(const std::optional<std::string>& target) {
  if (!target) return std::nullopt;
  const std::string& t = *target;
  if (t.find('\\') != std::string::npos) return join_first(split_nonempty(t, '\\'), 3, "\\");
  if (!t.empty() && t[0] == '/') return "/" + join_first(split_nonempty(t, '/'), 3, "/");
  return std::string(text::first_chars(t, 20));
}

int histogram_mode(const std::vector<int>& values, int n) {
  std::vector<size_t> counts(static_cast<size_t>(n), 0);
  for (int v : values)
    if (v >= 0 && v < n) ++counts[static_cast<size_t>(v)];
  int best = 0;
  size_t best_count = 0;
  for (int v = 0; v < n; ++v)
    if (counts[static_cast<size_t>(v)] > 0 && counts[static_cast<size_t>(v)] >= best_count) {
      best = v;
      best_count = counts[static_cast<size_t>(v)];
    }
  return best;
}

std::string suggestion_id(std::string_view category, std::string_view verb,
                          const std::optional<std::string>& prefix, std::string_view trigger_spec) {
  const std::string key = fmt::format("{}|{}|{}|{}", category, verb, action_ops::debug_optional(prefix), trigger_spec);
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : key) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return fmt::format("sug_{:x}", h & 0xFFFFFFFFFFull);
}

std::string age_text(int64_t diff) {
  if (diff < 0) diff = 0;
  if (diff < 60'000) return core::format(kSecondsAgo, diff / 1000);
  if (diff < 3'600'000) return core::format(kMinutesAgo, diff / 60'000);
  if (diff < kDayMs) return core::format(kHoursAgo, diff / 3'600'000);
  return core::format(kDaysAgo, diff / kDayMs);
}

Trigger choose_trigger(const std::vector<int64_t>& ts, const std::optional<std::string>& prefix) {
  const double count = static_cast<double>(ts.size());
  std::vector<int> hours;
  for (int64_t t : ts) hours.push_back(static_cast<int>(((t / 1000) - (t / kDayMs) * 86'400) / 3600));
  const int h = histogram_mode(hours, 24);
  size_t near = 0;
  for (int x : hours) {
    int d = std::abs(x - h);
    if (d == 0 || d == 1 || d == 23) ++near;
  }
  if (count > 0 && static_cast<double>(near) / count >= kShare) {
    std::vector<int> weekdays, days;
    for (int64_t t : ts) {
      int64_t w = ((t / kDayMs) + 4) % 7;
      if (w < 0) w += 7;
      weekdays.push_back(static_cast<int>(w));
      days.push_back(day_of_month(floor_div(t, kDayMs)));
    }
    const int w = histogram_mode(weekdays, 7);
    const auto k = static_cast<size_t>(std::count(weekdays.begin(), weekdays.end(), w));
    if (k >= 2 && static_cast<double>(k) / count >= kShare) return {"cron", core::format(kCronWeekly, h, w)};
    const int d = histogram_mode(days, 32);
    const auto m = static_cast<size_t>(std::count(days.begin(), days.end(), d));
    if (m >= 2 && static_cast<double>(m) / count >= kShare) return {"cron", core::format(kCronMonthly, h, d)};
    return {"cron", core::format(kCronDaily, h)};
  }
  if (prefix && (prefix->find('/') != std::string::npos || prefix->find('\\') != std::string::npos))
    return {"file", *prefix};
  return {"cron", "*/30 * * * *"};
}

std::vector<PatternSuggestion> pattern_suggestions(store::Store& store) {
  struct Group {
    std::string category, verb;
    std::optional<std::string> prefix;
    std::vector<int64_t> ts;
    int64_t last_ts = 0;
  };
  using Key = std::tuple<std::string, std::string, bool, std::string>;
  std::map<Key, Group> groups;
  for (auto& a : perception::journal_recent_approved_actions(store, kWindowSeconds)) {
    std::optional<std::string> prefix = target_prefix(a.target);
    Key key{a.category, a.verb, prefix.has_value(), prefix.value_or("")};
    auto [it, fresh] = groups.try_emplace(key);
    Group& g = it->second;
    if (fresh) {
      g.category = std::move(a.category);
      g.verb = std::move(a.verb);
      g.prefix = std::move(prefix);
    }
    g.ts.push_back(a.ts);
    if (a.ts > g.last_ts) g.last_ts = a.ts;
  }

  const int64_t now = now_ms();
  std::vector<PatternSuggestion> out;
  for (auto& [key, g] : groups) {
    if (g.ts.size() < kMinGroup) continue;
    Trigger trig = choose_trigger(g.ts, g.prefix);
    PatternSuggestion s;
    s.id = suggestion_id(g.category, g.verb, g.prefix, trig.spec);
    std::string place;
    if (g.prefix && !g.prefix->empty()) place = " in " + action_ops::ellipsis_tail(*g.prefix, kNamePrefixBytes);
    s.proposed_name = core::format(kProposedName, g.verb, g.category, place);
    s.trigger_kind = trig.kind;
    s.trigger_spec = trig.spec;
    s.category = g.category;
    s.verb = g.verb;
    s.target_prefix = g.prefix;
    s.sample_count = static_cast<int64_t>(g.ts.size());
    s.last_ts = g.last_ts;
    s.rationale = core::format(kSuggestionRationale, s.sample_count, age_text(now - g.last_ts), s.trigger_kind,
                               s.trigger_spec);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const PatternSuggestion& a, const PatternSuggestion& b) {
    return a.sample_count > b.sample_count;
  });
  if (out.size() > kMaxSuggestions) out.resize(kMaxSuggestions);
  return out;
}

}  // namespace velmo::feedback
