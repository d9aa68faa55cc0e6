#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "command/answer_from_blocking.hpp"
#include "command/run_stop.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "git/git.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::git {

namespace {

constexpr const char* kAlreadyRepo = "This folder is already a git repository.";
constexpr const char* kBranchNameRequired = "Branch name required.";
constexpr const char* kCommitMessageRequired = "Commit message is required.";
constexpr const char* kRefRequired = "Branch / ref is required.";
// Options are not refs: a ref that begins with "-" would change what checkout does.
constexpr const char* kRefIsOption = "Branch / ref must not begin with \"-\".";
constexpr const char* kLogFormat = "--pretty=format:%H%x09%h%x09%an%x09%aI%x09%s";
constexpr uint32_t kMaxRecentCommits = 50;

std::string value_or_fail(Result<std::string> r) {
  if (!r) fail(r.error());
  return std::move(r).value();
}

void require_path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail(core::format(paths::kPathMissingText, path));
}

OJson file_status(std::string_view path, char x, char y, std::pair<uint32_t, uint32_t> counts) {
  OJson o = OJson::object();
  o["path"] = text::lossy_utf8(path);
  o["indexStatus"] = text::lossy_utf8(std::string_view(&x, 1));
  o["workStatus"] = text::lossy_utf8(std::string_view(&y, 1));
  o["linesAdded"] = counts.first;
  o["linesDeleted"] = counts.second;
  return o;
}

OJson status_object(bool is_repo, const std::optional<std::string>& branch, const std::optional<std::string>& upstream,
                    uint32_t ahead, uint32_t behind, OJson staged, OJson unstaged, OJson untracked, OJson conflicts) {
  const bool clean = staged.empty() && unstaged.empty() && untracked.empty() && conflicts.empty();
  OJson o = OJson::object();
  o["isRepo"] = is_repo;
  o["branch"] = branch ? OJson(*branch) : OJson(nullptr);
  o["upstream"] = upstream ? OJson(*upstream) : OJson(nullptr);
  o["ahead"] = ahead;
  o["behind"] = behind;
  o["staged"] = std::move(staged);
  o["unstaged"] = std::move(unstaged);
  o["untracked"] = std::move(untracked);
  o["conflicts"] = std::move(conflicts);
  o["clean"] = clean;
  return o;
}

std::string output_or_empty(platform::ProcessRunner& runner, const std::string& cwd,
                            const std::vector<std::string>& args) {
  auto r = run_git(runner, cwd, args);
  return r ? std::move(r).value() : std::string();
}

bool is_conflict(char x, char y) {
  static constexpr std::string_view kCodes[] = {"DD", "AU", "UD", "UA", "DU", "AA", "UU"};
  for (auto c : kCodes)
    if (c[0] == x && c[1] == y) return true;
  return false;
}

