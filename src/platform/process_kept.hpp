#pragma once
// A kept run (an approved command beneath its keeper) and the run loop that serves every kept run.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <list>
#include <optional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "keeper/protocol.hpp"
#include "platform/process_cgroup.hpp"
#include "platform/process_internal.hpp"

namespace velmo::platform::detail {

using core::UniqueFd;

// ---- what both kinds of run do before their program starts ---------------------------------------

// Answers at once what needs no program: a spec the system cannot pass on (a NUL inside), a stop
// already asked. True when `done` has been called.
bool answered_before_start(const SpawnSpec& spec, const RunLimits& limits, const RunDone& done);
// Calls `done` with a start that failed for `error`.
void answer_start_failure(const RunDone& done, std::string error);
// A run's two output pipes: the read ends are the run loop's (non-blocking); the write ends block
// for the program as they would without us. 0, or the errno value.
struct OutputPipes {
  UniqueFd out_r, out_w, err_r, err_w;
};
int open_output_pipes(OutputPipes& p);
// Points the run's streams at its result, kept up to the limits (the write ends are closed here:
// the program holds its own copies).
void capture_into(Stream (&streams)[2], RunResult& res, const RunLimits& limits, OutputPipes& p);

// How long a stopped run waits for its keeper to have ended what it holds, beyond the grace the
// keeper gives it; past that the run loop ends the keeper and what it held itself.
constexpr uint64_t kKeeperMarginMs = 1000;
// How long stop_held waits for the run loop to have asked the keepers of a tag to end.
constexpr uint64_t kStopHeldWaitMs = 1000;
// A forced end looks again this often for what is left (processes forked meanwhile), for this long.
constexpr int64_t kForceRoundMs = 10;
constexpr uint64_t kForceForMs = 2000;
// A run's group that has not emptied this long after it was ended is ended again.
constexpr std::chrono::milliseconds kGroupLookAgain{100};
// Without a group, every this many rounds of a forced end the processes carrying the run's mark
// are looked for.
constexpr int kMarkEveryRounds = 10;
// The most processes one run holds pidfds for; beyond that the ended ones are let go first.
constexpr size_t kMaxHeld = 1024;

// The environment entry that marks what one run started, where it has no group.
constexpr const char* kRunMarkName = "VELMO_KEPT_RUN";

constexpr const char* kKeeperFailedText = "the keeper of the command's processes ({}) could not run it: {}";
constexpr const char* kKeeperSilentText =
    "the keeper of the command's processes ({}) did not report the command's start within {} ms and was ended";
constexpr const char* kKeeperLostText = "the keeper of the command's processes ({}) {}: the command's result is unknown";
constexpr const char* kKeeperGoneWhy = "ended without reporting the command's end";
constexpr const char* kKeeperLateWhy = "did not report the command's end within {} ms and was ended";
constexpr const char* kKeeperFalseWhy = "reported an end the command had not reached and was ended";

struct HeldProc {
  long pid = 0;
  UniqueFd fd;  // its pidfd
  bool alive() const { return fd && !fd_readable(fd.get()); }
};

struct KeptRun;
struct PlainRun;
// What an epoll event names: a run and which of its descriptors.
struct Watch {
  KeptRun* run = nullptr;
  enum Kind { Report, Keeper, Command, Out, Err, Stop, Group } kind = Report;
  PlainRun* plain = nullptr;  // or a run without a keeper
  int plain_kind = 0;
};

// A run without a keeper as the run loop serves it (process_plain_run.cpp).
struct PlainRun {
  enum Kind { ChildFd, OutFd, ErrFd, StopFd };
  // Ending: stopped while the program ran; EndingLeft: stopped once it had ended, what it left in
  // its group is being ended.
  enum class Phase { Running, Ending, Draining, EndingLeft, Answered };
  RunLimits limits;
  RunDone done;
  RunResult res;
  std::shared_ptr<ChildProcess> child;
  Stream streams[2];
  Watch watches[4];
  Phase phase = Phase::Running;
  std::optional<int> status;
  bool child_ended = false;
  bool stop_watched = false;
  bool by_tick = false;
  Steady::time_point deadline = Steady::time_point::max();
  Steady::time_point grace_until = Steady::time_point::max();
  Steady::time_point drain_until = Steady::time_point::max();
};


// One kept run as the run loop serves it: from the keeper's start until the keeper has ended,
// which may be long after the run has answered (what the command left is still held).
struct KeptRun {
  enum class Phase { Starting, Running, Draining, Ending, Answered };

