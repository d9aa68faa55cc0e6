#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <future>
#include <functional>
#include <map>
#include <optional>

#include "command/run_stop.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/thread_annotations.hpp"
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
// Names and messages in UTF-8, whatever the repository's i18n.logOutputEncoding says.
constexpr const char* kLogEncoding = "--encoding=UTF-8";
constexpr uint32_t kMaxRecentCommits = 50;
constexpr const char* kNotAQuotedName = "quotedFiles: {} is not a name in git's quoted form";

std::string value_or_fail(Result<std::string> r) {
  if (!r) fail(r.error());
  return std::move(r).value();
}

void require_path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail(core::format(paths::kPathMissingText, path));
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

bool is_conflict(char x, char y) {
  static constexpr std::string_view kCodes[] = {"DD", "AU", "UD", "UA", "DU", "AA", "UU"};
  for (auto c : kCodes)
    if (c[0] == x && c[1] == y) return true;
  return false;
}

// The short names `for-each-ref` listed; none when it failed.
std::vector<std::string> ref_list(const Result<std::string>& listed, bool drop_heads) {
  std::vector<std::string> out;
  if (!listed) return out;
  for (auto line : split_lines(*listed)) {
    auto name = text::trim(line);
    if (name.empty()) continue;
    if (drop_heads && name.size() >= 5 && name.substr(name.size() - 5) == "/HEAD") continue;
    out.emplace_back(name);
  }
  return out;
}

