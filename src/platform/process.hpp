#pragma once
// Child processes: start a program without waiting for it, or run one to its end under a time
// limit with its output captured. Subsystems reach them through the platform bundle's
// ProcessRunner (below), never directly.
//
// Programs are executed directly (no shell). Every child starts in a session of its own, so it has
// no controlling terminal (nothing it runs can stop on a terminal read) and leads its own process
// group. Children get /dev/null as standard input (the program's own standard input may be the
// headless protocol), default signal dispositions and no inherited descriptors beyond 0-2.
//
// Signals reach a child only through a pidfd, and only while it has not ended: once a child has
// been collected its pid may belong to anybody.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.hpp"

namespace velmo::platform {

struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // Look the program up in PATH when it holds no "/" (execvp rules); otherwise execute it as is.
  bool search_path = true;
  // Extra environment entries ("NAME" -> value) on top of the inherited environment.
  std::map<std::string, std::string> env;
  // Set for an approved action's program (run_captured only): it runs beneath a keeper process
  // (this program's own file in the keeper's role, keeper/protocol.hpp) that holds everything it
  // starts, wherever that goes (a session of its own, an emptied environment, an ended parent), so
  // that stopping the run or stop_held(tag) ends all of it. The program's answer still comes when
  // the program itself ends. Such a run is served by the run loop: it holds no thread while it
  // waits, and nothing it or its keeper does can hold up the answer beyond the bounds below.
  std::string hold_tag;
};

// ---- a started child -----------------------------------------------------------------------------

// A child this program started, leader of its own process group. It is collected exactly once, by
// collect(); until then its pid (and so its group id) cannot be handed to another process, and
// signals are sent only in that window, under the same lock that collecting takes.
class ChildProcess {
 public:
  // Takes over a child just started (its pid); opens its pidfd.
  explicit ChildProcess(pid_t pid);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // The pidfd (readable once the child has ended); -1 when none could be opened, and once the child
  // has been collected: a child collected lets go of its descriptor at once, whoever keeps the
  // object (a background task's record keeps it for the run).
  int pidfd() const { return pidfd_.load(std::memory_order_acquire); }
  // True once the child has ended, whether or not it has been collected yet.
  bool ended();
  // Sends `sig` to the child, with `group` to its whole process group, unless it has ended.
  // Answers 0 when sent, ESRCH when the child has ended (nothing is sent), else the errno value.
  int signal(int sig, bool group);
  // Sends `sig` to what the child left running in its process group after it ended itself (a
  // command's "sleep 300 &"). A group id is not handed out again while the group has members, so
  // the members found are the child's own; a live process holding the child's pid means the group
  // ended and the number went to somebody else, and nobody is signalled. Answers 0 when at least
  // one member was signalled, ESRCH when there was none (or the child has not ended).
  int signal_group_left(int sig);

  struct Collected {
    bool done = false;  // collected now or before
    int status = 0;     // wait status, when collected by this call
    int error = 0;      // errno of a failed wait
  };
  // Collects the child's end: waits for it when `block`, else only when it has already ended.
  Collected collect(bool block);
  // Sends `sig` to the child's process group while the child has not been collected, also after it
  // has ended: an ended but uncollected leader keeps its pid, and so the group id, from being
  // handed to anybody else. Answers as signal().
  int signal_group_until_collected(int sig);

 private:
  bool ended_locked() REQUIRES(mu_);

  pid_t pid_;
  std::atomic<int> pidfd_{-1};
  core::Mutex mu_;
  bool collected_ GUARDED_BY(mu_) = false;
};

// ---- start and forget ---------------------------------------------------------------------------

// Collects the children nobody waits for as they end, so none is left a zombie: one thread for all
// of them, waiting on their pidfds. Its owner (the process runner) stops and joins the thread when
// it goes; children still running then are left to run (a browser the assistant opened may outlive
// it) and are collected by the system once this process has ended.
class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Collects `child` once it ends (the thread starts with the first child handed over).
  void watch(std::shared_ptr<ChildProcess> child) EXCLUDES(mu_);
  // Children handed over and not collected yet (for tests).
  size_t watched() const EXCLUDES(mu_);

 private:
  void run();

  int wake_fd_ = -1;  // an eventfd: new children, or the stop
  mutable core::Mutex mu_;
  std::vector<std::shared_ptr<ChildProcess>> fresh_ GUARDED_BY(mu_);
  size_t watched_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

struct Started {
  std::optional<uint32_t> pid;       // set when the program started
  std::optional<std::string> error;  // the system's error text otherwise
  std::shared_ptr<ChildProcess> child;  // the started child (spawn_to_files only)
};
// Starts the program in a session of its own. Its standard output goes to this process's standard
// error (standard output may be the headless protocol), its standard error is inherited. A
// `reaper` collects it when it ends, so no zombie is left behind.
Started spawn_detached(const SpawnSpec& spec, ChildReaper& reaper);

