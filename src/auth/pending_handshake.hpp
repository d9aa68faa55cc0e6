#pragma once
// The browser sign-in attempt in progress, if any.
#include <optional>

#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::auth {

struct PendingHandshake {
  core::Mutex mu;
  std::optional<core::OJson> attempt GUARDED_BY(mu);
};

}  // namespace velmo::auth
