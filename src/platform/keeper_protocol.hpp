#pragma once
// What the keeper (src/keeper) and the program that starts it say to each other.
//
// The keeper runs one command as its child and stays the nearest "child subreaper" above
// everything the command starts: a process that leaves the command's session, its process group or
// its environment, or whose parent has ended, is still the keeper's descendant. SIGTERM to the
// keeper ends all of them (SIGTERM, then SIGKILL after the grace it was given); SIGUSR1 ends them
// at once (SIGKILL). It exits once nothing of the command is left.
//
//   velmo-keeper <grace_ms> <search_path 0|1> <n> NAME=VALUE... <path> <argv0> <args...>
//
// The n entries are set in the command's environment only, never in the keeper's own: a sweep
// that ends processes by an entry of their environment does not kill the keeper before it has
// ended what it holds. Descriptor 3 is the report pipe; the keeper writes KeeperReport records.
#include <cstdint>

namespace velmo::platform::keeper {

inline constexpr const char* kProgramName = "velmo-keeper";
inline constexpr int kReportFd = 3;

enum Kind : int32_t {
  kStarted = 1,     // value: the command's pid
  kStartFailed = 2, // value: the errno of its exec (nothing ran)
  kEnded = 3,       // value: the command's wait status
};

struct Report {
  int32_t kind;
  int32_t value;
};

}  // namespace velmo::platform::keeper
