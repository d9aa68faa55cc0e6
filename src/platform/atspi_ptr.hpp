#pragma once
// Owning pointers for libatspi objects. libatspi is not thread-safe, so every call, the last
// unref included, happens under one process-wide lock; the holder takes it when it lets go.
//   AtspiPtr<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop, i, err.out()));
#include <atspi/atspi.h>

#include <memory>
#include <mutex>

namespace velmo::platform {

// The lock around every libatspi call (recursive: holders may go away while it is held).
std::recursive_mutex& atspi_mutex();

struct AtspiUnref {
  void operator()(gpointer p) const {
    if (!p) return;
    std::lock_guard lk(atspi_mutex());
    g_object_unref(p);
  }
};

template <class T>
using AtspiPtr = std::unique_ptr<T, AtspiUnref>;

}  // namespace velmo::platform
