#pragma once
// Background shell tasks, keyed by task id. Filled by the local_bg commands.
#include <map>
#include <mutex>
#include <string>

#include "core/json.hpp"

namespace velmo {

struct BgRegistry {
  std::mutex mu;
  std::map<std::string, OJson> tasks;
};

}  // namespace velmo
