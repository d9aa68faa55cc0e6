// The git commands on real repositories: a bare repository on disk as the remote and two clones.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include "core/text.hpp"
#include "git/git.hpp"
#include "support/command_test.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web/loopback_server.hpp"

using namespace velmo::core;

extern char** environ;

namespace velmo::testing {
namespace {

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
void write_script(const std::string& path, const std::string& text) {
  write(path, text);
  ::chmod(path.c_str(), 0755);
}
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs git in the test's own set-up steps; fails the test when git fails.
std::string git(const std::string& cwd, const std::vector<std::string>& args) {
  auto r = git::run_git(*platform::system_process_runner(), cwd, args);
  EXPECT_TRUE(r.is_ok()) << r.error();
  return r ? *r : std::string();
}

// The same, answering git's output as bytes.
std::string git_bytes(const std::string& cwd, const std::vector<std::string>& args) {
  auto r = git::run_git_captured(*platform::system_process_runner(), cwd, args);
  EXPECT_TRUE(r.failure == platform::RunResult::Failure::None && r.exit_code == 0) << r.err;
  return r.out;
}

// Sets an environment variable for the scope's lifetime (git inherits the test's environment).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

class GitTest : public CommandTest {
 protected:
  void SetUp() override {
    for (auto [k, v] : {std::pair{"GIT_AUTHOR_NAME", "Ada"}, {"GIT_AUTHOR_EMAIL", "ada@example.invalid"},
                        {"GIT_COMMITTER_NAME", "Ada"}, {"GIT_COMMITTER_EMAIL", "ada@example.invalid"},
                        {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}})
      ::setenv(k, v, 1);
    git::register_git_commands(table);
    remote = tmp.str("remote.git");
    a = tmp.str("a");
    b = tmp.str("b");
    git(tmp.str(), {"init", "-q", "--bare", "-b", "main", remote});
    git(tmp.str(), {"clone", "-q", remote, a});
    git(a, {"checkout", "-q", "-b", "main"});
    write(a + "/one.txt", "1\n2\n3\n");
    git(a, {"add", "."});
    git(a, {"commit", "-q", "-m", "first"});
    git(a, {"push", "-q", "-u", "origin", "main"});
    git(tmp.str(), {"clone", "-q", remote, b});
  }
  Json status(const std::string& path) { return Json::parse(call("git_status", {{"path", path}}).dump()); }

  // Checks every listed entry's line counts against those of counting the whole work tree from
  // its top. Entries are matched to files through the NUL-separated status, which names them as
  // bytes and in the same order; a rename names no one file and has none. Answers how many
  // entries counted anything.
  size_t check_counts(const std::string& dir, const std::string& when) {
    auto split_nul = [](const std::string& text) {
      std::vector<std::string> out;
      for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find('\0', pos);
        out.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
      }
      return out;
    };
    using Counts = std::map<std::string, std::pair<uint32_t, uint32_t>>;
    auto whole = [&](bool cached) {
      std::vector<std::string> args = {"diff", "--numstat", "-z"};
      if (cached) args.push_back("--cached");
      const auto pieces = split_nul(git_bytes(a, args));
      Counts out;
      for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        const size_t t1 = p.find('\t'), t2 = p.find('\t', t1 + 1);
        if (t2 == p.size() - 1) {
          i += 2;  // a rename: its two names follow
          continue;
        }
        const auto added = static_cast<uint32_t>(std::strtoul(p.c_str(), nullptr, 10));  // "-" (binary) is 0
        const auto deleted = static_cast<uint32_t>(std::strtoul(p.c_str() + t1 + 1, nullptr, 10));
        out[p.substr(t2 + 1)] = {added, deleted};
      }
      return out;
    };
    const Counts staged = whole(true), unstaged = whole(false);
    // The files of each side in the status's order; a rename as no file.
    std::vector<std::optional<std::string>> want_staged, want_unstaged;
    const auto records = split_nul(git_bytes(dir, {"status", "--porcelain", "-z", "-uall"}));
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string& r = records[i];
      const char x = r[0], y = r[1];
      std::optional<std::string> name = r.substr(3);
      if (std::string("RC").find(x) != std::string::npos || std::string("RC").find(y) != std::string::npos) {
        name.reset();
        ++i;  // the old name
      }
      if (x == '?' && y == '?') continue;
      if (x != ' ') want_staged.push_back(name);
      if (y != ' ') want_unstaged.push_back(name);
    }
    const Json s = status(dir);
    size_t counted = 0;
    for (const auto& [side, counts, files] : {std::tuple{"staged", &staged, &want_staged},
                                              std::tuple{"unstaged", &unstaged, &want_unstaged}}) {
      EXPECT_EQ(s[side].size(), files->size()) << when << ", " << side;
      for (size_t i = 0; i < s[side].size() && i < files->size(); ++i) {
        const Json& e = s[side][i];
        const auto& file = (*files)[i];
        const auto it = file ? counts->find(*file) : counts->end();
        const auto want = it == counts->end() ? std::pair<uint32_t, uint32_t>{0, 0} : it->second;
        EXPECT_EQ(e["linesAdded"], want.first) << when << ", " << side << " " << e;
        EXPECT_EQ(e["linesDeleted"], want.second) << when << ", " << side << " " << e;
        counted += want.first + want.second > 0;
      }
    }
    return counted;
  }

  TempDir tmp{"velmo-git"};
  std::string remote, a, b;
};

