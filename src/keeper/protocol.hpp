#pragma once
// What the keeper and the program that starts it (platform/process.cpp) say to each other.
//
// The keeper runs one command as its child and stays the nearest "child subreaper" above
// everything the command starts: a process that leaves the command's session, its process group or
// its environment, or whose parent has ended, is still the keeper's descendant. SIGTERM to the
// keeper ends all of them (SIGTERM, then SIGKILL after the grace it was given); SIGUSR1 ends them
// at once (SIGKILL). It exits once nothing of the command is left.
//
// The keeper is a small program of its own (keeper/bin) that the program file carries and runs from
// memory, or, where that cannot be done, the program itself started from its own file
// (/proc/self/exe) with kRoleArg as its first argument, a role taken before anything else of the
// program starts. Both are called alike:
//
//   <program> --velmo-keeper <grace_ms> <limit_ms> <flags> <n> NAME=VALUE... <path> <argv0> <args...>
//
// limit_ms: the command's time limit (0 for none), after which the keeper ends everything it holds
// at once by itself. The program's own limit comes first while it runs; this one holds once the
// program is gone. The keeper also ends what it holds (as SIGTERM does) when the program's end of
// the report channel closes: a program that was killed leaves nothing of its commands running.
//
// flags: the sum of kSearchPath (the path is looked up in PATH) and kInGroup (the keeper runs in a
// cgroup of the run's own, which holds whatever the command starts: the keeper then hands nothing
// over and does not look for processes that came beneath it, so an idle keeper only waits).
//
// The n entries are set in the command's environment only, never in the keeper's own: a sweep
// that ends processes by an entry of their environment does not kill the keeper before it has
// ended what it holds. Descriptor 3 is the report channel, a datagram socket (a socket cannot be
// opened again through /proc/<pid>/fd, and the keeper is not dumpable, so the command cannot write
// into it): one Report per message. A kStarted report carries the command's pidfd, a kHeld report
// the pidfd of a process that has come beneath the keeper itself (SCM_RIGHTS), so the program holds
// them whatever happens to the keeper. The program does not trust the keeper to be alive or
// willing: it checks each end reported against the command's pidfd, bounds every wait for a report,
// and ends the keeper and what it held itself when the keeper does not.
//
// A stop (SIGTERM) that comes before the keeper runs its command runs nothing: the keeper exits
// without a report. One that comes later, before the start is reported, is taken once it has
// been: the start comes first, then the command's own end if it had ended, else kStopReached.
//
// The command is ended by the kernel (SIGKILL as its parent dies) when the keeper goes.
#include <cstdint>

namespace velmo::keeper {

// The name the keeper runs under (its argv[0]) and the argument that gives the program the role.
inline constexpr const char* kProgramName = "velmo-keeper";
inline constexpr const char* kRoleArg = "--velmo-keeper";
inline constexpr int kReportFd = 3;
inline constexpr int kSearchPath = 1;
inline constexpr int kInGroup = 2;

enum Kind : int32_t {
  kStarted = 1,     // value: the command's pid (its pidfd attached)
  kStartFailed = 2, // value: the errno of its exec (nothing ran)
  kEnded = 3,       // value: the command's wait status
  kHeld = 4,        // value: the pid of a process now beneath the keeper (its pidfd attached)
  kStopReached = 5, // value: 0. A stop reached the keeper while its command ran: an end reported
                    // after this is the stop's doing. A command that had ended by then has its
                    // kEnded reported first, so each end is told apart from the stop's.
};

// Tests only: with this entry in its environment the keeper stops itself (SIGSTOP) at one point of
// its start, so that a test can act there: kHoldBeforeRun before it runs its command,
// kHoldBeforeReport once the command has started and before the start is reported.
inline constexpr const char* kTestHoldEnv = "VELMO_KEEPER_TEST_HOLD";
inline constexpr const char* kHoldBeforeRun = "run";
inline constexpr const char* kHoldBeforeReport = "report";

struct Report {
  int32_t kind;
  int32_t value;
};

// Runs the keeper: argv as above without the program's own name and the role (argv[0] is
// the grace). Answers the keeper's exit status.
int keeper_main(int argc, char** argv);

}  // namespace velmo::keeper
