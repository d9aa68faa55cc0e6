#pragma once
#include <cstdio>
#include <memory>

#include "command/command_table.hpp"
#include "command/front_end.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"

namespace velmo::headless {

// Headless mode: requests as JSON lines on `in`, answers and events as JSON lines on `out`.
//   in:  {"id": <number|string>, "cmd": "<command>", "args": {...}}   (args may be absent)
//   out: {"id": ..., "ok": <answer>} | {"id": ..., "error": "<text>"}
//   events: {"event": "<name>", "payload": <payload>}
// The reading thread only reads and hands requests over (Dispatcher): control commands answer at
// once, synchronous ones run on a command thread of their own in input order, and those that wait
// on the outside world leave that thread free while they wait.
// At the end of input it stops reading, tells what is open to end (the run's shutdown
// announcement: model streams), answers every request it took, waits for the work their commands
// left for its UI thread, then answers 0. A stop asked by `control` (a signal) ends it the same
// way, except that the requests whose commands had not started are answered as abandoned.
// Built-in ("plugin:") calls get the answers browser mode gives, with `context`; without it their
// names are unknown. `setup` runs once before the first request is read. Commands reach the
// system through `platform`.
inline constexpr const char* kPluginUnavailable = "Command {} is not available in headless mode";
int run_headless(const command::CommandTable& table, command::ManagedState& state, platform::Platform& platform, const command::SetupHook& setup,
                 std::FILE* in = stdin, std::FILE* out = stdout, command::RunControl* control = nullptr,
                 const config::AppContext* context = nullptr);

// The run above in its steps, for a caller that hands it input in several pieces (the request
// fuzzer reads thousands of inputs with one run's threads). Its threads start with it; going away
// ends it as finish() does.
class HeadlessRun {
 public:
  // Where synchronous commands run: on a command thread of the run's own (as run_headless does),
  // or on the reading thread before the next line is read (every answer is then written when
  // read() returns, except those of asynchronous commands).
  enum class Commands { OnCommandThread, OnReader };
  HeadlessRun(const command::CommandTable& table, command::ManagedState& state, platform::Platform& platform, std::FILE* out,
              Commands commands = Commands::OnCommandThread, const config::AppContext* context = nullptr);
  ~HeadlessRun();
  HeadlessRun(const HeadlessRun&) = delete;
  HeadlessRun& operator=(const HeadlessRun&) = delete;

  // Runs the setup hook; false when it failed.
  bool setup(const command::SetupHook& setup);
  // Reads `in` to its end (or until `wake` becomes readable) and hands each non-blank line over as
  // a request; answers follow on the run's threads.
  void read(std::FILE* in, int wake = -1);
  // Waits until every line read so far has its answer.
  void wait_answered();
  // A stop: requests whose commands have not started are answered as abandoned, not run.
  void stop();
  // The end of input: what is open is told to end, every request gets its answer and the work the
  // commands left for the UI thread runs. Answers the run's status (0).
  int finish();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace velmo::headless