TEST_F(GitTest, StatusSortsStagedUnstagedUntrackedRenamedAndTwoSidedChanges) {
  write(a + "/two.txt", "two\n");
  git(a, {"add", "two.txt"});
  git(a, {"commit", "-q", "-m", "two"});
  git(a, {"mv", "two.txt", "three.txt"});
  write(a + "/one.txt", "1\n2\n3\n4\n");
  git(a, {"add", "one.txt"});
  write(a + "/one.txt", "1\n3\n4\n5\n6\n");  // MM: staged +1, unstaged +2 -1
  write(a + "/new.txt", "x\n");
  auto s = status(a);
  EXPECT_TRUE(s["isRepo"]);
  EXPECT_EQ(s["branch"], "main");
  EXPECT_EQ(s["upstream"], "origin/main");
  EXPECT_EQ(s["ahead"], 1);
  EXPECT_EQ(s["behind"], 0);
  EXPECT_FALSE(s["clean"]);
  Json one_staged, one_unstaged, renamed;
  for (auto& e : s["staged"]) {
    if (e["path"] == "one.txt") one_staged = e;
    if (e["indexStatus"] == "R") renamed = e;
  }
  for (auto& e : s["unstaged"])
    if (e["path"] == "one.txt") one_unstaged = e;
  EXPECT_EQ(one_staged["linesAdded"], 1);
  EXPECT_EQ(one_staged["linesDeleted"], 0);
  EXPECT_EQ(one_unstaged["linesAdded"], 2);
  EXPECT_EQ(one_unstaged["linesDeleted"], 1);
  // The new name, as git takes it back, and the former one beside it; a rename has no counts.
  EXPECT_EQ(renamed["path"], "three.txt");
  EXPECT_EQ(renamed["origPath"], "two.txt");
  EXPECT_EQ(renamed["linesAdded"], 0);
  ASSERT_EQ(s["untracked"].size(), 1u);
  EXPECT_EQ(s["untracked"][0], Json::parse(R"({"path":"new.txt","indexStatus":"?","workStatus":"?","linesAdded":0,"linesDeleted":0})"));
  // Field order of the fixed record.
  EXPECT_EQ(call("git_status", {{"path", a}}).begin().key(), "isRepo");
}

TEST_F(GitTest, AheadBehindPushPullAndConflicts) {
  for (int i = 0; i < 2; ++i) {
    write(b + "/b.txt", std::to_string(i));
    git(b, {"add", "."});
    git(b, {"commit", "-q", "-m", "b" + std::to_string(i)});
  }
  EXPECT_EQ(call("git_push", {{"path", b}}), "");  // -q is not passed; git reports on stderr
  write(a + "/one.txt", "local\n");
  git(a, {"commit", "-q", "-am", "local"});
  git(a, {"fetch", "-q"});
  auto s = status(a);
  EXPECT_EQ(s["behind"], 2);
  EXPECT_EQ(s["ahead"], 1);
  // Diverged: only fast-forward pulls are made.
  auto err = call_error("git_pull", {{"path", a}});
  EXPECT_EQ(err.rfind("git pull --ff-only exited exit status: 128: ", 0), 0u) << err;
  // A conflicting merge: UU only under conflicts.
  write(b + "/one.txt", "theirs\n");
  git(b, {"commit", "-q", "-am", "theirs"});
  git(b, {"push", "-q"});
  git(a, {"fetch", "-q"});
  (void)git::run_git(*platform::system_process_runner(), a, {"merge", "-q", "origin/main"});
  s = status(a);
  ASSERT_EQ(s["conflicts"].size(), 1u);
  EXPECT_EQ(s["conflicts"][0]["path"], "one.txt");
  EXPECT_EQ(s["conflicts"][0]["indexStatus"], "U");
  for (auto& e : s["staged"]) EXPECT_NE(e["path"], "one.txt");
  // A fast-forward pull answers git's standard output.
  auto pulled = call("git_pull", {{"path", b}});
  EXPECT_TRUE(pulled.is_string());
}

