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
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace velmo {

inline constexpr const char* kCommandNotFound = "Command {} not found";
inline constexpr const char* kCommandNotAllowed = "Command {} not allowed by ACL";
// What callers see when a command (or a front end's own handling of one) breaks in an unforeseen
// way: no C++ texts leave the process; the detail goes to standard error.
inline constexpr const char* kInternalError = "internal error";

// Settles one call exactly once: either resolve (JSON answer text) or reject (plain text).
// Move-only; a responder dropped unsettled leaves its call unanswered (only for unknown names and
// for tasks abandoned at process end).
class Responder {
 public:
  using Fn = std::function<void(bool ok, std::string text)>;
  Responder() = default;
  explicit Responder(Fn fn) : fn_(std::make_unique<Fn>(std::move(fn))) {}
  Responder(Responder&&) = default;
  Responder& operator=(Responder&&) = default;

  void resolve(const OJson& answer);
  // An answer already written as JSON text.
  void resolve_text(std::string answer);
  void reject(std::string message);
  bool settled() const { return !fn_; }

 private:
  std::unique_ptr<Fn> fn_;
};

class Dispatcher {
 public:
  // With `sync_thread`, synchronous commands run there, one at a time in call order; without it
  // they run on the caller's thread before invoke returns.
  // Every command it runs reaches the operating system through `platform`.
  Dispatcher(const CommandTable& table, AppHandle& app, ManagedState& state, CommandThread* sync_thread,
             platform::Platform& platform)
      : table_(table), app_(app), state_(state), sync_thread_(sync_thread), platform_(platform) {}
  // Waits for the calls in flight: their tasks use the application handle and the state.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when `name` is one of the commands: the call then belongs to it and is settled exactly
  // once (synchronous commands on the command thread, or before this returns when there is none;
  // asynchronous ones later from a runtime thread). False for any other name; the responder is
  // dropped and the caller answers kCommandNotFound.
  bool invoke(std::string_view name, Json args, Responder r);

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

 private:
  class CallGuard;
  std::shared_ptr<CallGuard> begin_call();

  const CommandTable& table_;
  AppHandle& app_;
  ManagedState& state_;
  CommandThread* sync_thread_;
  platform::Platform& platform_;
  mutable Mutex calls_mu_;
  mutable std::condition_variable calls_cv_;
  size_t calls_ GUARDED_BY(calls_mu_) = 0;
};

// kCommandNotFound for `name`.
std::string command_not_found(std::string_view name);
// kCommandNotAllowed for `name`.
std::string command_not_allowed(std::string_view name);

}  // namespace velmo
