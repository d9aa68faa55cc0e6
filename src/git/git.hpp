#pragma once
// git in the user's project folders: the runner every git command goes through, the numstat
// reader, and the git commands of the source-control view.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "core/json.hpp"
#include "core/status.hpp"
#include "platform/process.hpp"

namespace velmo::git {

inline constexpr const char* kGitSpawnFailed = "git {} failed to spawn: {}";
inline constexpr const char* kGitExited = "git {} exited {}: {}";

// The standard description of how a child ended: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const platform::RunResult& r);

// How long one git run may take before it is ended (its process group), as a command line is:
// far beyond any status, commit or transfer that is getting anywhere, so only a hung run meets it.
inline constexpr uint64_t kGitTimeLimitMs = 15 * 60 * 1000;
inline constexpr const char* kGitTimedOut = "git {} timed out after {} minutes and was ended";

// What the git runs of one run of the program share, a service of its managed state: the stop
// quitting sets off.
class GitRuns {
 public:
  explicit GitRuns(command::ManagedState& state);
  std::stop_token quit_token() const { return quit_; }

 private:
  std::stop_token quit_;
};

// The runner of one call's git runs: each runs as `inner` runs it and ends when the program quits:
// git's process group (git, its hooks, what they run in it) gets SIGTERM, then SIGKILL once the
// grace is over. What git or a program it ran detached into a session of its own (gpg-agent, an ssh
// connection master, a credential cache, an fsmonitor daemon) is a service of the user's login and
// is left to run, like an application the user opened. One asked once the program is quitting
// starts nothing. The kill switch leaves git alone: it is the user's work.
class GitRunner final : public platform::ProcessRunner {
 public:
  GitRunner(std::shared_ptr<platform::ProcessRunner> inner, const GitRuns& runs);
  platform::RunResult run(const platform::SpawnSpec& spec, const platform::RunLimits& limits) override;
  void run_async(const platform::SpawnSpec& spec, const platform::RunLimits& limits, platform::RunDone done) override;
  platform::Started start(const platform::SpawnSpec& spec) override { return inner_->start(spec); }
  platform::Started start_to_files(const platform::SpawnSpec& spec, int stdout_fd, int stderr_fd) override {
    return inner_->start_to_files(spec, stdout_fd, stderr_fd);
  }
  std::string replace_this_process(const std::string& program, const std::vector<std::string>& argv) override {
    return inner_->replace_this_process(program, argv);
  }
  // Whether quitting has ended (or kept from starting) any of its runs.
  bool stopped() const { return stop_->stopped(); }
  // Fails the call with core::kQuittingText when it has: what its runs answered is not the answer.
  void fail_if_stopped() const;

 private:
  std::shared_ptr<platform::ProcessRunner> inner_;
  std::shared_ptr<platform::RunStop> stop_;
};

// The limits of a git run: kGitTimeLimitMs, and its output kept whole up to a bound no repository
// listing reaches.
platform::RunLimits git_limits();

// Runs git with `args` in `cwd` (no shell, empty standard input, kGitTimeLimitMs, the environment
// inherited unchanged, so the repository's own settings such as core.sshCommand and core.askPass
// apply; without a terminal a prompt fails instead of waiting) and answers its standard output
// (invalid UTF-8 replaced, untrimmed), or the spawn / exit failure text, or core::kQuittingText
// when quitting ended it (a GitRunner's run).
core::Result<std::string> run_git(platform::ProcessRunner& runner, const std::string& cwd,
                                  const std::vector<std::string>& args);

// What run_git answers for a git run with `args` that ended as `r`.
core::Result<std::string> git_output(const platform::RunResult& r, const std::vector<std::string>& args);

// Runs git as run_git_captured does, without a thread waiting while it runs (the runner's
// run_async), and hands the run as it ended to `done` on a thread of the blocking pool, where it may
// read the output and start the next run.
using GitDone = std::function<void(platform::RunResult)>;
void run_git_async(platform::ProcessRunner& runner, const std::string& cwd, const std::vector<std::string>& args,
                   GitDone done, const std::map<std::string, std::string>& env = {});

// Runs git as run_git does and answers the run as it ended: its output is kept whatever the exit,
// as bytes. `env` is set on top of the inherited environment for this run alone.
platform::RunResult run_git_captured(platform::ProcessRunner& runner, const std::string& cwd,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {});

// True when git starts in `cwd` and says the folder lies inside a work tree (exit code 0).
bool inside_work_tree(platform::ProcessRunner& runner, const std::string& cwd);

using NumstatMap = std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>;
// Lines split at line feeds, a carriage return before one removed; no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
NumstatMap parse_numstat(std::string_view text);
// The same from "diff --numstat -z": names as their bytes, unquoted; a rename (its two names in
// records of their own) is under neither name.
NumstatMap parse_numstat_z(std::string_view text);
// A name as git writes it in C-style quotes ("a b.txt", "lat\351.txt") turned back into its
// bytes; nullopt when `quoted` is not exactly one such quoted name.
std::optional<std::string> unquote_c_style(std::string_view quoted);
// The other way: a name's bytes in that quoted form (every byte that is not printable ASCII as
// three octal digits), which is ASCII text whatever the name holds.
std::string quote_c_style(std::string_view name);

// The repository state of a folder, handed to `done`: a folder git cannot work in is "not a repo";
// the answer is an error only when quitting ended a run (core::kQuittingText) or one ran past its
// time limit. The runs that do not depend on each other go at once, and the answer is what they
// would give one after another; no thread waits while git runs.
using StatusDone = std::function<void(core::Result<core::OJson>)>;
void git_status_async(std::shared_ptr<platform::ProcessRunner> runner, const std::string& path, StatusDone done);
// The same, waited for on the calling thread (which must not be one of the blocking pool's); its
// error is thrown as a CommandError.
core::OJson git_status_blocking(platform::ProcessRunner& runner, const std::string& path);

// One line of the recent-commits log; null when it has fewer than five tab-separated pieces.
core::OJson parse_commit_line(std::string_view line);

void register_git_commands(command::CommandTable& t);

}  // namespace velmo::git
