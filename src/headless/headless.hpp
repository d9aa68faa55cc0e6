#pragma once
#include <cstdio>

#include "command/command_table.hpp"
#include "command/front_end.hpp"
#include "command/managed_state.hpp"

namespace velmo::headless {

// Headless mode: requests as JSON lines on `in`, answers and events as JSON lines on `out`.
//   in:  {"id": <number|string>, "cmd": "<command>", "args": {...}}   (args may be absent)
//   out: {"id": ..., "ok": <answer>} | {"id": ..., "error": "<text>"}
//   events: {"event": "<name>", "payload": <payload>}
// The reading thread only reads and hands requests over (Dispatcher): control commands answer at
// once, synchronous ones run on a command thread of their own in input order, and those that wait
// on the outside world leave that thread free while they wait.
// At the end of input, or when `control` asks it to stop (a signal), it stops reading, tells what
// is open to end (the run's shutdown announcement: model streams), answers every request it took,
// waits for the work their commands left for its UI thread, then answers 0.
// `setup` runs once before the first request is read. Commands reach the system through `platform`.
int run_headless(const CommandTable& table, ManagedState& state, platform::Platform& platform, const SetupHook& setup,
                 std::FILE* in = stdin, std::FILE* out = stdout, RunControl* control = nullptr);

}  // namespace velmo::headless
