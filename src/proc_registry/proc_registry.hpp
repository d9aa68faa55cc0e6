#pragma once
// Processes started for the assistant, keyed by pid. Filled by the process-registry commands.
#include <cstdint>
#include <map>
#include <mutex>

#include "core/json.hpp"

namespace velmo {

struct ProcRegistry {
  std::mutex mu;
  std::map<uint32_t, OJson> entries;
};

}  // namespace velmo