std::vector<std::string> ref_list(platform::ProcessRunner& runner, const std::string& cwd, const char* prefix,
                                  bool drop_heads) {
  std::vector<std::string> out;
  auto text = output_or_empty(runner, cwd, {"for-each-ref", "--format=%(refname:short)", prefix});
  for (auto line : split_lines(text)) {
    auto name = text::trim(line);
    if (name.empty()) continue;
    if (drop_heads && name.size() >= 5 && name.substr(name.size() - 5) == "/HEAD") continue;
    out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> current_branch(platform::ProcessRunner& runner, const std::string& cwd) {
  auto r = run_git(runner, cwd, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!r) return std::nullopt;
  auto b = text::trim(*r);
  if (b.empty() || b == "HEAD") return std::nullopt;
  return std::string(b);
}

std::vector<std::string> files_or_dot(std::vector<std::string> files) {
  if (files.empty()) files.push_back(".");
  return files;
}


// The upstream's short name and, only when there is one, the commits on each side.
struct UpstreamState {
  std::optional<std::string> name;
  uint32_t ahead = 0, behind = 0;
};

// The commits on each side of the named upstream.
void count_ahead_behind(platform::ProcessRunner& runner, const std::string& cwd, UpstreamState& out) {
  auto counts = run_git(runner, cwd, {"rev-list", "--left-right", "--count", "@{u}...HEAD"});
  if (!counts) return;
  // git prints the upstream's side first: behind, then ahead; pieces that are not numbers are dropped.
  std::vector<uint32_t> nums;
  std::string_view rest = text::trim(*counts);
  while (!rest.empty()) {
    size_t ws = rest.find_first_of(" \t\r\n\v\f");
    std::string_view piece = rest.substr(0, ws);
    rest = ws == std::string_view::npos ? std::string_view() : rest.substr(ws + 1);
    if (piece.empty()) continue;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec == std::errc() && p == piece.data() + piece.size()) nums.push_back(v);
  }
  if (!nums.empty()) out.behind = nums[0];
  if (nums.size() > 1) out.ahead = nums[1];
}

UpstreamState upstream_state(platform::ProcessRunner& runner, const std::string& cwd) {
  UpstreamState out;
  if (auto u = run_git(runner, cwd, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"})) {
    auto name = text::trim(*u);
    if (!name.empty()) out.name = std::string(name);
  }
  if (out.name) count_ahead_behind(runner, cwd, out);
  return out;
}

// Whether the folder is in a repository, its branch and its upstream.
struct HeadState {
  bool is_repo = false;
  std::optional<std::string> branch;
  UpstreamState upstream;
};

constexpr std::string_view kHeadName = "HEAD";

// One rev-parse answers what three would: the work-tree test, the branch and the upstream,
// a line each, in that order. rev-parse takes its arguments one after another and stops at the
// first it cannot answer, so:
//  - the work-tree test succeeds exactly when its line ("true" or "false") is there;
//  - a second line other than "HEAD" is the branch, as `rev-parse --abbrev-ref HEAD` prints it
//    (a HEAD that names no commit is printed as it stands, and so is every argument after it);
//  - after such a branch line, the upstream succeeded exactly when the run did, its line third.
// Where the lines cannot tell (a detached, unborn or bare HEAD), the upstream is asked on its own.
HeadState head_state(platform::ProcessRunner& runner, const std::string& cwd) {
  HeadState out;
  const auto r = run_git_captured(
      runner, cwd, {"rev-parse", "--is-inside-work-tree", "--abbrev-ref", "--symbolic-full-name", "HEAD", "@{u}"});
  if (r.failure != platform::RunResult::Failure::None) return out;
  const std::string text = text::lossy_utf8(r.out);
  const auto lines = split_lines(text);
  const auto line = [&lines](size_t i) { return i < lines.size() ? text::trim(lines[i]) : std::string_view(); };
  if (line(0) != "true" && line(0) != "false") return out;
  out.is_repo = true;
  const std::string_view branch = line(1);
  if (branch.empty() || branch == kHeadName) {
    out.upstream = upstream_state(runner, cwd);
    return out;
  }
  out.branch = std::string(branch);
  const bool succeeded = r.exit_code == 0;
  if (succeeded != (lines.size() >= 3)) {
    out.upstream = upstream_state(runner, cwd);  // not a shape rev-parse leaves: ask on its own
    return out;
  }
  if (!succeeded || line(2).empty()) return out;
  out.upstream.name = std::string(line(2));
  count_ahead_behind(runner, cwd, out.upstream);
  return out;
}

// Work that runs on a thread of its own beside the caller's; get() waits for its result and
// passes on what the work threw. When no thread can be started the work runs right there
// instead, so it is done either way.
template <class T>
class AlongsideRun {
 public:
  explicit AlongsideRun(std::function<T()> fn) : fn_(std::move(fn)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      run();
    }
  }
  ~AlongsideRun() {
    if (thread_.joinable()) thread_.join();
  }
  AlongsideRun(const AlongsideRun&) = delete;
  AlongsideRun& operator=(const AlongsideRun&) = delete;
  T get() {
    if (thread_.joinable()) thread_.join();
    if (thrown_) std::rethrow_exception(thrown_);
    return std::move(result_);
  }

 private:
  void run() {
    try {
      result_ = fn_();
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }
  std::function<T()> fn_;
  T result_{};
  std::exception_ptr thrown_;
  std::thread thread_;
};

}  // namespace

namespace {

// One line of the porcelain status.
struct StatusLine {
  char x = ' ', y = ' ';
  std::string_view path;      // as the line gives it
  std::optional<std::string> name;  // the file's name as bytes, for its counts; none for a rename
};

// The status's lines (those of three bytes or more), in order.
std::vector<StatusLine> read_status_lines(std::string_view porcelain) {
  std::vector<StatusLine> out;
  for (auto line : split_lines(porcelain)) {
    if (line.size() < 3) continue;
    StatusLine s{line[0], line[1], line.substr(3), std::nullopt};
    // A rename's "old -> new" names no one file; the porcelain quotes a name with blanks or unusual
    // bytes, which the counts name as they stand.
    const bool renamed = s.x == 'R' || s.x == 'C' || s.y == 'R' || s.y == 'C';
    if (!renamed) s.name = s.path.starts_with('"') ? unquote_c_style(s.path) : std::string(s.path);
    out.push_back(std::move(s));
  }
  return out;
}

// The files a line count is wanted for on one side (staged or unstaged), as pathspecs.
struct CountedPaths {
  std::vector<std::string> pathspecs;
  size_t bytes = 0;
  void add(const std::string& name) {
    if (name.empty()) return;  // names no file (and as a pathspec would take in every one)
    // The status names files from the repository's top, whatever folder it runs in, and a name
    // with "*" or ":(" in it is a file, not a pattern.
    pathspecs.push_back(":(top,literal)" + name);
    bytes += pathspecs.back().size() + 1;
  }
};

// Files named one by one up to here; past it the whole side is counted (the command line has a limit).
constexpr size_t kCountedPathsMax = 2000;
constexpr size_t kCountedBytesMax = 64 * 1024;

// Pathspec settings in the environment would change what the names above match (case folding) or
// make git refuse them (literal beside magic): plain pathspecs for the counting runs alone.
const std::map<std::string, std::string>& plain_pathspecs() {
  static const std::map<std::string, std::string> env = {{"GIT_LITERAL_PATHSPECS", "0"},
                                                         {"GIT_GLOB_PATHSPECS", "0"},
                                                         {"GIT_NOGLOB_PATHSPECS", "0"},
                                                         {"GIT_ICASE_PATHSPECS", "0"}};
  return env;
}

// `git diff --numstat -z` of one side, for the listed files only when that is the same answer: git
// then reads only those files, not the whole work tree again. Empty when git fails.
std::string numstat_of(platform::ProcessRunner& runner, const std::string& cwd, const CountedPaths& side, bool cached) {
  if (side.pathspecs.empty()) return {};
  // Counts are looked up by each file's name from the top, so the user's settings that change the
  // names are off for this run: diff.relative (names from the current folder, files outside it
  // left out) and diff.renames (a deleted and an added file the status lists apart, as it does
  // with status.renames off, counted as one rename under neither name). The flag rather than
  // --no-relative, which older git refuses.
  std::vector<std::string> args = {"-c", "diff.relative=false", "diff", "--numstat", "-z", "--no-renames"};
  if (cached) args.push_back("--cached");
  static const std::map<std::string, std::string> none;
  const std::map<std::string, std::string>* env = &none;
  if (side.pathspecs.size() <= kCountedPathsMax && side.bytes <= kCountedBytesMax) {
    args.push_back("--");
    args.insert(args.end(), side.pathspecs.begin(), side.pathspecs.end());
    env = &plain_pathspecs();
  }
  auto r = run_git_captured(runner, cwd, args, *env);
  if (r.failure != platform::RunResult::Failure::None || r.exit_code != 0) return {};
  return std::move(r.out);
}

}  // namespace

OJson git_status_blocking(platform::ProcessRunner& runner, const std::string& path) {
  // The repository test (with the branch and upstream, one run, then the ahead/behind count) runs
  // beside the status. The line counts run once the status has said which files changed, for those
  // files alone, two runs at once. In a folder that is not a repository the status fails straight
  // away and nothing is counted.
  AlongsideRun<HeadState> head([&] { return head_state(runner, path); });
  // Bytes as git wrote them: a name that is not UTF-8 is counted by its own bytes.
  std::string porcelain;
  if (auto r = run_git_captured(runner, path, {"status", "--porcelain", "-uall"});
      r.failure == platform::RunResult::Failure::None && r.exit_code == 0)
    porcelain = std::move(r.out);
  const std::vector<StatusLine> lines = read_status_lines(porcelain);
  CountedPaths staged_paths, unstaged_paths;
  for (const auto& l : lines) {
    if (is_conflict(l.x, l.y) || (l.x == '?' && l.y == '?') || !l.name) continue;
    if (l.x != ' ' && l.x != '?') staged_paths.add(*l.name);
    if (l.y != ' ' && l.y != '?') unstaged_paths.add(*l.name);
  }
  AlongsideRun<std::string> staged_text([&] { return numstat_of(runner, path, staged_paths, /*cached=*/true); });
  AlongsideRun<std::string> unstaged_text([&] { return numstat_of(runner, path, unstaged_paths, /*cached=*/false); });

  HeadState repo = head.get();
  if (!repo.is_repo)
    return status_object(false, std::nullopt, std::nullopt, 0, 0, OJson::array(), OJson::array(), OJson::array(),
                         OJson::array());
  const UpstreamState& up = repo.upstream;
  const auto staged_map = parse_numstat_z(staged_text.get());
  const auto unstaged_map = parse_numstat_z(unstaged_text.get());

  auto counts_in = [](const NumstatMap& m, const std::optional<std::string>& name) {
    if (!name) return std::pair<uint32_t, uint32_t>{0, 0};
    auto it = m.find(*name);
    return it == m.end() ? std::pair<uint32_t, uint32_t>{0, 0} : it->second;
  };
  OJson staged = OJson::array(), unstaged = OJson::array(), untracked = OJson::array(), conflicts = OJson::array();
  for (const auto& l : lines) {
    const char x = l.x, y = l.y;
    if (is_conflict(x, y)) {
      conflicts.push_back(file_status(l.path, x, y, {0, 0}));
      continue;
    }
    if (x == '?' && y == '?') {
      untracked.push_back(file_status(l.path, '?', '?', {0, 0}));
      continue;
    }
    if (x != ' ' && x != '?') staged.push_back(file_status(l.path, x, y, counts_in(staged_map, l.name)));
    if (y != ' ' && y != '?') unstaged.push_back(file_status(l.path, x, y, counts_in(unstaged_map, l.name)));
  }
  return status_object(true, repo.branch, up.name, up.ahead, up.behind, std::move(staged), std::move(unstaged),
                       std::move(untracked), std::move(conflicts));
}

OJson parse_commit_line(std::string_view line) {
  std::string_view pieces[5];
  for (int i = 0; i < 4; ++i) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return OJson(nullptr);
    pieces[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  pieces[4] = line;
  OJson o = OJson::object();
  o["sha"] = std::string(pieces[0]);
  o["shortSha"] = std::string(pieces[1]);
  o["author"] = std::string(pieces[2]);
  o["message"] = std::string(pieces[4]);
  o["timeIso"] = std::string(pieces[3]);
  return o;
}

namespace {
// The runner of one call's git runs: quitting ends them.
std::shared_ptr<GitRunner> git_runner(CallContext& ctx) {
  return std::make_shared<GitRunner>(ctx.platform.runner, ctx.state.service<GitRuns>());
}
}  // namespace

void register_git_commands(CommandTable& t) {
  t.async_later("git_status", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    require_path_exists(path);
    answer_from_blocking(
        answer, "git_status",
        [path, r = git_runner(ctx)] {
          OJson status = git_status_blocking(*r, path);
          // The status reads a run that failed as nothing to report: one quitting ended is no answer.
          r->fail_if_stopped();
          return status;
        },
        [](OJson status) { return status; });
  });

  t.async_later("git_init", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    require_path_exists(path);
    answer_from_blocking(
        answer, "git_init",
        [path, r = git_runner(ctx)] {
          auto& runner = *r;
          const bool inside = inside_work_tree(runner, path);
          runner.fail_if_stopped();
          if (inside) fail(kAlreadyRepo);
          if (run_git(runner, path, {"init", "-b", "main"})) return;
          value_or_fail(run_git(runner, path, {"init"}));
        },
        [] { return OJson(nullptr); });
  });

  t.async_later("git_create_branch", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    auto name = a.text("name");
    require_no_nul("path", path);
    require_no_nul("name", name);
    std::string trimmed(text::trim(name));
    if (trimmed.empty()) fail(kBranchNameRequired);
    answer_from_blocking(
        answer, "git_create_branch",
        [path, trimmed, r = git_runner(ctx)] { value_or_fail(run_git(*r, path, {"checkout", "-b", trimmed})); },
        [] { return OJson(nullptr); });
  });

  t.outside("git_commit", [](ArgReader& a, CallContext& ctx) {
    const auto git = git_runner(ctx);
    auto& runner = *git;
    auto path = a.text("path");
    auto message = a.text("message");
    bool amend = a.boolean("amend");
    require_no_nul("path", path);
    require_no_nul("message", message);
    const bool has_message = !text::trim(message).empty();
    if (!has_message && !amend) fail(kCommitMessageRequired);
    std::vector<std::string> args{"commit", "-q"};
    if (amend) args.push_back("--amend");
    if (has_message) {
      args.push_back("-m");
      args.push_back(message);
    } else {
      args.push_back("--no-edit");
    }
    value_or_fail(run_git(runner, path, args));
    auto hash = run_git(runner, path, {"rev-parse", "--short=8", "HEAD"});
    return OJson(hash ? std::string(text::trim(*hash)) : std::string());
  });

  t.outside("git_checkout", [](ArgReader& a, CallContext& ctx) {
    const auto git = git_runner(ctx);
    auto& runner = *git;
    auto path = a.text("path");
    auto refname = a.text("refname");
    require_no_nul("path", path);
    require_no_nul("refname", refname);
    if (text::trim(refname).empty()) fail(kRefRequired);
    if (refname[0] == '-') fail(kRefIsOption);
    value_or_fail(run_git(runner, path, {"checkout", refname}));
    return OJson(nullptr);
  });

  t.outside("git_push", [](ArgReader& a, CallContext& ctx) {
    const auto git = git_runner(ctx);
    auto& runner = *git;
    auto path = a.text("path");
    require_no_nul("path", path);
    return OJson(value_or_fail(run_git(runner, path, {"push"})));
  });

  t.outside("git_pull", [](ArgReader& a, CallContext& ctx) {
    const auto git = git_runner(ctx);
    auto& runner = *git;
    auto path = a.text("path");
    require_no_nul("path", path);
    return OJson(value_or_fail(run_git(runner, path, {"pull", "--ff-only"})));
  });

  t.outside("git_stage", [](ArgReader& a, CallContext& ctx) {
    const auto git = git_runner(ctx);
    auto& runner = *git;
    auto path = a.text("path");
    auto files = a.text_list("files");
    require_no_nul("path", path);
    require_no_nul("files", files);
    std::vector<std::string> args{"add", "--"};
    for (auto& f : files_or_dot(std::move(files))) args.push_back(std::move(f));
    value_or_fail(run_git(runner, path, args));
    return OJson(nullptr);
  });

  t.outside("git_unstage", [](ArgReader& a, CallContext& ctx) {
    const auto git = git_runner(ctx);
    auto& runner = *git;
    auto path = a.text("path");
    auto files = a.text_list("files");
    require_no_nul("path", path);
    require_no_nul("files", files);
    std::vector<std::string> args{"restore", "--staged", "--"};
    for (auto& f : files_or_dot(std::move(files))) args.push_back(std::move(f));
    value_or_fail(run_git(runner, path, args));
    return OJson(nullptr);
  });

  t.outside("git_branches", [](ArgReader& a, CallContext& ctx) {
    const auto git = git_runner(ctx);
    auto& runner = *git;
    auto path = a.text("path");
    require_no_nul("path", path);
    OJson o = OJson::object();
    auto current = current_branch(runner, path);
    o["current"] = current ? OJson(*current) : OJson(nullptr);
    o["local"] = ref_list(runner, path, "refs/heads/", false);
    o["remote"] = ref_list(runner, path, "refs/remotes/", true);
    runner.fail_if_stopped();
    return o;
  });

  t.outside("git_recent_commits", [](ArgReader& a, CallContext& ctx) {
    const auto git = git_runner(ctx);
    auto& runner = *git;
    auto path = a.text("path");
    uint32_t limit = a.u32("limit");
    require_no_nul("path", path);
    const uint32_t n = limit == 0 ? 1 : std::min(limit, kMaxRecentCommits);
    auto out = value_or_fail(run_git(runner, path, {"log", fmt::format("-{}", n), kLogFormat}));
    OJson list = OJson::array();
    for (auto line : split_lines(out)) {
      auto c = parse_commit_line(line);
      if (!c.is_null()) list.push_back(std::move(c));
    }
    return list;
  });
}

}  // namespace velmo::git
