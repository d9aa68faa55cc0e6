#include "plugins/resources.hpp"

using namespace velmo::core;

namespace velmo::plugins {

uint64_t ResourceTable::add(ResourceKind kind) {
  MutexLock lock(mu_);
  const uint64_t rid = next_++;
  held_.emplace(rid, kind);
  return rid;
}

std::optional<ResourceKind> ResourceTable::kind(uint64_t rid) const {
  MutexLock lock(mu_);
  auto it = held_.find(rid);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

std::optional<ResourceKind> ResourceTable::remove(uint64_t rid) {
  MutexLock lock(mu_);
  auto it = held_.find(rid);
  if (it == held_.end()) return std::nullopt;
  const ResourceKind k = it->second;
  held_.erase(it);
  return k;
}

bool ResourceTable::remove(uint64_t rid, ResourceKind kind) {
  MutexLock lock(mu_);
  auto it = held_.find(rid);
  if (it == held_.end() || it->second != kind) return false;
  held_.erase(it);
  return true;
}

size_t ResourceTable::size() const {
  MutexLock lock(mu_);
  return held_.size();
}

}  // namespace velmo::plugins
