#pragma once
// The frontmost application: the probe (X11 EWMH on Linux), its JSON form, and the
// "orvu-foreground" watcher that journals and announces every change.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/json.hpp"

namespace velmo::command {
class AppHandle;
}  // namespace velmo::command
namespace velmo::core {
class ThreadGroup;
}  // namespace velmo::core

namespace velmo::platform {
struct Platform;
}  // namespace velmo::platform
namespace velmo::store {
class Store;
}  // namespace velmo::store

namespace velmo::perception {

class KillSwitch;          // perception/journal.hpp
class PerceptionSwitches;  // perception/journal.hpp

inline constexpr const char* kForegroundEvent = "orvu:foreground";
inline constexpr const char* kForegroundThreadName = "orvu-foreground";
inline constexpr int64_t kForegroundIntervalMs = 500;

struct ForegroundInfo {
  std::optional<std::string> app;           // application name (never empty when present)
  std::optional<std::string> app_path;      // executable path when known
  std::optional<std::string> window_title;  // front window title (never empty when present)
  std::optional<uint32_t> pid;              // process id of the frontmost application
  int64_t ts_ms = 0;                        // now_ms when the probe finished
};
// {"app","app_path","window_title","pid","ts_ms"}, absent values as null.
core::OJson to_json(const ForegroundInfo& f);

// One probe of the frontmost application. Never fails (every failure gives absent fields) and
// never blocks for long: a stalled X server is given up on after a short bound. Without an X11
// display it reports nothing. Safe to call from any thread. The time is the bundle's clock.
ForegroundInfo probe_foreground_app(platform::Platform& p);

// The watcher's change detection, one sample at a time (the thread body calls it every 500 ms).
class ForegroundWatcher {
 public:
  ForegroundWatcher(store::Store& store, command::AppHandle& app, platform::Platform& p, const KillSwitch& kill,
                    const PerceptionSwitches& switches)
      : store_(store), app_(app), platform_(p), kill_(kill), switches_(switches) {}
  // Skips while the kill switch is on or tracking is off; otherwise probes and, when app|title
  // changed and is not "|", journals a "foreground" row and emits "orvu:foreground".
  // Answers true when a change was journalled and emitted.
  bool sample();
  const std::string& last_key() const { return last_key_; }

 private:
  store::Store& store_;
  command::AppHandle& app_;
  platform::Platform& platform_;
  const KillSwitch& kill_;
  const PerceptionSwitches& switches_;
  std::string last_key_;
};

// The body of "orvu-foreground": sleep 500 ms on the bundle's clock, sample, until `stop`.
void foreground_watch_loop(store::Store& store, command::AppHandle& app, platform::Platform& p, const KillSwitch& kill,
                           const PerceptionSwitches& switches, const std::stop_token& stop);

// Starts "orvu-foreground" in `threads`, on a store, a handle, a bundle, a kill switch and switches
// that outlive its stop; false when it could not be started.
bool start_foreground_watcher(core::ThreadGroup& threads, store::Store& store, command::AppHandle& app, platform::Platform& p,
                              const KillSwitch& kill, const PerceptionSwitches& switches);

}  // namespace velmo::perception
