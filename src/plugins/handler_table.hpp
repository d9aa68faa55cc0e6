#pragma once
// Commands of a plugin family by name: each family looks its command up here instead of walking a
// chain of comparisons, and a name is registered once.
#include <cassert>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace velmo::plugins {

template <class Handler>
class HandlerTable {
 public:
  HandlerTable(std::initializer_list<std::pair<std::string_view, Handler>> entries) {
    for (const auto& [name, handler] : entries) {
      [[maybe_unused]] const bool added = handlers_.emplace(std::string(name), handler).second;
      assert(added && "a command registered twice");
    }
  }
  // The handler of `name`, or null when the family has no such command.
  const Handler* find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace velmo::plugins
