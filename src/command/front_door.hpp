#pragma once
// The one way a front end hands a page's (or a headless caller's) call to the back end. Every
// answer, whatever the call turns out to be, keeps its place in call order: the program's
// commands go by their lanes (Dispatcher), and the front door's own answers (an unknown name, a
// request that cannot be read, a command the caller may not use) and the built-in "plugin:"
// commands are taken up on the command thread behind the calls handed over before them.
#include <functional>
#include <memory>
#include <string>

#include "command/dispatcher.hpp"
#include "core/json.hpp"

namespace velmo::command {

// The threads every front end runs, named once.
inline constexpr const char* kCommandThreadName = "velmo-commands";  // synchronous commands, in order
inline constexpr const char* kUiThreadName = "velmo-ui";             // run_on_ui without a window

// A call that was handed over but never started because the front end stopped.
inline constexpr const char* kCallAbandoned = "Command {} was abandoned";

// Gets a call's answer exactly once: the answer's JSON text, or an error text.
using Settle = std::function<void(bool ok, std::string text)>;

// Who makes a call: the window (or page) label, and whether it comes from one of the program's
// own pages (only those may call the program's commands).
struct Caller {
  std::string label = "main";
  bool own_page = true;
};

// How a front end answers the built-in "plugin:" commands. It runs on the command thread in call
// order and must not wait there on slow work: what needs the window's thread it hands to that
// thread, and what waits on the disk or the network to a thread of its own, answering from there.
using PluginRoute = std::function<void(const Caller& caller, const std::string& name, core::Json args, Settle settle)>;

class FrontDoor {
 public:
  // Without `plugins`, a "plugin:" name is as unknown as any other.
  FrontDoor(Dispatcher& dispatcher, PluginRoute plugins = {});

  // Hands one call over. `settle` gets its answer once, from whichever thread settles it; a call
  // dropped before it ran (the command thread stopped) is answered kCallAbandoned.
  void call(const Caller& caller, std::string name, core::Json args, Settle settle);
  // An answer of the front end's own (a request that cannot be read), in its place among the calls.
  void answer(bool ok, std::string text, Settle settle);

  Dispatcher& dispatcher() { return dispatcher_; }

 private:
  Dispatcher& dispatcher_;
  PluginRoute plugins_;
};

// kCallAbandoned for `name`.
std::string call_abandoned(std::string_view name);

}  // namespace velmo::command
