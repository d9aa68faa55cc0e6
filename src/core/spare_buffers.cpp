#include "core/spare_buffers.hpp"

#include <algorithm>
#include <vector>

#include "core/thread_annotations.hpp"

namespace velmo {

namespace {

struct Spares {
  Mutex mu;
  std::vector<std::string> kept GUARDED_BY(mu);
};

Spares& spares() {
  static Spares* s = new Spares;  // never destroyed: buffers may be given back while the process ends
  return *s;
}

}  // namespace

std::string take_spare_buffer() {
  Spares& s = spares();
  MutexLock lock(s.mu);
  if (s.kept.empty()) return {};
  auto roomiest = std::max_element(s.kept.begin(), s.kept.end(),
                                   [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  std::string out = std::move(*roomiest);
  s.kept.erase(roomiest);
  return out;
}

void give_spare_buffer(std::string&& given) {
  std::string buffer = std::move(given);
  given.clear();
  if (buffer.capacity() < kSpareMinBytes || buffer.capacity() > kSpareMaxBytes) return;
  buffer.clear();
  Spares& s = spares();
  {
    MutexLock lock(s.mu);
    if (s.kept.size() < kSpareCount) {
      s.kept.push_back(std::move(buffer));
      return;
    }
    // Full: the smallest kept gives way to a roomier one.
    auto smallest = std::min_element(s.kept.begin(), s.kept.end(),
                                     [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
  }
  // `buffer` now holds the smaller one: freed here, outside the lock.
}

}  // namespace velmo
