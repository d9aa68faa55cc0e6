#pragma once
// A list answer: each item written by the `to_json` of its own namespace.
#include <vector>

#include "core/json.hpp"

namespace velmo::core {

template <class T>
OJson json_list(const std::vector<T>& items) {
  OJson a = OJson::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

}  // namespace velmo::core