TEST_F(GitTest, CommitAmendCheckoutBranchesAndRecentCommits) {
  write(a + "/c.txt", "c\n");
  call("git_stage", {{"path", a}, {"files", Json::array()}});
  EXPECT_EQ(call_error("git_commit", {{"path", a}, {"message", "  "}, {"amend", false}}), "Commit message is required.");
  auto hash = call("git_commit", {{"path", a}, {"message", " sub\tject "}, {"amend", false}}).get<std::string>();
  EXPECT_GE(hash.size(), 8u);
  write(a + "/e.txt", "e\n");
  call("git_stage", {{"path", a}, {"files", {"e.txt"}}});
  auto amended = call("git_commit", {{"path", a}, {"message", ""}, {"amend", true}}).get<std::string>();
  EXPECT_NE(amended, hash);
  auto log = call("git_recent_commits", {{"path", a}, {"limit", 200}});
  ASSERT_EQ(log.size(), 2u);
  // The leading blank shows the message went to git untrimmed (git itself drops trailing
  // blanks); the tab stays inside the message.
  EXPECT_EQ(log[0]["message"], " sub\tject");
  EXPECT_EQ(log[0]["author"], "Ada");
  EXPECT_EQ(log[0]["shortSha"], amended.substr(0, log[0]["shortSha"].get<std::string>().size()));
  EXPECT_EQ(std::vector<std::string>({log[0].begin().key(), "shortSha"})[0], "sha");
  EXPECT_EQ(call("git_recent_commits", {{"path", a}, {"limit", 0}}).size(), 1u);

  // Unstage a staged change.
  write(a + "/d.txt", "d\n");
  call("git_stage", {{"path", a}, {"files", {"d.txt"}}});
  call("git_unstage", {{"path", a}, {"files", {"d.txt"}}});
  EXPECT_EQ(status(a)["untracked"][0]["path"], "d.txt");

  call("git_create_branch", {{"path", a}, {"name", "  feature/x  "}});
  EXPECT_EQ(call_error("git_create_branch", {{"path", a}, {"name", "   "}}), "Branch name required.");
  auto br = call("git_branches", {{"path", a}});
  EXPECT_EQ(br["current"], "feature/x");
  EXPECT_EQ(br["local"], OJson({"feature/x", "main"}));
  git(a, {"remote", "set-head", "origin", "main"});
  EXPECT_EQ(call("git_branches", {{"path", a}})["remote"], OJson({"origin/main"}));  // origin/HEAD dropped

  EXPECT_EQ(call_error("git_checkout", {{"path", a}, {"refname", " "}}), "Branch / ref is required.");
  // An option is never taken for a ref: "-f" would throw away uncommitted work.
  write(a + "/one.txt", "dirty\n");
  EXPECT_NE(call_error("git_checkout", {{"path", a}, {"refname", "-f"}}), "");
  EXPECT_EQ(std::ifstream(a + "/one.txt").rdbuf() ? "ok" : "", "ok");
  std::ifstream f(a + "/one.txt");
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "dirty\n");
  EXPECT_EQ(call("git_checkout", {{"path", a}, {"refname", "main"}}), nullptr);
  auto err = call_error("git_checkout", {{"path", a}, {"refname", "nope"}});
  EXPECT_EQ(err, "git checkout nope -- exited exit status: 128: fatal: invalid reference: nope") << err;
  // A name that is no ref but a changed file is refused too, and the file keeps its changes (a
  // plain "git checkout one.txt" restores it from the index).
  err = call_error("git_checkout", {{"path", a}, {"refname", "one.txt"}});
  EXPECT_EQ(err, "git checkout one.txt -- exited exit status: 128: fatal: invalid reference: one.txt") << err;
  std::ifstream again(a + "/one.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "dirty\n");
}

// A git run past its time limit is ended and says so, in a command and in the status (which
// otherwise reads a failed run as nothing to report).
TEST_F(GitTest, ARunPastItsTimeLimitSaysSo) {
  fakes->runner->run_script = [](const platform::SpawnSpec& spec) -> std::optional<platform::RunResult> {
    if (spec.args[0] != "push" && spec.args[0] != "status") return std::nullopt;
    platform::RunResult r;
    r.signal = SIGKILL;
    r.timed_out = true;
    return r;
  };
  EXPECT_EQ(call_error("git_push", {{"path", a}}), "git push timed out after 15 minutes and was ended");
  EXPECT_EQ(call_error("git_status", {{"path", a}}), "git status --porcelain -z -uall timed out after 15 minutes and was ended");
}

