#pragma once
// The three pieces of managed state, registered once at start in this order and handed by type to
// the commands that take them. Each guards its contents with its own mutex.
#include "auth/pending_handshake.hpp"
#include "local_bg/bg_registry.hpp"
#include "proc_registry/proc_registry.hpp"

namespace velmo {

struct ManagedState {
  ProcRegistry procs;
  BgRegistry bg;
  PendingHandshake handshake;
};

}  // namespace velmo
