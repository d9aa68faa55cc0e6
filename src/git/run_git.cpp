#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "command/run_stop.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/runtime.hpp"
#include "git/git.hpp"
#include "core/text.hpp"

using namespace velmo::core;

namespace velmo::git {

namespace {

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

platform::SpawnSpec git_spec(const std::string& cwd, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {}) {
  platform::SpawnSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.cwd = cwd;
  spec.env = env;
  return spec;
}

// Reads an unsigned 32-bit decimal number; a leading "+" is accepted.
std::optional<uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

platform::RunLimits git_limits() {
  platform::RunLimits l;
  l.timeout_ms = kGitTimeLimitMs;
  l.poll_ms = 50;
  l.stdout_limit = 256u << 20;
  l.stderr_limit = 16u << 20;
  return l;
}

GitRuns::GitRuns(command::ManagedState& state) : quit_(command::quit_token(state)) {}

GitRunner::GitRunner(std::shared_ptr<platform::ProcessRunner> inner, const GitRuns& runs)
    : inner_(std::move(inner)), stop_(std::make_shared<platform::RunStop>(runs.quit_token())) {}

platform::RunResult GitRunner::run(const platform::SpawnSpec& spec, const platform::RunLimits& limits) {
  platform::RunLimits l = limits;
  l.stop = stop_;
  return inner_->run(spec, l);
}

void GitRunner::run_async(const platform::SpawnSpec& spec, const platform::RunLimits& limits, platform::RunDone done) {
  platform::RunLimits l = limits;
  l.stop = stop_;
  inner_->run_async(spec, l, std::move(done));
}

void GitRunner::fail_if_stopped() const {
  if (stopped()) fail(core::kQuittingText);
}

std::string exit_status_text(const platform::RunResult& r) {
  if (r.exit_code) return core::format(platform::kExitStatusText, *r.exit_code);
  if (r.signal) {
    const char* abbrev = ::sigabbrev_np(*r.signal);
    std::string name = abbrev ? core::format(platform::kSignalNameText, abbrev) : std::string();
    return core::format(platform::kSignalStatusText, *r.signal, name + (r.core_dumped ? platform::kCoreDumpedText : ""));
  }
  return "unknown status";
}

Result<std::string> git_output(const platform::RunResult& r, const std::vector<std::string>& args) {
  if (r.stopped) return Result<std::string>::error(core::kQuittingText);
  if (r.failure == platform::RunResult::Failure::Start)
    return Result<std::string>::error(core::format(kGitSpawnFailed, join_args(args), r.error));
  if (r.timed_out)
    return Result<std::string>::error(core::format(kGitTimedOut, join_args(args), kGitTimeLimitMs / 60000));
  if (r.failure != platform::RunResult::Failure::None)
    return Result<std::string>::error(
        core::format(kGitExited, join_args(args), r.error, std::string()));
  if (r.exit_code != 0) {
    std::string err = text::lossy_utf8(r.err);
    return Result<std::string>::error(core::format(kGitExited, join_args(args), exit_status_text(r),
                                                   std::string(text::trim(err))));
  }
  return text::lossy_utf8(r.out);
}

Result<std::string> run_git(platform::ProcessRunner& runner, const std::string& cwd,
                            const std::vector<std::string>& args) {
  return git_output(runner.run(git_spec(cwd, args), git_limits()), args);
}

void run_git_async(platform::ProcessRunner& runner, const std::string& cwd, const std::vector<std::string>& args,
                   GitDone done, const std::map<std::string, std::string>& env) {
  runner.run_async(git_spec(cwd, args, env), git_limits(), [done = std::move(done)](platform::RunResult r) mutable {
    // Off the run loop's thread: what follows reads git's output and may start the next run.
    auto job = std::make_shared<std::pair<GitDone, platform::RunResult>>(std::move(done), std::move(r));
    const core::Status queued = core::Runtime::get().submit_blocking([job] { job->first(std::move(job->second)); });
    if (!queued) job->first(std::move(job->second));  // no thread to hand it to: short work, done here
  });
}

platform::RunResult run_git_captured(platform::ProcessRunner& runner, const std::string& cwd,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env) {
  return runner.run(git_spec(cwd, args, env), git_limits());
}

bool inside_work_tree(platform::ProcessRunner& runner, const std::string& cwd) {
  auto limits = git_limits();
  limits.stdout_limit = 256;
  limits.stderr_limit = 256;
  auto r = runner.run(git_spec(cwd, {"rev-parse", "--is-inside-work-tree"}), limits);
  return r.failure == platform::RunResult::Failure::None && r.exit_code == 0;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

NumstatMap parse_numstat(std::string_view text) {
  NumstatMap out;
  for (std::string_view line : split_lines(text)) {
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    uint32_t added = read_u32(line.substr(0, t1)).value_or(0);
    uint32_t deleted = read_u32(line.substr(t1 + 1, t2 - t1 - 1)).value_or(0);
    out[std::string(line.substr(t2 + 1))] = {added, deleted};
  }
  return out;
}

NumstatMap parse_numstat_z(std::string_view text) {
  NumstatMap out;
  auto next = [&text](size_t& pos) {
    const size_t end = std::min(text.find('\0', pos), text.size());
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    return piece;
  };
  for (size_t pos = 0; pos < text.size();) {
    std::string_view record = next(pos);
    size_t t1 = record.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = record.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view name = record.substr(t2 + 1);
    if (name.empty()) {  // a rename: the old and the new name follow
      next(pos);
      next(pos);
      continue;
    }
    uint32_t added = read_u32(record.substr(0, t1)).value_or(0);
    uint32_t deleted = read_u32(record.substr(t1 + 1, t2 - t1 - 1)).value_or(0);
    out[std::string(name)] = {added, deleted};
  }
  return out;
}

std::string quote_c_style(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f) out += fmt::format("\\{:03o}", b);
        else out += c;
      }
    }
  }
  return out + '"';
}

std::optional<std::string> unquote_c_style(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 >= quoted.size()) return std::nullopt;
    c = quoted[i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': case '\\': out += c; break;
      default: {
        // Three octal digits: one byte of the name.
        if (i + 3 >= quoted.size()) return std::nullopt;
        unsigned v = 0;
        for (size_t k = 0; k < 3; ++k) {
          const char d = quoted[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + unsigned(d - '0');
        }
        if (v > 0xff) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

}  // namespace velmo::git
