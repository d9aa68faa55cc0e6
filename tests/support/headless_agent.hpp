#pragma once
// Runs the real program in headless mode as a child process and talks its JSON-lines protocol.
// Each agent gets fresh XDG folders under a temporary directory (kept for restarts with `reuse`).
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/wait.hpp"

namespace velmo::testing {

class HeadlessAgent {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // extra environment
    std::string home;                         // reuse this temporary root (restart tests); fresh when empty
    std::vector<std::string> args;            // extra command-line arguments
  };
  HeadlessAgent();
  explicit HeadlessAgent(Options opts);
  ~HeadlessAgent();
  HeadlessAgent(const HeadlessAgent&) = delete;
  HeadlessAgent& operator=(const HeadlessAgent&) = delete;

  // Sends one request and waits for its answer line: {"id":..,"ok":..} or {"id":..,"error":".."}.
  core::Json call(const std::string& cmd, const core::Json& args = core::Json::object(),
                  std::chrono::milliseconds timeout = kGenerousWait);
  // The answer's "ok" value (fails the test when the call was rejected).
  core::Json ok(const std::string& cmd, const core::Json& args = core::Json::object());
  // The rejection text (fails the test when the call was answered).
  std::string error(const std::string& cmd, const core::Json& args = core::Json::object());

  // Sends a raw line (no waiting).
  void send_line(const std::string& line);
  // Next line answering `id`, or nullopt after the timeout.
  std::optional<core::Json> wait_answer(const core::Json& id, std::chrono::milliseconds timeout);
  // Events received so far ({"event":..,"payload":..}), and waiting for one by name.
  std::vector<core::Json> events();
  std::optional<core::Json> wait_event(const std::string& name, std::chrono::milliseconds timeout);

  // Closes standard input without waiting (answers still pending keep arriving).
  void close_input();
  // Closes standard input and waits for the exit status.
  int finish(std::chrono::milliseconds timeout = kGenerousWait);
  // Sends the program a signal.
  void signal(int sig);
  // Waits for the exit status with standard input left open (after a signal); past the timeout
  // the program is killed and 137 answered.
  int wait_exit(std::chrono::milliseconds timeout = kGenerousWait);
  std::string stderr_text();
  // The temporary root whose XDG folders this agent uses (pass as Options::home to restart).
  const std::string& home() const { return home_; }
  std::string data_dir() const;  // $XDG_DATA_HOME/io.tandu.velmo-agent

 private:
  struct Impl;
  Impl* impl_;
  std::string home_;
  bool own_home_ = false;
};

}  // namespace velmo::testing
