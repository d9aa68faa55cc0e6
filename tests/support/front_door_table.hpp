#pragma once
// One table of calls that every front end (headless, browser mode, the window) is driven with: a
// command that holds the command thread, then known and unknown names and built-in calls queued
// behind it. Each front end must give the same answers, in call order.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/command_table.hpp"
#include "command/front_door.hpp"
#include "config/app_config.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "support/wait.hpp"

namespace velmo::testing {

// What the holding command waits for: the last call of the table handed over (a control call,
// which runs at once), or the front end's shutdown announcement.
struct DoorGate {
  std::mutex mu;
  std::condition_variable cv;
  bool last = false;
  bool stopping = false;
  bool holding = false;  // the holding command has started
};

inline constexpr const char* kDoorHold = "door_hold";
inline constexpr const char* kDoorEcho = "door_echo";
inline constexpr const char* kDoorLast = "door_last";
inline constexpr const char* kDoorUnknown = "door_no_such_command";
inline constexpr const char* kDoorRefused = "plugin:door|refused";

inline void register_door_commands(command::CommandTable& t, const std::shared_ptr<DoorGate>& gate) {
  t.sync(kDoorHold, [gate](core::ArgReader& a, command::CallContext& ctx) -> core::OJson {
    const bool until_stop = a.opt_text("until").value_or("last") == "stop";
    ctx.state.on_shutdown([gate] {
      std::lock_guard lock(gate->mu);
      gate->stopping = true;
      gate->cv.notify_all();
    });
    std::unique_lock lock(gate->mu);
    gate->holding = true;
    gate->cv.notify_all();
    const bool came = gate->cv.wait_for(lock, kGenerousWait, [&] {
      return until_stop ? gate->stopping : gate->last;
    });
    return came ? "held" : "gave up";
  });
  t.sync(kDoorEcho, [](core::ArgReader& a, command::CallContext&) -> core::OJson { return a.i64("n"); });
  t.control(kDoorLast, [gate](core::ArgReader&, command::CallContext&) -> core::OJson {
    std::lock_guard lock(gate->mu);
    gate->last = true;
    gate->cv.notify_all();
    return nullptr;
  });
}

struct DoorCall {
  std::string cmd;
  core::Json args;
  core::Json answer;  // {"ok": true, "value": ...} or {"ok": false, "error": "..."}; null: not compared
};

inline core::Json door_ok(const core::Json& v) { return {{"ok", true}, {"value", v}}; }
inline core::Json door_err(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// Calls queued behind a held command thread: every answer comes in call order.
inline std::vector<DoorCall> door_order_table() {
  return {
      {kDoorHold, {{"until", "last"}}, door_ok("held")},
      {kDoorEcho, {{"n", 1}}, door_ok(1)},
      {kDoorUnknown, core::Json::object(), door_err(command::command_not_found(kDoorUnknown))},
      {"plugin:app|name", core::Json::object(), door_ok(config::kProductName)},
      {kDoorEcho, {{"n", 2}}, door_ok(2)},
      {kDoorRefused, core::Json::object(), door_err(command::command_not_allowed(kDoorRefused))},
      {kDoorEcho, {{"n", 3}}, door_ok(3)},
      {kDoorLast, core::Json::object(), nullptr},  // a control call: answered at once
  };
}

// A stop while calls are queued: the running one ends and answers, the queued ones are abandoned.
inline std::vector<DoorCall> door_stop_table() {
  return {
      {kDoorHold, {{"until", "stop"}}, door_ok("held")},
      {kDoorEcho, {{"n", 1}}, door_err(command::call_abandoned(kDoorEcho))},
      {kDoorUnknown, core::Json::object(), door_err(command::call_abandoned(kDoorUnknown))},
      {"plugin:app|name", core::Json::object(), door_err(command::call_abandoned("plugin:app|name"))},
      {kDoorLast, core::Json::object(), nullptr},
  };
}

}  // namespace velmo::testing
