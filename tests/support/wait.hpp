#pragma once
// Waiting for conditions instead of time: a test polls what it expects, with a limit generous
// enough for a machine that is busy with other work.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

namespace velmo::testing {

// The limit of a wait for something that should happen soon; only a fault reaches it.
inline constexpr std::chrono::milliseconds kGenerousWait{60000};

// Polls `cond` until it holds or `limit` has passed; answers its last value.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = kGenerousWait);

// The pids of this process's children, whichever thread started them.
std::set<pid_t> child_pids();

// The children of this process that are not in `before` (children that ended meanwhile are not
// missed: a started program either still runs or has done its work).
std::set<pid_t> children_since(const std::set<pid_t>& before);

// The path the executable behind `pid` was started from ("" when the process is gone or unreadable).
std::string executable_of(pid_t pid);

}  // namespace velmo::testing
