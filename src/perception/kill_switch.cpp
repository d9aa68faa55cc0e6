#include "perception/kill_switch.hpp"

#include <unistd.h>

#include <chrono>
#include <future>

#include "command/after_answer.hpp"
#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/work_queue.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"

using namespace velmo::core;

namespace velmo::perception {

namespace {

constexpr const char* kStopsThreadName = "velmo-stops";
constexpr const char* kSweepThreadName = "velmo-sweep";
// The environment entry naming the run whose approved action started a program.
constexpr const char* kActionEnvName = "VELMO_ACTION_RUN";
// How long the sweep waits for the approved commands' keepers to be gone (platform::end_held).
constexpr uint64_t kEndHeldWaitMs = 3000;
// Changes of the switch remembered for calls read before them.
constexpr size_t kKeptChanges = 256;

// A value no other run of any program shares: this process, this switch, and when it was made.
std::string fresh_tag() {
  static std::atomic<uint64_t> made{0};
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1) + 1) + "-" + std::to_string(ns);
}

}  // namespace

KillSwitch::KillSwitch()
    : tag_(fresh_tag()), own_stops_(std::make_unique<command::RunStopSource>()), stops_(own_stops_.get()) {}

KillSwitch::KillSwitch(command::ManagedState& state)
    : tag_(fresh_tag()), stops_(&state.service<command::RunStopSource>()) {
  // The journal rows written after the answer go to the run's store, which so outlives the switch.
  state.service<store::Store>();
  state.on_shutdown([this] { quit(); });
}

KillSwitch::~KillSwitch() {
  std::unique_ptr<WorkQueue> q, sweeps;
  {
    MutexLock lock(mu_);
    closed_ = true;
    q = std::move(after_);
    sweeps = std::move(sweeps_);
  }
  // Both drain: a sweep started ends its processes before the run ends.
  if (q) q->stop();
  if (sweeps) sweeps->stop();
}

bool KillSwitch::killed_at(uint64_t mark) const {
  // The state after the latest change read no later than `mark`; before the oldest kept change,
  // the state that change found.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it)
    if (it->mark <= mark) return it->after;
  return log_.empty() ? false : log_.front().before;
}

bool KillSwitch::killed() const { return quitting() || is_on(); }

bool KillSwitch::is_on() const {
  if (killed_.load(std::memory_order_acquire)) return true;
  const uint64_t mark = command::current_read_mark();
  if (mark == command::kNoReadMark) return false;
  MutexLock lock(log_mu_);
  return killed_at(mark);
}

const char* KillSwitch::stopped_text() const {
  return quitting() ? kQuittingText : platform::kStoppedByKillSwitchText;
}

void KillSwitch::set_flag(bool killed) {
  MutexLock lock(log_mu_);
  const bool before = killed_.exchange(killed, std::memory_order_acq_rel);
  const uint64_t mark = command::current_read_mark();
  if (mark == command::kNoReadMark) return;
  log_.push_back(Change{mark, before, killed});
  if (log_.size() > kKeptChanges) log_.pop_front();
}

std::string KillSwitch::action_env_value() const {
  return tag_ + "." + std::to_string(generation_.load(std::memory_order_acquire));
}

std::stop_token KillSwitch::stop_token() const { return stops_->token(command::current_read_mark()); }

void KillSwitch::trip() {
  // The programs started so far carry this generation; those started after the switch went off
  // again carry the next one, which this trip's sweep leaves alone.
  std::string value = action_env_value();
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // The calls started so far, those alone: one started after the switch went off again is not stopped.
  command::after_answer([this, stop = stops_->take(command::current_read_mark()), value = std::move(value)]() mutable {
    stop.request_stop();
    platform::stop_held(value);
    end_left_processes(std::move(value));
  });
}

const std::string& KillSwitch::action_env_name() const {
  static const std::string name = kActionEnvName;
  return name;
}

void KillSwitch::after(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    if (!closed_) {
      if (!after_) after_ = std::make_unique<WorkQueue>(kStopsThreadName, 1, WorkQueue::OnStop::Drain);
      if (after_->post(job)) return;
    }
  }
  job();
}

void KillSwitch::settle() {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  after([done] { done->set_value(); });
  ran.wait();
}

void KillSwitch::quit() {
  quitting_.store(true, std::memory_order_release);
  // What runs now; a call read before the end and started after it is refused by its gate, or
  // (a model request) stopped by the next announcement.
  stops_->take().request_stop();
  bool sweep = false;
  {
    MutexLock lock(mu_);
    sweep = !swept_for_quit_;
    swept_for_quit_ = true;
  }
  // Earlier generations were swept by their own trips.
  if (sweep) {
    platform::stop_held(action_env_value());
    end_left_processes(action_env_value());
  }
}

void KillSwitch::end_left_processes(std::string value) {
  auto job = [value = std::move(value)] {
    // The approved commands' keepers first: each ends what it holds once the run loop has judged
    // the stop (a command that ended by itself answers its own end), and one that does not within
    // its grace (the command stopped it) is ended without its help. A signal sent from here first
    // could end a command before its keeper had looked, and its end would read as the command's own.
    platform::end_held(value, kEndHeldWaitMs);
    // Then what left its command behind, wherever it went.
    platform::end_processes_with_env(kActionEnvName, value, platform::kStopGraceMs);
  };
  {
    MutexLock lock(mu_);
    if (!closed_) {
      if (!sweeps_) sweeps_ = std::make_unique<WorkQueue>(kSweepThreadName, 1, WorkQueue::OnStop::Drain);
      if (sweeps_->post(job)) return;
    }
  }
  job();
}

}  // namespace velmo::perception