  std::string tag;
  RunLimits limits;
  RunDone done;
  RunResult res;
  std::shared_ptr<ChildProcess> keeper;
  UniqueFd report;
  bool stop_watched = false;  // the stop's own descriptor is in the loop's set
  bool stop_by_tick = false;  // another run's is (the stop is shared): looked at on a tick
  HeldProc command;  // pid 0 until the keeper reported the start
  std::vector<HeldProc> held;
  Stream streams[2];
  Watch watches[7];
  // Where the machine offers one, the cgroup everything the run starts is in; else the run's own
  // environment entry ("NAME=value") that the command and what it starts carry.
  std::unique_ptr<RunGroup> group;
  bool group_empty = false;
  std::string mark;
  int mark_rounds = 0;

  Phase phase = Phase::Starting;
  std::optional<int> start_error;  // the exec's errno, as reported
  std::optional<int> status;       // the command's wait status, as reported and checked
  bool report_closed = false;
  bool keeper_gone = false;
  bool command_ended = false;
  bool killed_by_limit = false;
  bool forcing = false;
  // A stop has reached the run (decided once: see take_stop), and the keeper has been asked to end
  // what the run holds because of it.
  bool stop_taken = false;
  bool stop_acted = false;
  // The stop came before the keeper reported the command's start: the keeper says which came
  // first, the command's own end or the stop (settle_stop).
  bool stop_deferred = false;
  Steady::time_point started_at, start_deadline, time_limit;
  Steady::time_point report_deadline = Steady::time_point::max();
  Steady::time_point drain_until = Steady::time_point::max();
  Steady::time_point end_deadline = Steady::time_point::max();
  Steady::time_point asked_at = Steady::time_point::max();  // first asked to end
  Steady::time_point next_round = Steady::time_point::max();
  Steady::time_point force_until = Steady::time_point::max();

  bool stop_asked() const { return limits.stop && limits.stop->stopped(); }
  bool answered() const { return phase == Phase::Answered; }
};

// The loop that serves every kept run on one thread (epoll): the command's output, its time
// limit, its stop and its keeper's reports. Never destroyed: runs may be handed over and stopped
// from any thread until the process ends.
class KeptLoop {
 public:
  static KeptLoop& get();

  // Takes over a run whose keeper has been started; hands it back when the loop has no thread.
  std::unique_ptr<KeptRun> hand_over(std::unique_ptr<KeptRun> run) EXCLUDES(mu_);
  // The same for a run without a keeper.
  std::unique_ptr<PlainRun> hand_over_plain(std::unique_ptr<PlainRun> run) EXCLUDES(mu_);

  // Ends the runs of `tag` whose keeper still runs once their grace is over (see ::end_held); the
  // answer is ready once all of them are gone.
  std::future<void> end_held(const std::string& tag) EXCLUDES(mu_);

  size_t stop_held(const std::string& tag) EXCLUDES(mu_);

  // A run of `tag` on its way to the loop: from before its stop is first looked at until it has
  // been handed over (or answered without a keeper). stop_held() waits for these, so nothing of a
  // stop reaches a command whose run the loop has not yet judged.
  class Starting {
   public:
    explicit Starting(std::string tag);
    ~Starting();
    Starting(const Starting&) = delete;
    Starting& operator=(const Starting&) = delete;

   private:
    std::string tag_;
  };

 private:
  KeptLoop();

  void wake();