TEST_F(GitTest, FoldersThatAreNotRepositoriesAndInit) {
  write(tmp.str("file.txt"), "x");
  auto s = status(tmp.str("file.txt"));
  EXPECT_FALSE(s["isRepo"]);
  EXPECT_TRUE(s["clean"]);
  EXPECT_EQ(call_error("git_status", {{"path", tmp.str("missing")}}), "path doesn't exist: " + tmp.str("missing"));
  EXPECT_EQ(call_error("git_init", {{"path", tmp.str("missing")}}), "path doesn't exist: " + tmp.str("missing"));
  std::filesystem::create_directories(a + "/sub");
  EXPECT_TRUE(status(a + "/sub")["isRepo"]);
  EXPECT_EQ(call_error("git_init", {{"path", a + "/sub"}}), "This folder is already a git repository.");
  std::filesystem::create_directories(tmp.str("fresh"));
  EXPECT_EQ(call("git_init", {{"path", tmp.str("fresh")}}), nullptr);
  write(tmp.str("fresh/x"), "x");
  s = status(tmp.str("fresh"));
  EXPECT_EQ(s["branch"], nullptr);  // no commit yet
  EXPECT_EQ(s["untracked"].size(), 1u);
  auto br = call("git_branches", {{"path", tmp.str("missing")}});
  EXPECT_EQ(br.dump(), R"({"current":null,"local":[],"remote":[]})");
  auto err = call_error("git_push", {{"path", tmp.str("missing")}});
  EXPECT_EQ(err, "git push failed to spawn: No such file or directory");
  EXPECT_EQ(call_error("git_status", {{"path", std::string("a\0b", 3)}}), "path contains a NUL character");
}

