#pragma once
#include <cstdio>

#include "app/command_table.hpp"
#include "app/managed_state.hpp"

namespace velmo {

// Headless mode: requests as JSON lines on `in`, answers and events as JSON lines on `out`.
//   in:  {"id": <number|string>, "cmd": "<command>", "args": {...}}   (args may be absent)
//   out: {"id": ..., "ok": <answer>} | {"id": ..., "error": "<text>"}
//   events: {"event": "<name>", "payload": <payload>}
// At the end of input it waits for pending asynchronous answers and answers 0.
int run_headless(const CommandTable& table, ManagedState& state, std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace velmo
