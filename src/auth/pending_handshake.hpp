#pragma once
// The browser sign-in attempt in progress, if any.
#include <mutex>
#include <optional>

#include "core/json.hpp"

namespace velmo {

struct PendingHandshake {
  std::mutex mu;
  std::optional<OJson> attempt;
};

}  // namespace velmo
