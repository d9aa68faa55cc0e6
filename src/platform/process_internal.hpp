#pragma once
// What the process_*.cpp files share; nothing outside src/platform includes it.
//
//   process_spawn.cpp      starting a child (the one place that forks and executes)
//   process_proc.cpp       reading /proc: group members, children, names (a process's stat through
//                          keeper/proc_stat.hpp, the reader the keeper uses too)
//   process_child.cpp      a started child (ChildProcess), the reaper, RunStop
//   process_group_run.cpp  a run to its end in a process group of its own (run_captured)
//   process_kept.hpp       a kept run and the run loop that serves every kept run
//   process_kept_loop.cpp  the run loop: epoll, the keeper's reports, handing runs over
//   process_kept_run.cpp   one kept run's steps: start, time limit, stop, drain, answer
//   process_kept_end.cpp   ending a kept run without its keeper's help
//   process_plain_run.cpp  a run without a keeper, served by the same loop
//   process_cgroup.cpp     a cgroup per kept run, where the machine offers one
//   process_sweep.cpp      ending the processes that carry an environment entry
//   process_runner.cpp     the real ProcessRunner
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/thread_annotations.hpp"
#include "core/unique_fd.hpp"
#include "keeper/proc_stat.hpp"
#include "platform/process.hpp"

namespace velmo::platform::detail {

using Steady = std::chrono::steady_clock;

// Bytes held beyond a text limit: enough for lossy decoding to show the text is longer than the
// limit without a cut-off sequence at the end changing anything before it.
inline constexpr size_t kSlack = 4;

inline int64_t ms_until(Steady::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Steady::now()).count();
  return d < 0 ? 0 : d;
}

inline Steady::time_point saturating_deadline(Steady::time_point from, uint64_t ms) {
  using namespace std::chrono;
  const auto room = duration_cast<milliseconds>(Steady::time_point::max() - from).count();
  if (ms >= static_cast<uint64_t>(room)) return Steady::time_point::max();
  return from + milliseconds(ms);
}

// ---- spawn (process_spawn.cpp) ---------------------------------------------------------------------

// Starts the program in a session of its own and lists it among this program's own children;
// answers 0 and the pid, or an errno value. stdout_fd / stderr_fd: descriptors the child gets as 1
// and 2 (-1 keeps this process's own). report_fd >= 0: the keeper is started instead, with the
// program as its command and report_fd as its report channel (see keeper/protocol.hpp); spec.env
// then reaches the program alone. group_procs: a cgroup's "cgroup.procs" the child moves itself into
// before it executes anything. Every child gets back the limits and signal dispositions this program
// was started with. keeper_limit_ms: how long the keeper lets its command run before it ends
// everything it holds by itself (0: no limit), should this program be gone by then.
int start(const SpawnSpec& spec, int stdout_fd, int stderr_fd, pid_t* pid, int report_fd = -1,
          const char* group_procs = nullptr, uint64_t keeper_limit_ms = 0);

// Puts back in this process the limits it was started with (before it executes another program).
void restore_start_limits();

// A text holding a NUL would reach exec cut short at it: the program run would not be the one
// every earlier check looked at.
std::optional<std::string> nul_refusal(const SpawnSpec& spec);

// The keeper as the answers name it: the program's file.
std::string keeper_name();

// The processes (pidfds) whose environment holds `entry` ("NAME=value"), this one left out
// (process_sweep.cpp).
std::vector<core::UniqueFd> processes_with_entry(const std::string& entry);

// ---- output pipes (process_group_run.cpp) ----------------------------------------------------------

struct Stream {
  core::UniqueFd fd;
  std::string* buf = nullptr;
  bool* clipped = nullptr;
  size_t keep = 0;
};

// Reads what is available without closing the stream: Open while more may come, Ended at its
// end, Failed on a read error (errno set). Whoever watches the descriptor in an epoll set takes it
// out before closing it (see KeptLoop::close_stream).
enum class Drained { Open, Ended, Failed };
Drained drain_available(Stream& s);
// Reads what is available and closes the stream at its end. Answers false with errno set on a
// read error.
bool drain_once(Stream& s);

// Waits up to `ms` for output on the open streams (or for a wake descriptor to become readable)
// and reads it. Answers false (errno set) when a read failed.
bool pump(Stream* streams, size_t n, int64_t ms, int wake_fd = -1, int wake_fd2 = -1);

// What a stop means for a run is decided once, when the stop first reaches the run and before
// anything of it is signalled, and every kind of run answers by the same rule: a program whose end
// was already seen (its pidfd, its wait status or its keeper's report) ran to its end and answers it
// (exit code, output), whatever stop came after; only a program the stop has to end counts as
// stopped. The time limit's kill is the limit's, not the stop's.
inline bool stop_ends_run(bool end_seen, bool timed_out) { return !end_seen && !timed_out; }

// Fills the answer's end from the wait status. A run a stop ended answers the stop alone: the
// status it then ended with is the stop's doing, never the program's own end.
void set_status(RunResult& res, const std::optional<int>& status);

// ---- signals and descriptors (process_child.cpp) -----------------------------------------------------

// Signals the process group of the pidfd's process (kernels from 6.9 on).
inline constexpr unsigned kPidfdSignalProcessGroup = 1u << 2;

int send_through_pidfd(int pidfd, int sig, unsigned flags);

bool fd_readable(int fd);

// ---- /proc (process_proc.cpp) ----------------------------------------------------------------------

// Whether a process other than a zombie is in process group `pgid` (from /proc/<pid>/stat).
bool group_has_live_members(pid_t pgid);
// The process groups that have a live member (not a zombie), from one look at /proc; nullopt when
// /proc cannot be read.
std::optional<std::unordered_set<long>> live_process_groups();

using keeper::ProcStat;
// Fields of /proc/<pid>/stat (the keeper's reader, the one there is).
inline std::optional<ProcStat> proc_stat(long pid) { return keeper::read_proc_stat(pid); }

// Live processes (not zombies) of process group `pgid` and session `sid`, the leader `pgid` left out.
std::vector<long> group_members(long pgid, long sid);

// The children of every thread of a process.
std::vector<long> children_of(long pid);

// ---- kept runs (process_kept_run.cpp) ----------------------------------------------------------------

// Starts a run beneath a keeper and hands it to the run loop, which answers through `done`.
void start_kept_run(const SpawnSpec& spec, const RunLimits& limits, RunDone done);

// Starts a run without a keeper and hands it to the run loop (process_plain_run.cpp).
void start_plain_run(const SpawnSpec& spec, const RunLimits& limits, RunDone done);

}  // namespace velmo::platform::detail
