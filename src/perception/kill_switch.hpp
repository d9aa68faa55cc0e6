#pragma once
// The kill switch of one run of the application, which quitting trips too: the flag every gate
// reads before the assistant touches the machine, and what ends the work its actions have running.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "command/run_stop.hpp"
#include "core/thread_annotations.hpp"
#include "platform/process.hpp"

namespace velmo::command {
class ManagedState;
}  // namespace velmo::command
namespace velmo::core {
class WorkQueue;
}  // namespace velmo::core

namespace velmo::perception {

// A service of the run's managed state. Off at start. Turning it on (orvu_set_killed) and quitting
// (the run's shutdown announcement) both trip the run's one stop (command::RunStopSource), whose
// callbacks end what runs, and end every process an approved action started, wherever it
// went: each runs beneath a keeper held under the value below (platform::stop_held), and carries
// it in its environment (action_env_name). orvu_set_killed sets the flag and leaves the rest, with its journal
// row, to the switch's own threads, so it answers at once however much runs.
class KillSwitch {
 public:
  KillSwitch();
  // Quits with the run's shutdown announcement.
  explicit KillSwitch(command::ManagedState& state);
  // Waits for the work it started (a sweep ends within its grace).
  ~KillSwitch();
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // True while on, while quitting, and for a call read while it was on (command::current_read_mark):
  // a control line that turns it off, read after the call, does not let the call through.
  bool killed() const EXCLUDES(log_mu_);
  // The switch as the user set it, read the same way, without quitting: what the switch's own
  // queries answer (a quitting program has not had its switch turned on).
  bool is_on() const EXCLUDES(log_mu_);
  bool quitting() const { return quitting_.load(std::memory_order_acquire); }
  // The answer of a call this switch stopped (or refused while quitting), by why it did.
  const char* stopped_text() const;

  // Sets the flag, in the read order of the current call; set_kill_switch also stops and journals.
  void set_flag(bool killed) EXCLUDES(log_mu_);

  // The token of the calls starting now (see command::RunStopSource): taken before a call's gate
  // reads the switch, it is stopped when the switch is next turned on, and by quitting.
  // A call read before a trip that has already taken its stop gets that trip's (stopped) token.
  std::stop_token stop_token() const;
  // Stops the calls holding tokens taken so far, once the current call has been answered
  // (command::after_answer): waking hundreds of calls must not hold up orvu_set_killed's answer.
  // A call that starts after the switch went off again holds a fresh token and is not stopped.
  // Then ends what approved actions left running.
  void trip() EXCLUDES(mu_);

  // The environment entry (name, value) of every program an approved action runs in this run: what
  // such a program leaves behind carries it wherever it goes, and the switch ends all of those. The
  // value is also the tag its keeper is held under (SpawnSpec::hold_tag).
  // The value names the run and the switch's generation, which each trip moves on, so an action
  // approved once the switch is off again is not ended by the sweep of the trip before.
  const std::string& action_env_name() const;
  std::string action_env_value() const;

  // Runs `job` on the switch's own thread, after the jobs handed over before it (on this thread
  // once that thread has gone).
  void after(std::function<void()> job) EXCLUDES(mu_);
  // Waits until the jobs handed over so far have run.
  void settle() EXCLUDES(mu_);

  // Quitting: from now on every gate refuses and every token taken so far is stopped; the
  // processes approved actions left are ended (the run waits for that as it ends). Later calls stop
  // the tokens taken meanwhile too.
  void quit() EXCLUDES(mu_);

  // Ends the processes carrying the action entry `value`, on a thread of the switch's own: SIGTERM,
  // then SIGKILL to those left after the grace. The run waits for it as it ends.
  void end_left_processes(std::string value) EXCLUDES(mu_);

 private:
  struct Change {
    uint64_t mark;
    bool before, after;
  };
  bool killed_at(uint64_t mark) const REQUIRES(log_mu_);

  std::atomic<bool> killed_{false};
  std::atomic<bool> quitting_{false};
  std::string tag_;
  std::atomic<uint64_t> generation_{0};
  // The run's stop (the managed state's), or the switch's own when it has no run.
  std::unique_ptr<command::RunStopSource> own_stops_;
  command::RunStopSource* stops_;
  mutable core::Mutex log_mu_;
  // The latest changes made by control calls, in their order.
  std::deque<Change> log_ GUARDED_BY(log_mu_);
  core::Mutex mu_;
  std::unique_ptr<core::WorkQueue> after_ GUARDED_BY(mu_);
  std::unique_ptr<core::WorkQueue> sweeps_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool swept_for_quit_ GUARDED_BY(mu_) = false;
};

}  // namespace velmo::perception