  // Puts the run's descriptor in the set (nothing for -1); false when it could not go in.
  bool watch(KeptRun& r, Watch::Kind kind, int fd, uint32_t events = EPOLLIN);
  void unwatch(int fd);
  // Reads what a watched stream has; at its end (or a failed read: what came is kept) it leaves
  // the set and then closes. Closing first would not do: a descriptor closed while in the set stays
  // there as long as any copy of it lives (a child started meanwhile holds one until its exec), and
  // its events would name a run that is gone.
  void read_watched(Stream& s);
  // Reads what is left (with `read_first`), then takes the stream out of the set and closes it.
  void close_watched(Stream& s, bool read_first);

  void adopt(std::unique_ptr<KeptRun> run);

  void unwatch_stop(KeptRun& r);

  void serve();

  static Steady::time_point next_deadline(const KeptRun& r);

  void on_event(KeptRun& r, Watch::Kind kind);

  // Reads the keeper's reports that have come; a closed channel (or a message that is not a
  // report) means nothing more will come from it.
  void read_reports(KeptRun& r);

  void on_report(KeptRun& r, const keeper::Report& rep, UniqueFd passed);

  void on_keeper_gone(KeptRun& r);

  void ask_keeper_to_end(KeptRun& r, int sig, bool sent, Steady::time_point now);

  // Ends the keeper and everything it held, without its help: SIGKILL to every process beneath it
  // and to every process it handed over, and their subtrees, in rounds until nothing is left.
  void force_end(KeptRun& r, Steady::time_point now);

  bool kill_round(KeptRun& r, bool and_keeper = true);

  void lose(KeptRun& r, const std::string& why, Steady::time_point now);

  void answer(KeptRun& r);

  // Decides what a stop means for the run, before anything of it is signalled: what the keeper
  // has reported and the command's pidfd are read first, and a command already ended answers its
  // own end (stop_ends_run). One whose start the keeper has not reported yet is left to the
  // keeper (settle_stop).
  void take_stop(KeptRun& r);
  // Decides a stop the keeper was left to decide: `ended_first` when the command's own end came
  // before the stop reached it.
  static void settle_stop(KeptRun& r, bool ended_first);

  void step(KeptRun& r, Steady::time_point now);

  // Runs without a keeper (process_plain_run.cpp).
  void adopt_plain(std::unique_ptr<PlainRun> run);
  void on_plain_event(PlainRun& r, PlainRun::Kind kind);
  bool collect_plain(PlainRun& r);
  void answer_plain(PlainRun& r);
  void step_plain(PlainRun& r, Steady::time_point now);
  static Steady::time_point next_plain_deadline(const PlainRun& r, Steady::time_point now);
  // Starts the loop's thread once; false when no thread could be had.
  bool ensure_thread() REQUIRES(mu_);

  // Whether process group `pgid` has a live member, from one look at /proc per pass of the loop
  // however many runs ask: quitting with many runs being ended waits once for all of them.
  bool group_live(long pgid);

  // Lets go of the runs whose keeper has ended and which have nothing left to end.
  void reap_runs();

  int ep_;
  int wake_;
  std::list<std::unique_ptr<KeptRun>> runs_;  // the loop's thread only
  std::list<std::unique_ptr<PlainRun>> plain_;  // the loop's thread only
  // The process groups with live members, as read in this pass (the loop's thread only).
  std::optional<std::unordered_set<long>> live_groups_;
  core::Mutex mu_;
  std::vector<std::unique_ptr<KeptRun>> incoming_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<PlainRun>> incoming_plain_ GUARDED_BY(mu_);
  struct Ending {
    std::string tag;
    std::shared_ptr<std::promise<size_t>> asked;  // how many keepers were asked to end
  };
  std::vector<Ending> ending_ GUARDED_BY(mu_);
  struct EndHeld {
    std::string tag;
    std::shared_ptr<std::promise<void>> done;
  };
  std::vector<EndHeld> forcing_ GUARDED_BY(mu_);
  std::vector<EndHeld> waiting_;  // the loop's thread only
  // How many runs of each tag are on their way to the loop (Starting), and its wake-up.
  std::unordered_map<std::string, size_t> starting_ GUARDED_BY(mu_);
  std::condition_variable started_;
  // The keepers still running, by tag, for stop_held().
  std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> live_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace velmo::platform::detail
