#pragma once
#include <cstdio>

#include "command/command_table.hpp"
#include "command/front_end.hpp"
#include "command/managed_state.hpp"

namespace velmo {

// Headless mode: requests as JSON lines on `in`, answers and events as JSON lines on `out`.
//   in:  {"id": <number|string>, "cmd": "<command>", "args": {...}}   (args may be absent)
//   out: {"id": ..., "ok": <answer>} | {"id": ..., "error": "<text>"}
//   events: {"event": "<name>", "payload": <payload>}
// At the end of input it waits for pending asynchronous answers and for the work their commands
// left for its UI thread, then answers 0 with every call it took finished.
// `setup` runs once before the first request is read. Commands reach the system through `platform`.
int run_headless(const CommandTable& table, ManagedState& state, platform::Platform& platform, const SetupHook& setup,
                 std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace velmo
