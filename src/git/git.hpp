#pragma once
// git in the user's project folders: the runner every git command goes through, the numstat
// reader, and the git commands of the source-control view.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "command/command_table.hpp"
#include "core/json.hpp"
#include "core/status.hpp"
#include "platform/process.hpp"

namespace velmo::git {

inline constexpr const char* kGitSpawnFailed = "git {} failed to spawn: {}";
inline constexpr const char* kGitExited = "git {} exited {}: {}";

// The standard description of how a child ended: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const platform::RunResult& r);

// Runs git with `args` in `cwd` (no shell, empty standard input, no time limit, the environment
// inherited unchanged, so the repository's own settings such as core.sshCommand and core.askPass
// apply; without a terminal a prompt fails instead of waiting) and answers its standard output
// (invalid UTF-8 replaced, untrimmed), or the spawn / exit failure text.
core::Result<std::string> run_git(platform::ProcessRunner& runner, const std::string& cwd,
                                  const std::vector<std::string>& args);

// Runs git as run_git does and answers the run as it ended: its output is kept whatever the exit.
platform::RunResult run_git_captured(platform::ProcessRunner& runner, const std::string& cwd,
                                     const std::vector<std::string>& args);

// True when git starts in `cwd` and says the folder lies inside a work tree (exit code 0).
bool inside_work_tree(platform::ProcessRunner& runner, const std::string& cwd);

using NumstatMap = std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>;
// Lines split at line feeds, a carriage return before one removed; no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
NumstatMap parse_numstat(std::string_view text);

// The repository state of a folder; never fails (a folder git cannot work in is "not a repo").
// Its git runs go at once, each on a thread of its own, and the answer is what they would give
// one after another.
core::OJson git_status_blocking(platform::ProcessRunner& runner, const std::string& path);

// One line of the recent-commits log; null when it has fewer than five tab-separated pieces.
core::OJson parse_commit_line(std::string_view line);

void register_git_commands(command::CommandTable& t);

}  // namespace velmo::git