// Starts the program in a session of its own (its pid is the group id) with standard output and
// error on the given descriptors. `reaper` collects it when it ends; the answer's child tells
// whether it has ended and signals it while it has not.
Started spawn_to_files(const SpawnSpec& spec, int stdout_fd, int stderr_fd, ChildReaper& reaper);

// ---- stopping a run from another thread -----------------------------------------------------------

// Asks one run_captured to stop, from any thread and at any time: its process group gets SIGTERM,
// then SIGKILL if anything of the group is left after kStopGraceMs. A run whose stop came before
// it started starts nothing. Stopping twice is stopping once.
class RunStop {
 public:
  RunStop();
  // Stops when `token` is stopped (at once when it already is).
  explicit RunStop(std::stop_token token);
  ~RunStop();
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Readable once stopped (-1 when no descriptor could be made; the run then looks at stopped()
  // at each poll).
  int wake_fd() const { return fd_; }

 private:
  std::atomic<bool> stopped_{false};
  int fd_ = -1;
  // Last: it may call stop() as it is made, which needs the members above.
  std::optional<std::stop_callback<std::function<void()>>> on_token_;
};

// How long a stopped run's process group has to end after SIGTERM before it gets SIGKILL.
inline constexpr uint64_t kStopGraceMs = 2000;

// The answer of every run that the kill switch stopped, whichever command ran it.
inline constexpr const char* kStoppedByKillSwitchText = "stopped by the kill switch";

// Ends every process of this user whose environment (as it started) holds `name`=`value`, this
// process left out: SIGTERM through a pidfd, then, once all have ended or `grace_ms` has passed,
// SIGKILL to every such process still there (those started meanwhile included). A program that
// leaves its process group or session, or whose parent has ended, keeps its environment, so a
// value given to one run's programs alone finds what they left wherever it went. Answers how many
// processes were signalled.
size_t end_processes_with_env(const std::string& name, const std::string& value, uint64_t grace_ms);

// Ends everything the runs started with `hold_tag` == `tag` have left running: each run's keeper
// gets SIGTERM and ends what it holds (SIGTERM, then SIGKILL after kStopGraceMs). A keeper that has
// not ended by then (stopped, or deaf) is killed by the run loop, with everything beneath it and
// every process it had handed over. Does not wait. Answers how many keepers were signalled.
size_t stop_held(const std::string& tag);

// Ends, without their help, the keepers of `tag` that have not ended kStopGraceMs after they were
// asked to (stop_held; asked now when they were not), with everything they hold: a keeper the
// command stopped does not act on its SIGTERM. Waits up to `wait_ms` for all of them to be gone,
// and no longer than that takes. The kill switch and quitting call it after their sweep, so that no
// keeper outlives the program.
void end_held(const std::string& tag, uint64_t wait_ms);

// Where runs' processes are kept apart: in a cgroup per kept run made beneath the cgroup this
// program runs in (found in /proc), where the machine lets it make one; otherwise by a mark in
// their environment. `parent` replaces the folder found: "" uses no groups (tests of the marked
// way), nullopt finds it again.
void use_run_groups(std::optional<std::string> parent);

// Starts kept runs' keepers from `program` instead of this program's own file (tests put a keeper
// of their own here); empty: this program's own file again.
void use_keeper_program(std::string program);

// ---- run to the end -------------------------------------------------------------------------------

struct RunLimits {
  // The command's time limit; in a kept run it counts from the keeper's report that the command
  // has started.
  uint64_t timeout_ms = 30000;
  int poll_ms = 50;
  // Byte limits of the texts the caller will keep. A few bytes more than the limit are held, so the
  // caller can tell "longer than the limit" and cut at a character boundary; the rest is read and
  // dropped, never held in memory.
  size_t stdout_limit = 8u << 20;
  size_t stderr_limit = 8u << 20;
  // After the program has ended (or was killed), how long to keep reading output that descendants
  // may still write into inherited pipes before giving up on them.
  uint64_t drain_ms = 1000;
  // Stops the run from another thread (see RunStop); none when null.
  std::shared_ptr<RunStop> stop;
  // A kept run: how long its keeper has to report the command's start, and its end once the
  // command is seen to have ended. A keeper that does not is ended, with all it holds. The start's
  // bound leaves a loaded machine starting many commands at once the time it needs (a stop ends a
  // keeper that has not reported at once, whatever the bound).
  uint64_t keeper_start_ms = 30000;
  uint64_t keeper_report_ms = 5000;
};

struct RunResult {
  enum class Failure {
    None,
    Start,   // could not be started: error holds the system's text; nothing ran
    Status,  // asking whether it ended failed: error holds the text; the program was left running
    Collect, // its output or final status could not be collected: error holds the text
    Unknown  // its keeper was lost or failed to report: whether and how it ended is not known;
             // error says why. What the keeper held has been ended.
  };
  Failure failure = Failure::None;
  std::string error;
  uint32_t pid = 0;
  std::optional<int> exit_code;  // exited by itself
  std::optional<int> signal;     // ended by a signal (also after the time-limit kill)
  bool core_dumped = false;      // the signal wrote a core
  bool timed_out = false;        // the time limit killed its process group
  bool stopped = false;          // a RunStop ended it (or kept it from starting: pid 0); one that
                                 // exited by itself answers its exit code, a stop meanwhile or not
  std::string out, err;          // raw bytes, at most limit + a few
  bool out_clipped = false, err_clipped = false;  // bytes beyond what is held were dropped
};

// How a run ended, in words: its exit code, or the signal with its name when known
// ("signal: 9 (SIGKILL)"), and a note when the signal wrote a core.
inline constexpr const char* kExitStatusText = "exit status: {}";
inline constexpr const char* kSignalStatusText = "signal: {}{}";
inline constexpr const char* kSignalNameText = " (SIG{})";
inline constexpr const char* kCoreDumpedText = " (core dumped)";

// Runs the program in a session of its own, standard output and error each on a pipe that is
// drained while it runs. At the deadline the whole process group is killed (SIGKILL). When the
// limits' stop is used, the group is ended as RunStop says and the answer is `stopped`, with what
// output had arrived; output that descendants outside the group still write is not waited for.
// With a hold_tag the keeper does the ending, for the program's whole subtree.
RunResult run_captured(const SpawnSpec& spec, const RunLimits& limits);

using RunDone = std::function<void(RunResult)>;
// As run_captured, answering through `done` (called exactly once). Every run, kept or not, is
// served by the one run loop and holds no thread while it runs: `done` is called on the run loop's
// thread (or at once on the calling thread when the run could not start) and must not block.
void run_captured_async(const SpawnSpec& spec, const RunLimits& limits, RunDone done);

// Decodes captured bytes (invalid UTF-8 becomes U+FFFD) and cuts them with `marker` appended when
// they are longer than `limit` bytes (or were clipped), at a character boundary.
std::string captured_text(const std::string& raw, bool clipped, size_t limit, const std::string& marker);

// ---- the door every subsystem runs programs through ----------------------------------------------

// Runs programs for the back end; reached as ctx.platform.runner. The real runner is the three
// functions above; tests put a fake in the bundle that records the command lines it was asked for.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end under the limits, output captured (see run_captured).
  virtual RunResult run(const SpawnSpec& spec, const RunLimits& limits) = 0;
  // The same answered through `done` (see run_captured_async); a runner without a loop of its own
  // answers at once, on the calling thread.
  virtual void run_async(const SpawnSpec& spec, const RunLimits& limits, RunDone done) { done(run(spec, limits)); }
  // Starts the program and does not wait for it; it is collected when it ends (see spawn_detached).
  virtual Started start(const SpawnSpec& spec) = 0;
  // Starts the program with its output on the descriptors; the answer's child tells whether it has
  // ended and signals it while it has not (see spawn_to_files).
  virtual Started start_to_files(const SpawnSpec& spec, int stdout_fd, int stderr_fd) = 0;
  // Starts `program` in this process's place, `argv` its arguments (the first its own name); a
  // restart does this once the run has ended. Returns only when that failed, with the system's text.
  virtual std::string replace_this_process(const std::string& program, const std::vector<std::string>& argv) = 0;
};
// The real runner.
std::shared_ptr<ProcessRunner> system_process_runner();

// ---- processes of the machine --------------------------------------------------------------------

struct ProcessEntry {
  uint32_t pid = 0;
  std::string name;  // see process_name
};
// The name of a running process, uncut: the file name of its executable, else the file name of
// its first argument (the whole argument, blanks included), else the kernel's short name (at most
// 15 bytes). Nullopt when the process is not there.
std::optional<std::string> process_name(uint32_t pid);
// A fresh listing of the running processes (thread-group leaders only).
std::vector<ProcessEntry> list_processes();

// The machine's processes as the platform bundle offers them (tests list made-up ones).
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  virtual std::vector<ProcessEntry> list() = 0;
};
// The real listing (list_processes).
std::shared_ptr<ProcessLister> system_process_lister();

// The soft limit on descriptors this program was started with: every child it starts gets it back,
// whatever the program raised its own to.
uint64_t starting_descriptor_limit();

// The file this process runs, as the system names it; "" when that cannot be read.
std::string own_program_path();

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace velmo::platform
