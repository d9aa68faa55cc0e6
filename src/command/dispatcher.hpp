#pragma once
// The one door from the pages (or headless/browser mode) to the back end's commands.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "command/command_table.hpp"
#include "command/command_thread.hpp"
#include "command/managed_state.hpp"
#include "command/responder.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/thread_annotations.hpp"
#include "core/work_queue.hpp"

namespace velmo::command {

inline constexpr const char* kCommandNotFound = "Command {} not found";
inline constexpr const char* kCommandNotAllowed = "Command {} not allowed by ACL";
// The execution model of every front end. The caller (a front end's reader: the window's main
// thread, headless mode's input reader, browser mode's request workers) only hands calls over and
// never runs a command itself. With a command thread:
//   - control commands (Lane::Control) run at once on the control thread, in call order;
//   - other synchronous commands run on the command thread, one at a time in call order;
//     those that wait on the outside world (Lane::Outside) are taken up there in order and handed
//     to a thread of their own, so the command thread goes on at once;
//   - asynchronous commands run as tasks on the runtime.
// A call of any other lane starts only once the control calls handed over before it have
// finished: a caller that turns the kill switch on and sends an action right behind it, without
// waiting for the first answer, still has the action refused.
class Dispatcher {
 public:
  // With `sync_thread`, the lanes above; without it every synchronous command runs on the
  // caller's thread before invoke returns.
  // Every command it runs reaches the operating system through `platform`.
  Dispatcher(const CommandTable& table, AppHandle& app, ManagedState& state, CommandThread* sync_thread,
             platform::Platform& platform);
  // Waits for the calls in flight: their tasks use the application handle and the state.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when `name` is one of the commands: the call then belongs to it and is settled exactly
  // once (synchronous commands on the command thread, or before this returns when there is none;
  // asynchronous ones later from a runtime thread). False for any other name; the responder is
  // dropped and the caller answers kCommandNotFound.
  bool invoke(std::string_view name, core::Json args, Responder r);

  // Runs `fn` in call order: on the command thread behind the calls handed over so far (now,
  // without one). For a front end's own answers that keep their place among the commands' (a
  // request that cannot be read, an unknown name). Counted as a call in flight.
  void in_order(std::function<void()> fn);

  const CommandTable& table() const { return table_; }
  AppHandle& app() const { return app_; }
  platform::Platform& platform() const { return platform_; }

  // Calls handed to the command thread or the runtime and not yet finished (or dropped).
  size_t in_flight() const;
  // Waits until no call is in flight. A front end calls it before the handle, the state or
  // anything its responders use goes away, after stopping whatever starts new calls.
  void wait_idle() const;
  // The same, up to `limit`; true when idle.
  bool wait_idle_for(std::chrono::milliseconds limit) const;
  // Counts work that a front end runs for a page outside the table (a plugin's network task) as a
  // call in flight until the answer is dropped, so that the waits above wait for it too.
  std::shared_ptr<void> count_in_flight() { return begin_call(); }

  // Ends the calls in flight as the front end quits: the run's shutdown announcement tells long
  // work to end (a model stream), repeated while calls remain so that work a queued call starts
  // meanwhile ends too, and this returns once no call is in flight. `between` runs between looks
  // (the window serves its main loop there).
  void end_calls(const std::function<void()>& between = {});

 private:
  class CallGuard;
  struct ControlDone;
  std::shared_ptr<CallGuard> begin_call();
  // Control calls handed over so far, and the wait until that many have finished.
  uint64_t control_mark() const;
  void wait_control(uint64_t mark) const;

  const CommandTable& table_;
  AppHandle& app_;
  ManagedState& state_;
  CommandThread* sync_thread_;
  platform::Platform& platform_;
  mutable core::Mutex calls_mu_;
  mutable std::condition_variable calls_cv_;
  size_t calls_ GUARDED_BY(calls_mu_) = 0;
  mutable core::Mutex order_mu_;
  mutable std::condition_variable order_cv_;
  uint64_t control_handed_ GUARDED_BY(order_mu_) = 0;
  uint64_t control_done_ GUARDED_BY(order_mu_) = 0;
  // With a command thread: the control thread and the threads of outside-world calls.
  std::unique_ptr<core::WorkQueue> control_;
  std::unique_ptr<core::WorkerPool> outside_;
};

// Threads that outside-world calls may hold at once; later ones wait for one of them.
inline constexpr size_t kMaxOutsideThreads = 256;

// kCommandNotFound for `name`.
std::string command_not_found(std::string_view name);
// kCommandNotAllowed for `name`.
std::string command_not_allowed(std::string_view name);

}  // namespace velmo::command
