#include "action_ops/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "perception/journal.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::action_ops {

namespace {

constexpr int64_t kWindowNs = 60'000'000'000LL;


GateResult refuse(std::string text) { return GateResult{false, std::nullopt, std::move(text), std::nullopt}; }

// Steps shared by both gates once the kill switch (and the limiter) let the call on.
GateResult test_token(store::Store& store, std::string_view category, const std::vector<std::string>& targets,
                      std::string_view token) {
  constexpr std::string_view kScope = "scope:";
  constexpr std::string_view kApprove = "approve:";
  if (token.size() >= kScope.size() && token.substr(0, kScope.size()) == kScope) {
    std::string_view claimed = token.substr(kScope.size());
    if (claimed != category)
      return refuse(core::format(kScopeMismatchText, claimed, category));
    std::optional<perception::ScopeGrant> grant;
    // Paths are matched as texts, but the system stops reading at a NUL: such a target is never
    // inside a grant. (The actions refuse it before coming here.)
    bool nul_target = false;
    for (const auto& t : targets) nul_target = nul_target || has_nul(t);
    if (nul_target) {
      grant = std::nullopt;
    } else if (targets.empty()) {
      grant = perception::active_scope_grant(store, category, std::nullopt);
    } else {
      for (const auto& t : targets) {
        grant = perception::active_scope_grant(store, category, t);
        if (!grant) break;
      }
    }
    if (!grant) return refuse(core::format(kScopeMissingText, category));
    GateResult pass{true, grant->category, {}, std::nullopt};
    if (!targets.empty()) pass.allow_paths = grant->allow_paths;
    return pass;
  }
  if (token.size() >= kApprove.size() && token.substr(0, kApprove.size()) == kApprove)
    return GateResult{true, std::nullopt, {}, std::nullopt};
  return refuse(kMalformedTokenText);
}

// Components of a lexically normalised path, without the empty ones a trailing "/" leaves (as the
// grant's own test reads them).
std::vector<std::string> path_components(std::string_view p) {
  std::vector<std::string> out;
  for (const auto& c : std::filesystem::path(std::string(p)).lexically_normal()) {
    std::string s = c.string();
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::optional<GrantedFolder> granted_folder(std::string_view allow_paths, std::string_view path) {
  const auto target = path_components(path);
  std::optional<std::vector<std::string>> widest;
  std::string_view rest = allow_paths;
  while (true) {
    const size_t cut = rest.find(';');
    const std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) {
      auto prefix = path_components(piece);
      if (!prefix.empty() && prefix.size() <= target.size() &&
          std::equal(prefix.begin(), prefix.end(), target.begin()) && (!widest || prefix.size() < widest->size()))
        widest = std::move(prefix);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!widest) return std::nullopt;
  GrantedFolder out;
  std::filesystem::path folder;
  for (const auto& c : *widest) folder /= c;
  out.folder = folder.string();
  out.below.assign(target.begin() + static_cast<std::ptrdiff_t>(widest->size()), target.end());
  return out;
}

std::optional<std::string> kill_refusal(const perception::KillSwitch& kill, const char* when_on) {
  if (!kill.killed()) return std::nullopt;
  return std::string(kill.quitting() ? kQuittingText : when_on);
}

GateResult action_gate(store::Store& store, const perception::KillSwitch& kill, std::string_view category,
                       const std::vector<std::string>& targets, std::string_view token) {
  if (auto why = kill_refusal(kill)) return refuse(std::move(*why));
  return test_token(store, category, targets, token);
}

GateResult ui_action_gate(store::Store& store, const perception::KillSwitch& kill, UiRateLimiter& limiter,
                          platform::MonotonicClock& clock, const std::optional<std::string>& target,
                          std::string_view token) {
  if (auto why = kill_refusal(kill, kKilledUiText)) return refuse(std::move(*why));
  if (Status slot = limiter.take_slot(clock.now_ns()); !slot) return refuse(slot.error());
  std::vector<std::string> targets;
  if (target) targets.push_back(*target);
  return test_token(store, kUiCategory, targets, token);
}

Status UiRateLimiter::take_slot(int64_t now_ns) {
  MutexLock lk(mu_);
  // A time exactly 60 s old still counts.
  while (!times_ns_.empty() && now_ns - times_ns_.front() > kWindowNs) times_ns_.pop_front();
  if (times_ns_.size() < max_per_min_) {
    times_ns_.push_back(now_ns);
    return Status::ok();
  }
  return Status::error(core::format(kRateLimitText, times_ns_.size(), max_per_min_));
}

uint32_t UiRateLimiter::set_limit(uint32_t requested) {
  MutexLock lk(mu_);
  max_per_min_ = requested == 0 ? 1 : (requested > kMaxUiPerMin ? kMaxUiPerMin : requested);
  return max_per_min_;
}

UiRateState UiRateLimiter::state() {
  MutexLock lk(mu_);
  UiRateState s;
  s.max_per_min = max_per_min_;
  s.used_in_window = static_cast<uint32_t>(times_ns_.size());
  s.remaining = s.used_in_window >= max_per_min_ ? 0 : max_per_min_ - s.used_in_window;
  return s;
}

void UiRateLimiter::reset() {
  MutexLock lk(mu_);
  times_ns_.clear();
  max_per_min_ = kDefaultUiPerMin;
}

}  // namespace velmo::action_ops