// The branch `rev-parse --abbrev-ref HEAD` named; null when it failed or HEAD is detached.
OJson current_branch(const Result<std::string>& head) {
  if (!head) return nullptr;
  auto b = text::trim(*head);
  if (b.empty() || b == "HEAD") return nullptr;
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

// The commits on each side of the upstream, from `rev-list --left-right --count @{u}...HEAD`.
void read_ahead_behind(std::string_view counts, UpstreamState& out) {
  // git prints the upstream's side first: behind, then ahead; pieces that are not numbers are dropped.
  std::vector<uint32_t> nums;
  std::string_view rest = text::trim(counts);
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

// Whether the folder is in a repository, its branch and its upstream.
struct HeadState {
  bool is_repo = false;
  std::optional<std::string> branch;
  UpstreamState upstream;
};

constexpr std::string_view kHeadName = "HEAD";
const std::vector<std::string> kHeadArgs = {"rev-parse", "--is-inside-work-tree", "--abbrev-ref",
                                            "--symbolic-full-name", "HEAD", "@{u}"};
const std::vector<std::string> kUpstreamArgs = {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"};
const std::vector<std::string> kCountArgs = {"rev-list", "--left-right", "--count", "@{u}...HEAD"};
// Names as their bytes, unquoted, whatever core.quotePath says.
const std::vector<std::string> kStatusArgs = {"status", "--porcelain", "-z", "-uall"};
const std::vector<std::string> kPrefixArgs = {"rev-parse", "--show-prefix"};

// What the one rev-parse of kHeadArgs tells, and what is still to be asked.
struct HeadRead {
  HeadState state;
  enum class Next { Nothing, Upstream, Count } next = Next::Nothing;
};

// One rev-parse answers what three would: the work-tree test, the branch and the upstream,
// a line each, in that order. rev-parse takes its arguments one after another and stops at the
// first it cannot answer, so:
//  - the work-tree test succeeds exactly when its line ("true" or "false") is there;
//  - a second line other than "HEAD" is the branch, as `rev-parse --abbrev-ref HEAD` prints it
//    (a HEAD that names no commit is printed as it stands, and so is every argument after it);
//  - after such a branch line, the upstream succeeded exactly when the run did, its line third.
// Where the lines cannot tell (a detached, unborn or bare HEAD), the upstream is asked on its own.
HeadRead read_head(const platform::RunResult& r) {
  HeadRead out;
  if (r.failure != platform::RunResult::Failure::None) return out;
  const std::string text = text::lossy_utf8(r.out);
  const auto lines = split_lines(text);
  const auto line = [&lines](size_t i) { return i < lines.size() ? text::trim(lines[i]) : std::string_view(); };
  if (line(0) != "true" && line(0) != "false") return out;
  out.state.is_repo = true;
  const std::string_view branch = line(1);
  if (branch.empty() || branch == kHeadName) {
    out.next = HeadRead::Next::Upstream;
    return out;
  }
  out.state.branch = std::string(branch);
  const bool succeeded = r.exit_code == 0;
  if (succeeded != (lines.size() >= 3)) {
    out.next = HeadRead::Next::Upstream;  // not a shape rev-parse leaves: ask on its own
    return out;
  }
  if (!succeeded || line(2).empty()) return out;
  out.state.upstream.name = std::string(line(2));
  out.next = HeadRead::Next::Count;
  return out;
}

}  // namespace

namespace {

// One entry of the porcelain status (`status --porcelain -z`): names as their bytes, from the top.
struct StatusEntry {
  char x = ' ', y = ' ';
  std::string_view name;
  std::optional<std::string_view> orig;  // a rename's or copy's former name
  // Whether the counts name this file: a rename is counted under neither name.
  bool counted() const { return !orig; }
};

// The status's entries, in order. An entry shorter than three bytes is skipped; one of exactly three
// has an empty name.
std::vector<StatusEntry> read_status_z(std::string_view porcelain) {
  std::vector<StatusEntry> out;
  auto next = [&porcelain](size_t& pos) {
    const size_t end = std::min(porcelain.find('\0', pos), porcelain.size());
    std::string_view piece = porcelain.substr(pos, end - pos);
    pos = end + 1;
    return piece;
  };
  for (size_t pos = 0; pos < porcelain.size();) {
    std::string_view record = next(pos);
    if (record.size() < 3) continue;
    StatusEntry e{record[0], record[1], record.substr(3), std::nullopt};
    // A rename or copy: its former name follows in a record of its own.
    if (e.x == 'R' || e.x == 'C' || e.y == 'R' || e.y == 'C')
      e.orig = pos < porcelain.size() ? next(pos) : std::string_view();
    out.push_back(e);
  }
  return out;
}

// `name` (from the top) as the folder `prefix` names it ("" for the top, else "a/b/"), as git
// takes a path given there: "../x" for a file outside it.
std::string relative_to(std::string_view name, std::string_view prefix) {
  size_t common = 0;  // bytes of the leading folders the two share, each with its "/"
  for (size_t slash; (slash = prefix.find('/', common)) != std::string_view::npos; common = slash + 1)
    if (name.substr(0, slash + 1) != prefix.substr(0, slash + 1)) break;
  std::string out;
  for (size_t i = common; i < prefix.size(); ++i)
    if (prefix[i] == '/') out += "../";
  out += name.substr(common);
  return out;
}

// A status entry as answered. `path` shows the name (one that is not UTF-8 with replacement marks);
// for such a name `pathQuoted` gives it exactly, in the quoted form git_stage and git_unstage take
// back. A rename or copy adds its former name the same way.
OJson file_status(const StatusEntry& e, std::string_view prefix, char x, char y,
                  std::pair<uint32_t, uint32_t> counts) {
  const std::string path = relative_to(e.name, prefix);
  OJson o = OJson::object();
  o["path"] = text::lossy_utf8(path);
  o["indexStatus"] = text::lossy_utf8(std::string_view(&x, 1));
  o["workStatus"] = text::lossy_utf8(std::string_view(&y, 1));
  o["linesAdded"] = counts.first;
  o["linesDeleted"] = counts.second;
  if (!text::is_valid_utf8(path)) o["pathQuoted"] = quote_c_style(path);
  if (e.orig) {
    const std::string orig = relative_to(*e.orig, prefix);
    o["origPath"] = text::lossy_utf8(orig);
    if (!text::is_valid_utf8(orig)) o["origPathQuoted"] = quote_c_style(orig);
  }
  return o;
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

// For the runs that take file names from the status or the user: a name is a file's name, never a
// pattern, so "*", "[ab]" or ":!x" name the file so called and no other. The other pathspec
// settings are off, as git refuses them beside this one. Only those runs: hooks inherit the
// environment, and a commit's or a push's hooks may use patterns of their own.
const std::map<std::string, std::string>& literal_pathspecs() {
  static const std::map<std::string, std::string> env = {{"GIT_LITERAL_PATHSPECS", "1"},
                                                         {"GIT_GLOB_PATHSPECS", "0"},
                                                         {"GIT_NOGLOB_PATHSPECS", "0"},
                                                         {"GIT_ICASE_PATHSPECS", "0"}};
  return env;
}

// The run of `git diff --numstat -z` that counts one side, for the listed files only when that is
// the same answer: git then reads only those files, not the whole work tree again.
struct NumstatRun {
  std::vector<std::string> args;
  const std::map<std::string, std::string>* env;
};
NumstatRun numstat_run(const CountedPaths& side, bool cached) {
  // Counts are looked up by each file's name from the top, so the user's settings that change the
  // names are off for this run: diff.relative (names from the current folder, files outside it
  // left out) and diff.renames (a deleted and an added file the status lists apart, as it does
  // with status.renames off, counted as one rename under neither name). The flag rather than
  // --no-relative, which older git refuses.
  static const std::map<std::string, std::string> none;
  NumstatRun run{{"-c", "diff.relative=false", "diff", "--numstat", "-z", "--no-renames"}, &none};
  if (cached) run.args.push_back("--cached");
  if (side.pathspecs.size() <= kCountedPathsMax && side.bytes <= kCountedBytesMax) {
    run.args.push_back("--");
    run.args.insert(run.args.end(), side.pathspecs.begin(), side.pathspecs.end());
    run.env = &plain_pathspecs();
  }
  return run;
}

bool succeeded(const platform::RunResult& r) {
  return r.failure == platform::RunResult::Failure::None && r.exit_code == 0;
}

// One git_status: the repository test (with the branch and upstream, one run, then the ahead/behind
// count when there is an upstream) goes beside the status. The line counts run once the status has
// said which files changed, for those files alone, two runs at once; beside them a run asks which
// folder the call named, from the top, so that the paths answered are those git takes back there.
// In a folder that is not a repository the status fails straight away and nothing is counted. Each
// run starts the next from its end; the last of the four strands to end answers.
class StatusRun : public std::enable_shared_from_this<StatusRun> {
 public:
  StatusRun(std::shared_ptr<platform::ProcessRunner> runner, std::string path, StatusDone done)
      : runner_(std::move(runner)), path_(std::move(path)), done_(std::move(done)) {}

  void start() {
    run(kHeadArgs, {}, [this](const platform::RunResult& r) { after_head(r); });
    run(kStatusArgs, {}, [this](const platform::RunResult& r) { after_status(r); });
    run(kPrefixArgs, {}, [this](const platform::RunResult& r) {
      // The folder's path from the top and a line feed, as bytes.
      if (succeeded(r) && r.out.ends_with('\n')) prefix_ = r.out.substr(0, r.out.size() - 1);
      strand_done();
    });
  }

 private:
  static constexpr int kStrands = 4;  // the head, the folder's prefix, and each side's counts

  // Runs git; `next` gets how it ended. A run quitting ended, or one past its time limit, makes
  // the answer that instead.
  void run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           std::function<void(const platform::RunResult&)> next) {
    run_git_async(
        *runner_, path_, args,
        [self = shared_from_this(), args, next = std::move(next)](platform::RunResult r) {
          self->note(r, args);
          next(r);
        },
        env);
  }

  void note(const platform::RunResult& r, const std::vector<std::string>& args) {
    if (!r.stopped && !r.timed_out) return;
    core::MutexLock lock(mu_);
    if (!failure_) failure_ = git_output(r, args).error();
  }

  void after_head(const platform::RunResult& r) {
    HeadRead read = read_head(r);
    head_ = std::move(read.state);
    if (read.next == HeadRead::Next::Upstream) {
      run(kUpstreamArgs, {}, [this](const platform::RunResult& u) {
        if (auto name = git_output(u, kUpstreamArgs); name && !text::trim(*name).empty()) {
          head_.upstream.name = std::string(text::trim(*name));
          count();
        } else {
          strand_done();
        }
      });
    } else if (read.next == HeadRead::Next::Count) {
      count();
    } else {
      strand_done();
    }
  }

  void count() {
    run(kCountArgs, {}, [this](const platform::RunResult& r) {
      if (auto counts = git_output(r, kCountArgs)) read_ahead_behind(*counts, head_.upstream);
      strand_done();
    });
  }

  void after_status(const platform::RunResult& r) {
    // Bytes as git wrote them: a name that is not UTF-8 is counted by its own bytes.
    if (succeeded(r)) porcelain_ = r.out;
    entries_ = read_status_z(porcelain_);
    CountedPaths staged_paths, unstaged_paths;
    for (const auto& e : entries_) {
      if (is_conflict(e.x, e.y) || (e.x == '?' && e.y == '?') || !e.counted()) continue;
      if (e.x != ' ' && e.x != '?') staged_paths.add(std::string(e.name));
      if (e.y != ' ' && e.y != '?') unstaged_paths.add(std::string(e.name));
    }
    count_side(staged_paths, /*cached=*/true, staged_text_);
    count_side(unstaged_paths, /*cached=*/false, unstaged_text_);
  }

  void count_side(const CountedPaths& side, bool cached, std::string& text) {
    if (side.pathspecs.empty()) {
      strand_done();
      return;
    }
    const NumstatRun n = numstat_run(side, cached);
    run(n.args, *n.env, [this, &text](const platform::RunResult& r) {
      if (succeeded(r)) text = r.out;
      strand_done();
    });
  }

  void strand_done() {
    std::optional<std::string> failure;
    {
      core::MutexLock lock(mu_);
      if (++done_strands_ < kStrands) return;
      failure = failure_;
    }
    done_(failure ? core::Result<OJson>::error(*failure) : core::Result<OJson>(answer_status()));
  }

  OJson answer_status() const {
    if (!head_.is_repo)
      return status_object(false, std::nullopt, std::nullopt, 0, 0, OJson::array(), OJson::array(), OJson::array(),
                           OJson::array());
    const UpstreamState& up = head_.upstream;
    const auto staged_map = parse_numstat_z(staged_text_);
    const auto unstaged_map = parse_numstat_z(unstaged_text_);
    auto counts_in = [](const NumstatMap& m, const StatusEntry& e) {
      if (!e.counted()) return std::pair<uint32_t, uint32_t>{0, 0};
      auto it = m.find(std::string(e.name));
      return it == m.end() ? std::pair<uint32_t, uint32_t>{0, 0} : it->second;
    };
    OJson staged = OJson::array(), unstaged = OJson::array(), untracked = OJson::array(), conflicts = OJson::array();
    for (const auto& e : entries_) {
      const char x = e.x, y = e.y;
      if (is_conflict(x, y)) {
        conflicts.push_back(file_status(e, prefix_, x, y, {0, 0}));
        continue;
      }
      if (x == '?' && y == '?') {
        untracked.push_back(file_status(e, prefix_, '?', '?', {0, 0}));
        continue;
      }
      if (x != ' ' && x != '?') staged.push_back(file_status(e, prefix_, x, y, counts_in(staged_map, e)));
      if (y != ' ' && y != '?') unstaged.push_back(file_status(e, prefix_, x, y, counts_in(unstaged_map, e)));
    }
    return status_object(true, head_.branch, up.name, up.ahead, up.behind, std::move(staged), std::move(unstaged),
                         std::move(untracked), std::move(conflicts));
  }

  const std::shared_ptr<platform::ProcessRunner> runner_;
  const std::string path_;
  StatusDone done_;
  core::Mutex mu_;
  int done_strands_ GUARDED_BY(mu_) = 0;
  std::optional<std::string> failure_ GUARDED_BY(mu_);
  // Each written by one strand before it ends, read by the last to end.
  HeadState head_;
  std::string porcelain_, prefix_;
  std::vector<StatusEntry> entries_;
  std::string staged_text_, unstaged_text_;
};

}  // namespace

void git_status_async(std::shared_ptr<platform::ProcessRunner> runner, const std::string& path, StatusDone done) {
  std::make_shared<StatusRun>(std::move(runner), path, std::move(done))->start();
}

OJson git_status_blocking(platform::ProcessRunner& runner, const std::string& path) {
  std::promise<core::Result<OJson>> answered;
  auto got = answered.get_future();
  // Waited for here, so the runner outlives the runs.
  std::shared_ptr<platform::ProcessRunner> borrowed(&runner, [](platform::ProcessRunner*) {});
  git_status_async(borrowed, path, [&answered](core::Result<OJson> r) { answered.set_value(std::move(r)); });
  auto r = got.get();
  if (!r) fail(r.error());
  return std::move(r).value();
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

// One git command's call: its git runs follow one another, each started from the end of the one
// before, so no thread waits while git runs; the call is settled once, by the last step.
class GitCall : public std::enable_shared_from_this<GitCall> {
 public:
  // Takes over `answer`; the runs end when the program quits.
  static std::shared_ptr<GitCall> make(CallContext& ctx, Responder& answer, std::string name, std::string cwd) {
    return std::shared_ptr<GitCall>(new GitCall(ctx, answer, std::move(name), std::move(cwd)));
  }

  // Runs git with `env` on top of the inherited environment; `next` gets how it ended. What `next`
  // throws settles the call with its text.
  void run(std::vector<std::string> args, std::function<void(const platform::RunResult&)> next,
           const std::map<std::string, std::string>& env = {}) {
    run_git_async(
        *runner_, cwd_, args,
        [self = shared_from_this(), next = std::move(next)](platform::RunResult r) { self->step([&] { next(r); }); },
        env);
  }
  // The same, `next` getting what run_git answers.
  void output(std::vector<std::string> args, std::function<void(Result<std::string>)> next,
              const std::map<std::string, std::string>& env = {}) {
    auto shown = args;
    run(
        std::move(args),
        [shown = std::move(shown), next = std::move(next)](const platform::RunResult& r) { next(git_output(r, shown)); },
        env);
  }
  // Runs git and answers `to_answer` of its output, or its failure.
  void answer_output(std::vector<std::string> args, std::function<OJson(std::string)> to_answer,
                     const std::map<std::string, std::string>& env = {}) {
    output(
        std::move(args),
        [self = shared_from_this(), to_answer = std::move(to_answer)](Result<std::string> r) {
          self->answer(to_answer(value_or_fail(std::move(r))));
        },
        env);
  }
  void answer(const OJson& o) { out_.resolve(o); }
  GitRunner& runner() { return *runner_; }
  const std::string& cwd() const { return cwd_; }

 private:
  GitCall(CallContext& ctx, Responder& answer, std::string name, std::string cwd)
      : runner_(std::make_shared<GitRunner>(ctx.platform.runner, ctx.state.service<GitRuns>())),
        out_(std::move(answer)),
        name_(std::move(name)),
        cwd_(std::move(cwd)) {}
  void step(const std::function<void()>& fn) {
    settle_with(out_, name_, [&fn](Responder&) { fn(); });
  }

  std::shared_ptr<GitRunner> runner_;
  Responder out_;
  std::string name_, cwd_;
};

// The files of git_stage / git_unstage: `files` as given, then `quotedFiles` (names in git's quoted
// form, as the status gives a name that is not UTF-8) as their exact bytes; "." when there are none.
std::vector<std::string> stage_args(std::vector<std::string> head, ArgReader& a) {
  auto files = a.text_list("files");
  auto quoted = a.opt("quotedFiles", [](const core::Json& v) { return core::val::list(v, core::val::text); });
  require_no_nul("files", files);
  for (const auto& q : quoted.value_or(std::vector<std::string>{})) {
    auto name = unquote_c_style(q);
    if (!name) fail(core::format(kNotAQuotedName, q));
    files.push_back(std::move(*name));
  }
  require_no_nul("quotedFiles", files);
  for (auto& f : files_or_dot(std::move(files))) head.push_back(std::move(f));
  return head;
}

}  // namespace

void register_git_commands(CommandTable& t) {
  t.async_later("git_status", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    require_path_exists(path);
    auto out = std::make_shared<Responder>(std::move(answer));
    git_status_async(std::make_shared<GitRunner>(ctx.platform.runner, ctx.state.service<GitRuns>()), path,
                     [out](Result<OJson> status) {
                       settle_with(*out, "git_status", [&](Responder& r) {
                         if (!status) fail(status.error());
                         r.resolve(*status);
                       });
                     });
  });

  t.async_later("git_init", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    require_path_exists(path);
    auto call = GitCall::make(ctx, answer, "git_init", path);
    call->run({"rev-parse", "--is-inside-work-tree"}, [call](const platform::RunResult& r) {
      call->runner().fail_if_stopped();
      if (succeeded(r)) fail(kAlreadyRepo);
      call->output({"init", "-b", "main"}, [call](Result<std::string> first) {
        if (first) return call->answer(OJson(nullptr));
        call->answer_output({"init"}, [](std::string) { return OJson(nullptr); });
      });
    });
  });

  t.async_later("git_create_branch", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    auto name = a.text("name");
    require_no_nul("path", path);
    require_no_nul("name", name);
    std::string trimmed(text::trim(name));
    if (trimmed.empty()) fail(kBranchNameRequired);
    GitCall::make(ctx, answer, "git_create_branch", path)
        ->answer_output({"checkout", "-b", trimmed}, [](std::string) { return OJson(nullptr); });
  });

  t.outside_later("git_commit", [](ArgReader& a, CallContext& ctx, Responder& answer) {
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
    auto call = GitCall::make(ctx, answer, "git_commit", path);
    call->output(std::move(args), [call](Result<std::string> committed) {
      value_or_fail(std::move(committed));
      // The commit stands whatever this answers.
      call->output({"rev-parse", "--short=8", "HEAD"}, [call](Result<std::string> hash) {
        call->answer(OJson(hash ? std::string(text::trim(*hash)) : std::string()));
      });
    });
  });

  t.outside_later("git_checkout", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    auto refname = a.text("refname");
    require_no_nul("path", path);
    require_no_nul("refname", refname);
    if (text::trim(refname).empty()) fail(kRefRequired);
    if (refname[0] == '-') fail(kRefIsOption);
    GitCall::make(ctx, answer, "git_checkout", path)
        // The "--" after the ref: a name git cannot take for a ref is refused, never read as a file
        // whose uncommitted changes checkout would throw away.
        ->answer_output({"checkout", refname, "--"}, [](std::string) { return OJson(nullptr); });
  });

  t.outside_later("git_push", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    GitCall::make(ctx, answer, "git_push", path)->answer_output({"push"}, [](std::string out) { return OJson(out); });
  });

  t.outside_later("git_pull", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    GitCall::make(ctx, answer, "git_pull", path)
        ->answer_output({"pull", "--ff-only"}, [](std::string out) { return OJson(out); });
  });

  t.outside_later("git_stage", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    auto args = stage_args({"add", "--"}, a);
    GitCall::make(ctx, answer, "git_stage", path)
        ->answer_output(std::move(args), [](std::string) { return OJson(nullptr); }, literal_pathspecs());
  });

  t.outside_later("git_unstage", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    auto args = stage_args({"restore", "--staged", "--"}, a);
    GitCall::make(ctx, answer, "git_unstage", path)
        ->answer_output(std::move(args), [](std::string) { return OJson(nullptr); }, literal_pathspecs());
  });

  t.outside_later("git_branches", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    // git's failures never fail this command: null and empty lists instead.
    auto call = GitCall::make(ctx, answer, "git_branches", path);
    auto o = std::make_shared<OJson>(OJson::object());
    call->output({"rev-parse", "--abbrev-ref", "HEAD"}, [call, o](Result<std::string> head) {
      (*o)["current"] = current_branch(head);
      call->output({"for-each-ref", "--format=%(refname:short)", "refs/heads/"}, [call, o](Result<std::string> local) {
        (*o)["local"] = ref_list(local, /*drop_heads=*/false);
        call->output({"for-each-ref", "--format=%(refname:short)", "refs/remotes/"},
                     [call, o](Result<std::string> remote) {
                       (*o)["remote"] = ref_list(remote, /*drop_heads=*/true);
                       call->runner().fail_if_stopped();
                       call->answer(*o);
                     });
      });
    });
  });

  t.outside_later("git_recent_commits", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    uint32_t limit = a.u32("limit");
    require_no_nul("path", path);
    const uint32_t n = limit == 0 ? 1 : std::min(limit, kMaxRecentCommits);
    GitCall::make(ctx, answer, "git_recent_commits", path)
        ->answer_output({"log", kLogEncoding, fmt::format("-{}", n), kLogFormat}, [](std::string out) {
          OJson list = OJson::array();
          for (auto line : split_lines(out)) {
            auto c = parse_commit_line(line);
            if (!c.is_null()) list.push_back(std::move(c));
          }
          return list;
        });
  });
}

}  // namespace velmo::git
