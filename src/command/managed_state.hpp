#pragma once
// Managed state: the objects a run of the application owns, handed by type to the commands that
// take them. The command layer knows none of the types; each subsystem defines its own (the process
// registry, the background-task registry, the pending sign-in, the open streams) and either
// start-up registers it or its first user builds it. Each object guards its contents with its own
// mutex. Besides them the state owns the run's background threads and the shutdown listeners.
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/thread.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::command {

class ManagedState {
 public:
  static constexpr const char* kRegisteredTwice = "managed state registered twice";
  static constexpr const char* kNotRegistered = "managed state not registered";

  ManagedState() = default;
  // The background threads end first (they use the objects), then the objects, newest first.
  ~ManagedState() {
    threads_.stop_all();
    while (!items_.empty()) items_.pop_back();
  }
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

  // Registers a T built from `args`; each type once, before any command runs.
  template <class T, class... A>
  T& emplace(A&&... args) {
    std::lock_guard lock(mu_);
    if (find(typeid(T))) throw std::logic_error(kRegisteredTwice);
    return add<T>(std::forward<A>(args)...);
  }

  // The registered T; asking for a type that start-up did not register is a programming error.
  template <class T>
  T& get() const {
    std::lock_guard lock(mu_);
    if (void* p = find(typeid(T))) return *static_cast<T*>(p);
    throw std::logic_error(kNotRegistered);
  }

  template <class T>
  bool has() const {
    std::lock_guard lock(mu_);
    return find(typeid(T)) != nullptr;
  }

  // The T of this run, built on first use: from the state itself when T takes it (to listen for
  // the shutdown), else from nothing.
  template <class T>
  T& service() {
    std::lock_guard lock(mu_);
    if (void* p = find(typeid(T))) return *static_cast<T*>(p);
    if constexpr (std::is_constructible_v<T, ManagedState&>) return add<T>(*this);
    else return add<T>();
  }

  // The threads that run as long as the application: a front end stops them (stop_all) before
  // the application handle they were given goes away.
  core::ThreadGroup& threads() { return threads_; }

  // `fn` runs, on the announcing thread, each time the front end announces that it is quitting:
  // work that would otherwise keep the program from ending (a model answer still streaming) ends.
  void on_shutdown(std::function<void()> fn) {
    core::MutexLock lock(listeners_mu_);
    listeners_.push_back(std::move(fn));
  }
  void announce_shutdown() {
    std::vector<std::function<void()>> now;
    {
      core::MutexLock lock(listeners_mu_);
      now = listeners_;
    }
    for (auto& fn : now) fn();
  }

 private:
  template <class T, class... A>
  T& add(A&&... args) {
    auto obj = std::make_shared<T>(std::forward<A>(args)...);
    T& ref = *obj;
    items_.push_back({typeid(T), std::move(obj)});
    return ref;
  }
  void* find(std::type_index t) const {
    for (const auto& [type, obj] : items_)
      if (type == t) return obj.get();
    return nullptr;
  }
  // Recursive: a service's constructor may take another service or register a listener.
  mutable std::recursive_mutex mu_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
  core::Mutex listeners_mu_;
  std::vector<std::function<void()>> listeners_ GUARDED_BY(listeners_mu_);
  core::ThreadGroup threads_;
};

}  // namespace velmo::command
