#pragma once
// The document the planner hands to a language model before it plans OS actions: what the user
// has been working with recently, what is in front of them, the verbs the back end can carry out
// and the rules for using them.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"

namespace velmo::platform {
struct Platform;
}  // namespace velmo::platform
namespace velmo::store {
class Store;
}  // namespace velmo::store

namespace velmo::planner_ctx {

struct Capability {
  std::string_view verb, risk, category, args_schema, description;
};

extern const std::array<Capability, 12> kCapabilityCatalogue;
extern const std::array<std::string_view, 4> kPlannerNotes;

inline constexpr size_t kWorldRecentMax = 30;
inline constexpr uint64_t kPerKindLimit = 8;
inline constexpr size_t kLabelMaxBytes = 80;
inline constexpr size_t kPreviewMaxBytes = 1500;
inline constexpr const char* kPreviewMarker = "… [truncated]";

// The whole document; never fails.
core::OJson planner_context(platform::Platform& p, store::Store& store, bool include_app_bridge);

}  // namespace velmo::planner_ctx