// The status runs go at once: what a run says counts only as it would have one after another. A
// folder whose repository test fails answers the fixed record whatever the other runs printed,
// and the ahead/behind count is asked for only when an upstream has been named. The fake rev-parse
// takes its arguments in order and stops at the first it cannot answer, as git's does.
bool has(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The line counts are taken for the changed files alone; they must be what counting the whole
// work tree gives, also for names git would read as patterns, quoted names and renames.
TEST_F(GitTest, LineCountsOfTheChangedFilesAreThoseOfTheWholeTree) {
  const std::vector<std::string> names = {"star*.txt", ":(glob)odd.txt", "sub/[ab].txt", "plain.txt",
                                          "tab\there.txt", "ünï.txt", "moved.txt"};
  std::filesystem::create_directories(a + "/sub");
  for (const auto& n : names) write(a + "/" + n, "1\n2\n3\n");
  for (const auto& n : {"star-other.txt", "sub/a.txt"}) write(a + "/" + n, "kept\n");
  git(a, {"add", "."});
  git(a, {"commit", "-q", "-m", "names"});

  auto check = [&](const std::string& when) { return check_counts(a, when); };

  // Names git would read as patterns, staged and then changed again; files a pattern would have
  // taken in are changed too (never counted for the others).
  for (const auto& n : {"star*.txt", ":(glob)odd.txt", "sub/[ab].txt", "plain.txt"}) write(a + "/" + n, "1\n3\nx\ny\n");
  git(a, {"add", "--", ":(literal)star*.txt", ":(literal):(glob)odd.txt"});
  for (const auto& n : {"star*.txt", "sub/[ab].txt"}) write(a + "/" + n, "only\n");
  for (const auto& n : {"star-other.txt", "sub/a.txt"}) write(a + "/" + n, "changed\nmore\n");
  EXPECT_EQ(check("patterns"), 7u);

  // Quoted names and a rename: the whole tree is counted for that side.
  for (const auto& n : {"tab\there.txt", "ünï.txt"}) write(a + "/" + n, "1\n3\nx\ny\n");
  git(a, {"add", "ünï.txt"});
  git(a, {"mv", "moved.txt", "moved again.txt"});
  EXPECT_EQ(check("quoted and renamed"), 9u);
}

// Counting only the listed files must not lose a file's counts where git reads a pathspec
// differently from how the status names the file: from a folder below the top (pathspecs are read
// from the current folder, the status names files from the top), for names with a blank (which
// the status quotes and the counts do not), for names that are not UTF-8 shown unquoted
// (core.quotepath off), and with pathspec settings in the environment (which git refuses beside
// literal pathspecs, or which fold case).
TEST_F(GitTest, LineCountsAreNotLostBelowTheTopForBlanksRawBytesOrPathspecSettings) {
  const std::vector<std::string> names = {"a b.txt", "sub/in sub.txt", "sub/x.txt", "lat\xe9.txt",
                                          "\xe9t\xe9/deep.txt", "top.txt", "Case.txt"};
  std::filesystem::create_directories(a + "/sub");
  std::filesystem::create_directories(a + "/\xe9t\xe9");
  for (const auto& n : names) write(a + "/" + n, "1\n2\n3\n");
  git(a, {"add", "."});
  git(a, {"commit", "-q", "-m", "names"});
  // Each file changed on both sides, with different counts.
  for (const auto& n : names) write(a + "/" + n, "1\n3\nx\n");
  git(a, {"add", "."});
  for (const auto& n : names) write(a + "/" + n, "0\n1\n3\nx\ny\nz\n");
  write(a + "/case.txt", "not tracked\n");  // what a case-folded "Case.txt" would match too
  const size_t all = 2 * names.size();

  for (const std::string& dir : {a, a + "/sub"}) {
    EXPECT_EQ(check_counts(dir, dir + ", names quoted"), all);
    git(a, {"config", "core.quotepath", "false"});
    EXPECT_EQ(check_counts(dir, dir + ", raw names"), all);
    git(a, {"config", "--unset", "core.quotepath"});
  }
  for (const char* setting : {"GIT_ICASE_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_LITERAL_PATHSPECS"}) {
    ScopedEnv env(setting, "1");
    EXPECT_EQ(check_counts(a + "/sub", setting), all);
  }
  // The path is the name, unquoted.
  const Json staged = status(a)["staged"];
  EXPECT_NE(std::find_if(staged.begin(), staged.end(), [](const Json& e) { return e["path"] == "a b.txt"; }),
            staged.end())
      << staged;
}

// The user's own diff and status settings, in the repository's configuration or in the
// environment, from the top and from a folder below it: the counts stay those of each file.
TEST_F(GitTest, LineCountsDoNotDependOnTheUsersDiffSettings) {
  std::filesystem::create_directories(a + "/sub");
  write(a + "/sub/in.txt", "1\n2\n3\n");
  write(a + "/big.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  git(a, {"add", "."});
  git(a, {"commit", "-q", "-m", "files"});
  write(a + "/one.txt", "1\n2\n3\n4\n");
  git(a, {"add", "one.txt"});
  git(a, {"mv", "big.txt", "sub/moved.txt"});
  write(a + "/sub/moved.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n");
  git(a, {"add", "sub/moved.txt"});
  write(a + "/sub/in.txt", "1\n2\n3\nx\ny\n");
  // A diff program that would answer counts of its own, were it asked.
  write_script(tmp.str("external-diff"), "#!/bin/sh\nprintf '7\\t7\\tone.txt\\n'\n");

  // Each side's entries as "XY path +added -deleted".
  auto summary = [&](const std::string& dir) {
    const Json s = status(dir);
    std::string out;
    for (const char* side : {"staged", "unstaged"}) {
      out += std::string(side) + ":";
      for (const Json& e : s[side])
        out += fmt::format(" [{}{} {} +{} -{}]", e["indexStatus"].get<std::string>(), e["workStatus"].get<std::string>(),
                           e["path"].get<std::string>(), e["linesAdded"].get<uint32_t>(), e["linesDeleted"].get<uint32_t>());
      out += "; ";
    }
    return out;
  };
  // Paths from the folder asked about: as listed from the top and from "sub".
  const std::map<std::string, std::string> as_is = {
      {a, "staged: [M  one.txt +1 -0] [R  sub/moved.txt +0 -0]; unstaged: [ M sub/in.txt +2 -0]; "},
      {a + "/sub", "staged: [M  ../one.txt +1 -0] [R  moved.txt +0 -0]; unstaged: [ M in.txt +2 -0]; "}};
  // With the status listing a rename apart, each side is counted on its own.
  const std::map<std::string, std::string> apart = {
      {a, "staged: [D  big.txt +0 -10] [M  one.txt +1 -0] [A  sub/moved.txt +11 -0]; unstaged: [ M sub/in.txt +2 -0]; "},
      {a + "/sub",
       "staged: [D  ../big.txt +0 -10] [M  ../one.txt +1 -0] [A  moved.txt +11 -0]; unstaged: [ M in.txt +2 -0]; "}};
  ASSERT_EQ(summary(a), as_is.at(a));
  ASSERT_EQ(summary(a + "/sub"), as_is.at(a + "/sub"));

  const struct {
    const char* key;
    std::string value;
    const std::map<std::string, std::string>& want;
  } settings[] = {
      {"diff.relative", "true", as_is},
      {"diff.noprefix", "true", as_is},
      {"diff.mnemonicPrefix", "true", as_is},
      {"diff.external", tmp.str("external-diff"), as_is},
      {"diff.renames", "copies", as_is},
      {"diff.renames", "false", apart},
      {"status.renames", "false", apart},
      {"color.ui", "always", as_is},
      {"color.diff", "always", as_is},
      {"color.status", "always", as_is},
      {"status.relativePaths", "false", as_is},
      {"status.branch", "true", as_is},
      {"status.short", "true", as_is},
  };
  for (const auto& s : settings) {
    for (const std::string& dir : {a, a + "/sub"}) {
      const std::string when = fmt::format("{}={} in {}", s.key, s.value, dir);
      git(a, {"config", s.key, s.value});
      EXPECT_EQ(summary(dir), s.want.at(dir)) << when << ", in the repository's configuration";
      git(a, {"config", "--unset", s.key});
      ScopedEnv count("GIT_CONFIG_COUNT", "1"), key("GIT_CONFIG_KEY_0", s.key),
          value("GIT_CONFIG_VALUE_0", s.value.c_str());
      EXPECT_EQ(summary(dir), s.want.at(dir)) << when << ", in the environment";
    }
  }
}

TEST(GitStatusRuns, OnlyTheRunsThatWouldHaveCountedCount) {
  struct Case {
    bool repo;
    bool upstream;
    const char* head;  // what `rev-parse --abbrev-ref HEAD` prints ("HEAD" when detached)
    const char* want;
  };
  const Case cases[] = {
      {false, true, "main",
       R"({"isRepo":false,"branch":null,"upstream":null,"ahead":0,"behind":0,"staged":[],"unstaged":[],"untracked":[],"conflicts":[],"clean":true})"},
      {true, false, "main",
       R"({"isRepo":true,"branch":"main","upstream":null,"ahead":0,"behind":0,"staged":[{"path":"a.txt","indexStatus":"M","workStatus":" ","linesAdded":3,"linesDeleted":1}],"unstaged":[],"untracked":[],"conflicts":[],"clean":false})"},
      {true, true, "main",
       R"({"isRepo":true,"branch":"main","upstream":"origin/main","ahead":4,"behind":2,"staged":[{"path":"a.txt","indexStatus":"M","workStatus":" ","linesAdded":3,"linesDeleted":1}],"unstaged":[],"untracked":[],"conflicts":[],"clean":false})"},
      {true, true, "HEAD",
       R"({"isRepo":true,"branch":null,"upstream":null,"ahead":0,"behind":0,"staged":[{"path":"a.txt","indexStatus":"M","workStatus":" ","linesAdded":3,"linesDeleted":1}],"unstaged":[],"untracked":[],"conflicts":[],"clean":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto fakes = make_fake_platform();
    fakes->runner->run_script = [&c](const platform::SpawnSpec& spec) -> std::optional<platform::RunResult> {
      platform::RunResult r;
      r.exit_code = 0;
      const auto& a = spec.args;
      if (a[0] == "rev-parse") {
        const bool detached = std::string_view(c.head) == "HEAD";
        for (const auto& arg : a) {
          std::optional<std::string> line;
          if (arg == "--is-inside-work-tree" && c.repo) line = "true";
          else if (arg == "HEAD" && c.repo) line = c.head;
          else if (arg == "@{u}" && c.repo && c.upstream && !detached) line = "origin/main";
          else if (arg == "rev-parse" || (arg.starts_with("--") && arg != "--is-inside-work-tree")) continue;
          if (!line) {
            r.exit_code = 128;
            break;
          }
          r.out += *line + "\n";
        }
      } else if (a[0] == "rev-list") {
        r.out = "2\t4\n";
      } else if (has(a, "diff") && has(a, "--cached")) {
        r.out = std::string("3\t1\ta.txt\0", 10);
      } else if (has(a, "diff")) {
        r.out = std::string("9\t9\ta.txt\0", 10);
      } else if (a[0] == "status") {
        r.out = std::string("M  a.txt\0", 9);
      }
      return r;
    };
    EXPECT_EQ(git::git_status_blocking(*fakes->runner, "/anywhere").dump(), c.want);
    bool counted = false;
    for (const auto& line : fakes->runner->asked()) counted = counted || line[1] == "rev-list";
    EXPECT_EQ(counted, c.upstream && c.repo && std::string_view(c.head) != "HEAD");
  }
}

// One rev-parse answers the repository test, the branch and the upstream: on real repositories
// of every shape the answer is what the three runs give one after another.
TEST_F(GitTest, StatusHeadFieldsMatchTheSeparateRuns) {
  const auto system_runner = platform::system_process_runner();
  auto& runner = *system_runner;
  const auto separate = [&runner](const std::string& dir) {
    OJson o = OJson::object();
    const bool repo = git::inside_work_tree(runner, dir);
    o["isRepo"] = repo;
    OJson branch(nullptr), upstream(nullptr);
    uint32_t ahead = 0, behind = 0;
    if (repo) {
      if (auto b = git::run_git(runner, dir, {"rev-parse", "--abbrev-ref", "HEAD"})) {
        std::string name(text::trim(*b));
        if (!name.empty() && name != "HEAD") branch = name;
      }
      if (auto u = git::run_git(runner, dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"})) {
        std::string name(text::trim(*u));
        if (!name.empty()) {
          upstream = name;
          if (auto n = git::run_git(runner, dir, {"rev-list", "--left-right", "--count", "@{u}...HEAD"}))
            std::sscanf(n->c_str(), "%u %u", &behind, &ahead);
        }
      }
    }
    o["branch"] = branch;
    o["upstream"] = upstream;
    o["ahead"] = ahead;
    o["behind"] = behind;
    return o;
  };
  write(a + "/one.txt", "ahead\n");
  git(a, {"commit", "-q", "-am", "ahead"});
  std::filesystem::create_directories(a + "/sub");
  git(b, {"checkout", "-q", "--detach"});
  const std::string fresh = tmp.str("fresh"), orphan = tmp.str("orphan"), plain = tmp.str("plain");
  git(tmp.str(), {"init", "-q", "-b", "main", fresh});
  git(tmp.str(), {"clone", "-q", remote, orphan});
  git(orphan, {"checkout", "-q", "--orphan", "o"});
  git(orphan, {"config", "branch.o.remote", "origin"});
  git(orphan, {"config", "branch.o.merge", "refs/heads/main"});
  const std::string local = tmp.str("local");
  git(tmp.str(), {"clone", "-q", remote, local});
  git(local, {"checkout", "-q", "-b", "side"});
  std::filesystem::create_directories(plain);
  for (const std::string& dir : {a, a + "/sub", a + "/.git", b, fresh, orphan, local, remote, plain}) {
    SCOPED_TRACE(dir);
    const OJson want = separate(dir);
    const OJson got = git::git_status_blocking(runner, dir);
    for (const char* field : {"isRepo", "branch", "upstream", "ahead", "behind"}) EXPECT_EQ(got[field], want[field]) << field;
  }
  // The shapes above include the ones the single run cannot tell by itself.
  EXPECT_EQ(separate(a)["upstream"], "origin/main");
  EXPECT_EQ(separate(a)["ahead"], 1);
  EXPECT_EQ(separate(b)["branch"], nullptr);
  EXPECT_EQ(separate(orphan)["upstream"], "origin/main");  // an unborn branch can have one
  EXPECT_EQ(separate(local)["upstream"], nullptr);
}

TEST(GitParse, NumstatAndCommitLines) {
  auto m = git::parse_numstat("5\t2\ta.txt\r\n-\t-\tbin.png\n+7\tx\tt\tab\n99999999999\t1\tbig\nshort\t1\n3\t0\ta.txt");
  EXPECT_EQ(m.at("a.txt"), std::make_pair(3u, 0u));  // a later line replaces
  EXPECT_EQ(m.at("bin.png"), std::make_pair(0u, 0u));
  EXPECT_EQ(m.at("t\tab"), std::make_pair(7u, 0u));
  EXPECT_EQ(m.at("big"), std::make_pair(0u, 1u));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_TRUE(git::parse_commit_line("a\tb\tc\td").is_null());
  EXPECT_EQ(git::parse_commit_line("a\tb\tc\td\te\tf").dump(),
            R"({"sha":"a","shortSha":"b","author":"c","message":"e\tf","timeIso":"d"})");
  // Every byte survives the quoted form, which is printable ASCII.
  std::string every;
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  const std::string quoted = git::quote_c_style(every);
  EXPECT_TRUE(std::all_of(quoted.begin(), quoted.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << quoted;
  EXPECT_EQ(git::unquote_c_style(quoted), every);
  EXPECT_EQ(git::quote_c_style("lat\xe9 \"x\".txt"), "\"lat\\351 \\\"x\\\".txt\"");
}

TEST(GitExitStatus, DescribesSignalsAndCores) {
  platform::RunResult r;
  r.exit_code = 3;
  EXPECT_EQ(git::exit_status_text(r), "exit status: 3");
  r.exit_code.reset();
  r.signal = 9;
  EXPECT_EQ(git::exit_status_text(r), "signal: 9 (SIGKILL)");
  r.signal = 11;
  r.core_dumped = true;
  EXPECT_EQ(git::exit_status_text(r), "signal: 11 (SIGSEGV) (core dumped)");
}

// git's own settings hold: nothing the runner adds to the environment overrides the repository's
// core.sshCommand or core.askPass. The "remote host" is 127.0.0.1 through a stand-in ssh that runs
// the command it is given right here, and an HTTP server on loopback that asks for a password.
TEST_F(GitTest, TheRepositorysSshCommandAndAskPassAreUsed) {
  for (auto k : {"GIT_SSH_COMMAND", "GIT_SSH", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_TERMINAL_PROMPT"}) ::unsetenv(k);
  const std::string ssh_log = tmp.str("ssh.log"), ssh = tmp.str("fake-ssh");
  write_script(ssh, "#!/bin/sh\necho \"$1\" >> '" + ssh_log + "'\nexec sh -c \"$2\"\n");
  git(b, {"config", "ssh.variant", "simple"});
  git(b, {"config", "core.sshCommand", ssh});
  git(b, {"remote", "set-url", "origin", "ssh://127.0.0.1" + remote});
  auto fetched = git::run_git(*platform::system_process_runner(), b, {"fetch", "origin"});
  EXPECT_TRUE(fetched.is_ok()) << fetched.error();
  EXPECT_EQ(slurp(ssh_log), "127.0.0.1\n");

  LoopbackServer server;
  server.srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"velmo\"");
  });
  server.start();
  const std::string ask_log = tmp.str("ask.log"), ask = tmp.str("ask-pass");
  write_script(ask, "#!/bin/sh\necho \"$1\" >> '" + ask_log + "'\necho nobody\n");
  git(b, {"config", "core.askPass", ask});
  auto listed = git::run_git(*platform::system_process_runner(), b, {"ls-remote", server.url("/repo.git")});
  EXPECT_FALSE(listed.is_ok());
  EXPECT_NE(slurp(ask_log).find("Username for 'http://127.0.0.1:"), std::string::npos) << slurp(ask_log);
}

// The inner half of the test below: it runs in a process whose controlling terminal is a
// pseudo-terminal, as the program does when started from a terminal.
TEST(GitTerminalInner, AHookReadingTheTerminalFailsAtOnce) {
  if (!::getenv("VELMO_GIT_TTY_INNER")) GTEST_SKIP() << "run by GitTerminal under a pseudo-terminal";
  TempDir tmp{"velmo-git-tty"};
  const std::string repo = tmp.str("r");
  ASSERT_TRUE(git::run_git(*platform::system_process_runner(), tmp.str(), {"init", "-q", repo}).is_ok());
  write(repo + "/f.txt", "x\n");
  ASSERT_TRUE(git::run_git(*platform::system_process_runner(), repo, {"add", "f.txt"}).is_ok());
  write_script(repo + "/.git/hooks/pre-commit",
               "#!/bin/sh\nif ! read answer < /dev/tty; then echo 'no terminal' >&2; exit 1; fi\n");
  auto r = git::run_git(*platform::system_process_runner(), repo,
                        {"-c", "user.name=Ada", "-c", "user.email=ada@example.invalid", "commit", "-q", "-m", "x"});
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.error().find("no terminal"), std::string::npos) << r.error();
}

// A child that reads the terminal would be stopped (SIGTTIN) for good, and every command after it
// would wait behind it. Children own no terminal, so the read fails and the command ends.
TEST(GitTerminal, ChildrenOfAProgramStartedFromATerminalNeverStopOnIt) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.emplace_back("VELMO_GIT_TTY_INNER=1");
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe", filter[] = "--gtest_filter=GitTerminalInner.*", color[] = "--gtest_color=no";
  char* argv[] = {self, filter, color, nullptr};

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(self, argv, envp.data());
    ::_exit(127);
  }
  std::string out;
  const auto until = std::chrono::steady_clock::now() + velmo::testing::kGenerousWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the inner run has ended and closed the terminal
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  ASSERT_TRUE(ended) << "stopped on the terminal:\n" << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[       OK ] GitTerminalInner."), std::string::npos) << out;
}

}  // namespace
}  // namespace velmo::testing
