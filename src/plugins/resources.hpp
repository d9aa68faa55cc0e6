#pragma once
// The ids of everything the shell holds for a page (pictures, menus, trays, requests, updates,
// global shortcuts, notifications):
// one counter for all of them, and each id remembers its kind, so that `resources|close` releases
// exactly what the page named and nothing that merely shares its number.
#include <cstdint>
#include <map>
#include <optional>

#include "core/thread_annotations.hpp"

namespace velmo::plugins {

enum class ResourceKind { Image, Menu, Tray, Fetch, Update, Shortcut, Notification };

class ResourceTable {
 public:
  // A new id for a resource of `kind`; ids are never handed out twice.
  uint64_t add(ResourceKind kind) EXCLUDES(mu_);
  // The kind of `rid`, or nullopt when no resource has it (never handed out, or released).
  std::optional<ResourceKind> kind(uint64_t rid) const EXCLUDES(mu_);
  // Forgets `rid`; answers the kind it had (nullopt: nothing held it). The owner of the resource
  // releases the resource itself.
  std::optional<ResourceKind> remove(uint64_t rid) EXCLUDES(mu_);
  // Forgets `rid` only when it is of `kind`; true when it was.
  bool remove(uint64_t rid, ResourceKind kind) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;  // ids are handed out on the UI thread and on the blocking threads
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, ResourceKind> held_ GUARDED_BY(mu_);
};

}  // namespace velmo::plugins
