#pragma once
// The approval gates every assistant action passes before it touches the machine, and the
// process-wide limit on UI actions per minute.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::platform {
class MonotonicClock;
}  // namespace velmo::platform
namespace velmo::store {
class Store;
}  // namespace velmo::store
namespace velmo::perception {
class KillSwitch;  // perception/journal.hpp
}  // namespace velmo::perception

namespace velmo::action_ops {

inline constexpr const char* kKilledActionText =
    "Orvu paused (kill switch) — un-pause in Permission Center to allow this action";
inline constexpr const char* kKilledUiText =
    "Orvu paused (kill switch) — un-pause in Permission Center to allow UI driving";
inline constexpr const char* kScopeMismatchText = "scope token category mismatch: {} vs {}";
inline constexpr const char* kScopeMissingText = "scope for '{}' not granted or expired";
inline constexpr const char* kMalformedTokenText = "missing or malformed approval token";
inline constexpr const char* kRateLimitText =
    "rate limit: {} ui_control actions in last 60s (cap {}) · orvu_ui_set_rate_limit to raise";

inline constexpr const char* kUiCategory = "ui_control";

// What a gate decided: a pass carries the category of the scope grant that allowed the action
// (none for a one-off "approve:" token); a refusal carries its text.
struct GateResult {
  bool passed = false;
  std::optional<std::string> scope;
  std::string refusal;
  // The allow_paths of the grant that passed it, when it holds the action under folders.
  std::optional<std::string> allow_paths;
};

// The refusal of an action while the kill switch is on (`when_on`), or quitting's text while the
// program quits (the switch may well be off then); nullopt when neither holds.
std::optional<std::string> kill_refusal(const perception::KillSwitch& kill, const char* when_on = kKilledActionText);

// Kill switch, then the token. A "scope:" token needs an unexpired grant of the category whose
// paths admit every one of `targets` (no path test when `targets` is empty).
GateResult action_gate(store::Store& store, const perception::KillSwitch& kill, std::string_view category,
                       const std::vector<std::string>& targets, std::string_view token);
inline GateResult action_gate(store::Store& store, const perception::KillSwitch& kill, std::string_view category,
                              const std::optional<std::string>& target, std::string_view token) {
  return action_gate(store, kill, category, target ? std::vector<std::string>{*target} : std::vector<std::string>{},
                     token);
}

// The folder a grant's allow_paths hold `path` under, and the components of `path` below it: of
// the pieces that admit the path (as the gate reads them), the widest, so a link that stays under
// any of them stays under it. None when no piece admits the path.
struct GrantedFolder {
  std::string folder;              // the piece, lexically normalised
  std::vector<std::string> below;  // no "." or ".." among them
};
std::optional<GrantedFolder> granted_folder(std::string_view allow_paths, std::string_view path);

class UiRateLimiter;

// Kill switch, then a slot of `limiter`, then the token (category ui_control).
GateResult ui_action_gate(store::Store& store, const perception::KillSwitch& kill, UiRateLimiter& limiter,
                          platform::MonotonicClock& clock, const std::optional<std::string>& target,
                          std::string_view token);

// ---- UI rate limiter -----------------------------------------------------------------------------

inline constexpr uint32_t kDefaultUiPerMin = 20;
inline constexpr uint32_t kMaxUiPerMin = 300;

struct UiRateState {
  uint32_t max_per_min = 0;
  uint32_t used_in_window = 0;
  uint32_t remaining = 0;
};

// The UI rate limit of one run of the application (a service of its managed state).
class UiRateLimiter {
 public:
  // Takes a slot; fails with the refusal text when none is left in the window.
  core::Status take_slot(int64_t now_ns) EXCLUDES(mu_);
  uint32_t set_limit(uint32_t requested) EXCLUDES(mu_);  // answers the applied value
  UiRateState state() EXCLUDES(mu_);
  void reset() EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  std::deque<int64_t> times_ns_ GUARDED_BY(mu_);
  uint32_t max_per_min_ GUARDED_BY(mu_) = kDefaultUiPerMin;
};

}  // namespace velmo::action_ops
