#pragma once
// Managed state: objects registered once at start and handed by type to the commands that take
// them. The command layer knows none of the types; each subsystem defines its own (the process
// registry, the background-task registry, the pending sign-in) and start-up registers them. Each
// object guards its contents with its own mutex.
#include <memory>
#include <stdexcept>
#include <typeindex>
#include <utility>
#include <vector>

namespace velmo {

class ManagedState {
 public:
  // Registers a T built from `args`; each type once, before any command runs.
  template <class T, class... A>
  T& emplace(A&&... args) {
    if (find(typeid(T))) throw std::logic_error("managed state registered twice");
    auto obj = std::make_shared<T>(std::forward<A>(args)...);
    T& ref = *obj;
    items_.push_back({typeid(T), std::move(obj)});
    return ref;
  }

  // The registered T; asking for a type that start-up did not register is a programming error.
  template <class T>
  T& get() const {
    if (void* p = find(typeid(T))) return *static_cast<T*>(p);
    throw std::logic_error("managed state not registered");
  }

  template <class T>
  bool has() const {
    return find(typeid(T)) != nullptr;
  }

 private:
  void* find(std::type_index t) const {
    for (const auto& [type, obj] : items_)
      if (type == t) return obj.get();
    return nullptr;
  }
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

}  // namespace velmo
