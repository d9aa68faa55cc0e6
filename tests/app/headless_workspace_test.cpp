// The workspace commands through the real program in headless mode: asynchronous ones answer in
// the order they finish, beside a synchronous one and after the end of input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/error.hpp"
#include "support/headless_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessAgent;
using testing::TempDir;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

void sh(const std::string& script) { ASSERT_EQ(std::system(script.c_str()), 0) << script; }

// Waits for a marker file a hook writes when it starts (no duration is asserted).
bool wait_for_file(const fs::path& p) {
  return testing::wait_until([&] { return fs::exists(p); });
}

// A hook that says it started, then holds whatever runs it until the release file appears.
std::string gate_script(const fs::path& started, const fs::path& release, int status) {
  return "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
         "' ]; do sleep 0.01; done\nexit " + std::to_string(status) + "\n";
}

Json req(const std::string& id, const std::string& cmd, const Json& args) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}};
}

class HeadlessWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    // A repository whose file-system monitor hook holds every git command that reads the index:
    // git_status stays busy until the test releases it.
    write_file(dir.path / "slow-repo/tracked.txt", "one\n");
    write_file(dir.path / "fsmonitor.sh", gate_script(dir.path / "status-started", dir.path / "status-release", 1), true);
    sh("cd '" + dir.str("slow-repo") + "' && git init -q . && git add tracked.txt && git -c user.name=a " +
       "-c user.email=a@example.invalid commit -qm first && git config core.fsmonitor '" + dir.str("fsmonitor.sh") + "'");
    write_file(dir.path / "slow-repo/new.txt", "new\n");
    // A small project tree for the listing.
    for (int i = 0; i < 20; ++i) write_file(dir.path / "tree" / ("f" + std::to_string(i) + ".txt"), "x");
  }
  std::map<std::string, std::string> git_identity() {
    return {{"GIT_AUTHOR_NAME", "Ada"}, {"GIT_AUTHOR_EMAIL", "ada@example.invalid"},
            {"GIT_COMMITTER_NAME", "Ada"}, {"GIT_COMMITTER_EMAIL", "ada@example.invalid"}};
  }
  void release_status() { write_file(dir.path / "status-release", ""); }
  TempDir dir{"velmo-headless-ws"};
};

TEST_F(HeadlessWorkspace, SlowStatusNeverDelaysQuickCommandsNorASynchronousOne) {
  // A second repository whose pre-commit hook holds git_commit (synchronous) until released.
  write_file(dir.path / "commit-repo/a.txt", "a\n");
  sh("cd '" + dir.str("commit-repo") + "' && git init -q . && git add a.txt");
  write_file(dir.path / "commit-repo/.git/hooks/pre-commit",
             gate_script(dir.path / "commit-started", dir.path / "commit-release", 0), true);

  HeadlessAgent agent({.env = git_identity()});
  agent.send_line(dump_json(req("status", "git_status", {{"path", dir.str("slow-repo")}})));
  ASSERT_TRUE(wait_for_file(dir.path / "status-started"));

  // Quick asynchronous commands sent after the slow one answer while it is still busy.
  auto listing = agent.call("list_project_files", {{"path", dir.str("tree")}, {"limit", 100}});
  ASSERT_TRUE(listing.contains("ok")) << listing.dump();
  EXPECT_EQ(listing["ok"].size(), 20u);
  auto shell = agent.call("run_safe_command", {{"args", {{"program", "sh"}, {"script", "echo quick"}}}});
  EXPECT_EQ(shell["ok"]["stdout"], "quick\n") << shell.dump();
  EXPECT_FALSE(agent.wait_answer("status", 0ms).has_value());

  // A synchronous command holds the command loop; the asynchronous one still finishes meanwhile.
  agent.send_line(dump_json(req("commit", "git_commit", {{"path", dir.str("commit-repo")}, {"message", "m"}, {"amend", false}})));
  ASSERT_TRUE(wait_for_file(dir.path / "commit-started"));
  release_status();
  auto status = agent.wait_answer("status", testing::kGenerousWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(agent.wait_answer("commit", 0ms).has_value()) << "the commit hook is still holding git_commit";
  EXPECT_EQ((*status)["ok"]["isRepo"], true) << status->dump();
  ASSERT_EQ((*status)["ok"]["untracked"].size(), 1u) << status->dump();
  EXPECT_EQ((*status)["ok"]["untracked"][0]["path"], "new.txt");

  write_file(dir.path / "commit-release", "");
  auto commit = agent.wait_answer("commit", testing::kGenerousWait);
  ASSERT_TRUE(commit.has_value());
  ASSERT_TRUE((*commit)["ok"].is_string()) << commit->dump();
  EXPECT_EQ((*commit)["ok"].get<std::string>().size(), 8u);
  EXPECT_EQ(agent.finish(), 0);
}

// git held a blocking thread for each git_status from start to end: 70 of them waiting on a slow
// repository (its file-system monitor hook holds them) kept the file listing waiting behind them.
// No thread waits while git runs, so the listing answers while all 70 are held.
TEST_F(HeadlessWorkspace, ManySlowStatusesNeverDelayTheFileListing) {
  constexpr int kStatuses = 70;
  const fs::path started = dir.path / "started";
  fs::create_directories(started);
  // Each hook says it started in a file of its own.
  write_file(dir.path / "fsmonitor.sh",
             "#!/bin/sh\ntouch '" + started.string() + "'/$$\nwhile [ ! -e '" + (dir.path / "status-release").string() +
                 "' ]; do sleep 0.05; done\nexit 1\n",
             true);
  HeadlessAgent agent({.env = git_identity()});
  for (int i = 0; i < kStatuses; ++i)
    agent.send_line(dump_json(req("status" + std::to_string(i), "git_status", {{"path", dir.str("slow-repo")}})));
  const auto hooks_running = [&] { return std::distance(fs::directory_iterator(started), fs::directory_iterator()); };
  ASSERT_TRUE(testing::wait_until([&] { return hooks_running() >= kStatuses; })) << hooks_running();

  auto listing = agent.call("list_project_files", {{"path", dir.str("tree")}, {"limit", 100}});
  ASSERT_TRUE(listing.contains("ok")) << listing.dump();
  EXPECT_EQ(listing["ok"].size(), 20u);
  for (int i = 0; i < kStatuses; ++i)
    EXPECT_FALSE(agent.wait_answer("status" + std::to_string(i), 0ms).has_value()) << "status " << i << " was not held";

  release_status();
  for (int i = 0; i < kStatuses; ++i) {
    auto status = agent.wait_answer("status" + std::to_string(i), testing::kGenerousWait);
    ASSERT_TRUE(status.has_value()) << i;
    EXPECT_EQ((*status)["ok"]["untracked"].size(), 1u) << status->dump();
  }
  EXPECT_EQ(agent.finish(), 0);
}

// git_status listed a name with a blank quoted, a Latin-1 name under core.quotePath=false as
// replacement marks, and, called on a sub-folder, paths from the repository's top; git_stage took
// none of them back. Each is now listed so that staging and unstaging it by the path as listed (or,
// for a name that is not UTF-8, by its quoted form) works, from the top and from a sub-folder, and
// the listing is the same whatever core.quotePath says.
TEST_F(HeadlessWorkspace, EveryListedPathStagesAndUnstagesByThePathListed) {
  const fs::path repo = dir.path / "names";
  const std::string latin1 = "lat\xe9-latin1.txt";
  write_file(repo / "top.txt", "one\n");
  write_file(repo / "sub/keep.txt", "one\n");
  sh("cd '" + repo.string() + "' && git init -q . && git add . && git -c user.name=a -c user.email=a@example.invalid commit -qm first");
  write_file(repo / "top.txt", "two\n");
  write_file(repo / "with space.txt", "x\n");
  write_file(repo / "sub/inner file.txt", "x\n");
  write_file(repo / latin1, "x\n");
  HeadlessAgent agent({.env = git_identity()});

  // Every entry of the lists, as "list: path [quoted]".
  const auto listed = [](const Json& status) {
    std::vector<std::string> out;
    for (const char* list : {"staged", "unstaged", "untracked"})
      for (const Json& e : status[list])
        out.push_back(std::string(list) + ": " + e["path"].get<std::string>() +
                      (e.contains("pathQuoted") ? " " + e["pathQuoted"].get<std::string>() : ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::map<std::string, std::vector<std::string>> unstaged = {
      {repo.string(),
       {"unstaged: top.txt", "untracked: lat\ufffd-latin1.txt \"lat\\351-latin1.txt\"", "untracked: sub/inner file.txt",
        "untracked: with space.txt"}},
      {(repo / "sub").string(),
       {"unstaged: ../top.txt", "untracked: ../lat\ufffd-latin1.txt \"../lat\\351-latin1.txt\"",
        "untracked: ../with space.txt", "untracked: inner file.txt"}}};
  for (const char* quote_path : {"true", "false"}) {
    sh("cd '" + repo.string() + "' && git config core.quotePath " + quote_path);
    for (const auto& [folder, want] : unstaged) {
      SCOPED_TRACE(folder + ", core.quotePath=" + quote_path);
      Json status = agent.ok("git_status", {{"path", folder}});
      ASSERT_EQ(listed(status), want) << status.dump();
      // Stage each as the Git panel does: by its path, or its quoted form.
      for (const char* list : {"unstaged", "untracked"})
        for (const Json& e : status[list]) {
          const Json files = e.contains("pathQuoted") ? Json::array() : Json::array({e["path"]});
          const Json quoted = e.contains("pathQuoted") ? Json::array({e["pathQuoted"]}) : Json::array();
          EXPECT_TRUE(agent.ok("git_stage", {{"path", folder}, {"files", files}, {"quotedFiles", quoted}}).is_null());
        }
      status = agent.ok("git_status", {{"path", folder}});
      EXPECT_TRUE(status["unstaged"].empty() && status["untracked"].empty()) << status.dump();
      EXPECT_EQ(status["staged"].size(), 4u) << status.dump();
      // And back, each by the path the staged list gives.
      for (const Json& e : status["staged"]) {
        const Json files = e.contains("pathQuoted") ? Json::array() : Json::array({e["path"]});
        const Json quoted = e.contains("pathQuoted") ? Json::array({e["pathQuoted"]}) : Json::array();
        EXPECT_TRUE(agent.ok("git_unstage", {{"path", folder}, {"files", files}, {"quotedFiles", quoted}}).is_null());
      }
      EXPECT_EQ(listed(agent.ok("git_status", {{"path", folder}})), want);
    }
  }
  EXPECT_EQ(agent.error("git_stage", {{"path", repo.string()}, {"files", Json::array()}, {"quotedFiles", {"plain.txt"}}}),
            "quotedFiles: plain.txt is not a name in git's quoted form");
  EXPECT_EQ(agent.finish(), 0);
}

// git_stage and git_unstage read each name as a pattern: "*" staged every file, ":!x" all but x,
// "[ab]" a and b, "dir[1]/f" dir1/f too, ":(top)/f" was refused. Each name, as the status lists it,
// now stages and unstages that file alone, tracked and changed or untracked, whatever pathspec
// settings the environment carries.
TEST_F(HeadlessWorkspace, EachNameStagesAndUnstagesThatFileAlone) {
  const std::vector<std::string> names = {"*",   ":",    ":!x",      ":(glob)*", "*.txt",    "?",        "[ab]",
                                          "\\*", "dir[1]/f", ":x", ":(top)/f", "plain.txt"};
  // Files each name would take in as a pattern, beside the named ones.
  const std::vector<std::string> others = {"x", "a", "b", "a.txt", "b.txt", "dir1/f", "f"};
  const auto env = [&] {
    auto e = git_identity();
    e["GIT_GLOB_PATHSPECS"] = "1";  // a setting of the user's that the literal names must not meet
    return e;
  }();
  HeadlessAgent agent({.env = env});
  // The names on one side of the status, sorted.
  const auto side = [](const Json& status, const char* list) {
    std::vector<std::string> out;
    for (const Json& e : status[list]) out.push_back(e["path"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const bool tracked : {true, false}) {
    const fs::path repo = dir.path / (tracked ? "literal-tracked" : "literal-untracked");
    write_file(repo / "base.txt", "base\n");
    for (const auto& n : names) write_file(repo / n, "one\n");
    for (const auto& n : others) write_file(repo / n, "one\n");
    sh("cd '" + repo.string() + "' && git init -q . && git add " + (tracked ? "." : "base.txt") +
       " && git -c user.name=a -c user.email=a@example.invalid commit -qm first");
    if (tracked)
      for (const auto& n : names) write_file(repo / n, "two\n");
    for (const auto& n : others) write_file(repo / n, "two\n");
    const char* list = tracked ? "unstaged" : "untracked";
    Json status = agent.ok("git_status", {{"path", repo.string()}});
    std::vector<std::string> all = side(status, list);
    ASSERT_EQ(all.size(), names.size() + others.size()) << status.dump();
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(list) + " " + n);
      ASSERT_TRUE(std::count(all.begin(), all.end(), n)) << status.dump();
      // Stage alone, then unstage alone.
      EXPECT_TRUE(agent.ok("git_stage", {{"path", repo.string()}, {"files", {n}}}).is_null());
      status = agent.ok("git_status", {{"path", repo.string()}});
      EXPECT_EQ(side(status, "staged"), std::vector<std::string>{n}) << status.dump();
      EXPECT_TRUE(agent.ok("git_unstage", {{"path", repo.string()}, {"files", {n}}}).is_null());
      status = agent.ok("git_status", {{"path", repo.string()}});
      EXPECT_TRUE(status["staged"].empty()) << status.dump();
      EXPECT_EQ(side(status, list), all);
      // With everything staged, unstaging it leaves every other file staged.
      EXPECT_TRUE(agent.ok("git_stage", {{"path", repo.string()}, {"files", Json::array()}}).is_null());
      EXPECT_TRUE(agent.ok("git_unstage", {{"path", repo.string()}, {"files", {n}}}).is_null());
      status = agent.ok("git_status", {{"path", repo.string()}});
      EXPECT_EQ(side(status, list), std::vector<std::string>{n}) << status.dump();
      EXPECT_EQ(side(status, "staged").size(), all.size() - 1) << status.dump();
      EXPECT_TRUE(agent.ok("git_unstage", {{"path", repo.string()}, {"files", Json::array()}}).is_null());
    }
  }
  EXPECT_EQ(agent.finish(), 0);
}

// The Git panel unstaged a copy together with its source, taking back the source's own staged
// change. A copy's row unstages the copy alone (the status tells it from a rename); a rename's row
// names both its names and is unstaged whole.
TEST_F(HeadlessWorkspace, ACopyUnstagesAloneAndARenameWhole) {
  const fs::path repo = dir.path / "copies";
  std::string text, other;
  for (int i = 0; i < 20; ++i) {
    text += "line " + std::to_string(i) + "\n";
    other += "moved " + std::to_string(i * 7) + "\n";
  }
  write_file(repo / "source.txt", text);
  write_file(repo / "moved.txt", other);
  sh("cd '" + repo.string() + "' && git init -q . && git add . && git -c user.name=a -c user.email=a@example.invalid commit -qm first");
  HeadlessAgent agent({.env = git_identity()});
  for (const char* setting : {"status.renames", "diff.renames"}) {
    SCOPED_TRACE(setting);
    sh("cd '" + repo.string() + "' && git config --unset-all status.renames; git config --unset-all diff.renames; git config " +
       setting + " copies");
    write_file(repo / "source.txt", text + "changed\n");
    sh("cd '" + repo.string() + "' && cp source.txt copy.txt && git add source.txt copy.txt && git mv moved.txt renamed.txt");
    Json status = agent.ok("git_status", {{"path", repo.string()}});
    std::map<std::string, Json> staged;
    for (const Json& e : status["staged"]) staged[e["path"].get<std::string>()] = e;
    ASSERT_EQ(staged.size(), 3u) << status.dump();
    ASSERT_EQ(staged["copy.txt"]["indexStatus"], "C") << status.dump();
    EXPECT_EQ(staged["copy.txt"]["origPath"], "source.txt");
    ASSERT_EQ(staged["renamed.txt"]["indexStatus"], "R") << status.dump();
    EXPECT_EQ(staged["renamed.txt"]["origPath"], "moved.txt");
    EXPECT_EQ(staged["source.txt"]["indexStatus"], "M");

    // What the panel's Unstage sends for each row: the copy alone, the rename with its former name.
    EXPECT_TRUE(agent.ok("git_unstage", {{"path", repo.string()}, {"files", {"copy.txt"}}}).is_null());
    status = agent.ok("git_status", {{"path", repo.string()}});
    ASSERT_EQ(status["staged"].size(), 2u) << status.dump();
    EXPECT_EQ(status["staged"][0]["path"], "renamed.txt") << status.dump();
    EXPECT_EQ(status["staged"][1]["path"], "source.txt") << status.dump();
    EXPECT_EQ(status["untracked"][0]["path"], "copy.txt") << status.dump();
    EXPECT_TRUE(agent.ok("git_unstage", {{"path", repo.string()}, {"files", {"renamed.txt", "moved.txt"}}}).is_null());
    status = agent.ok("git_status", {{"path", repo.string()}});
    ASSERT_EQ(status["staged"].size(), 1u) << status.dump();
    EXPECT_EQ(status["staged"][0]["path"], "source.txt");
    EXPECT_EQ(status["staged"][0]["indexStatus"], "M");
    // The rename is undone in the index: its former name is tracked again (gone from the work
    // tree), its new name untracked.
    ASSERT_EQ(status["unstaged"].size(), 1u) << status.dump();
    EXPECT_EQ(status["unstaged"][0]["path"], "moved.txt");
    EXPECT_EQ(status["unstaged"][0]["workStatus"], "D");
    // Back to the committed state for the next setting.
    sh("cd '" + repo.string() + "' && git reset -q --hard && rm -f copy.txt renamed.txt");
  }
  EXPECT_EQ(agent.finish(), 0);
}

// Authors and messages came back with replacement marks where the repository asks git for
// ISO-8859-1 output: they are read in UTF-8 whatever the repository's log encoding.
TEST_F(HeadlessWorkspace, RecentCommitsAreReadInUtf8WhateverTheLogEncoding) {
  const fs::path repo = dir.path / "encoded";
  write_file(repo / "a.txt", "a\n");
  sh("cd '" + repo.string() + "' && git init -q . && git add . && GIT_AUTHOR_NAME='Jörg' GIT_AUTHOR_EMAIL=j@example.invalid GIT_COMMITTER_NAME='Jörg' GIT_COMMITTER_EMAIL=j@example.invalid git commit -qm 'Grüße' && git config i18n.logOutputEncoding ISO-8859-1");
  HeadlessAgent agent;
  const Json log = agent.ok("git_recent_commits", {{"path", repo.string()}, {"limit", 5}});
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["author"], "Jörg");
  EXPECT_EQ(log[0]["message"], "Grüße");
  EXPECT_EQ(agent.finish(), 0);
}

TEST_F(HeadlessWorkspace, EndOfInputAnswersEveryPendingWorkspaceCommand) {
  HeadlessAgent agent({.env = git_identity()});
  agent.send_line(dump_json(req("status", "git_status", {{"path", dir.str("slow-repo")}})));
  ASSERT_TRUE(wait_for_file(dir.path / "status-started"));
  agent.send_line(dump_json(req("list", "list_project_files", {{"path", dir.str("tree")}, {"limit", 5}})));
  agent.send_line(dump_json(req("run", "run_safe_command", {{"args", {{"program", "sh"}, {"script", "exit 3"}}}})));
  agent.send_line(dump_json(req("scaffold", "create_project_folder",
                                {{"name", "demo"}, {"path", dir.str("demo")}, {"template", "empty"},
                                 {"gitInit", false}, {"commitMsg", ""}, {"stackHints", Json::array()}})));
  agent.send_line(dump_json(req("scope", "allow_workspace_scope", {{"path", dir.str("tree")}})));
  // The input ends while git_status is certainly still held by its hook: quitting ends git (and
  // the hook with it) rather than waiting for it, and the status says so.
  agent.close_input();
  EXPECT_EQ(agent.finish(), 0) << agent.stderr_text();
  release_status();
  auto status = agent.wait_answer("status", 0ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["error"], core::kQuittingText) << status->dump();
  auto list = agent.wait_answer("list", 0ms);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)["ok"].size(), 20u) << list->dump();
  // The end of input is quitting: a command still running then (or not yet started) is stopped
  // and says so; one that ran first answers its result.
  auto run = agent.wait_answer("run", 0ms);
  ASSERT_TRUE(run.has_value());
  if (run->contains("error"))
    EXPECT_EQ((*run)["error"], core::kQuittingText) << run->dump();
  else
    EXPECT_EQ((*run)["ok"]["exit_code"], 3) << run->dump();
  auto scaffold = agent.wait_answer("scaffold", 0ms);
  ASSERT_TRUE(scaffold.has_value());
  EXPECT_TRUE((*scaffold)["ok"].is_string()) << scaffold->dump();
  auto scope = agent.wait_answer("scope", 0ms);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ((*scope)["ok"], fs::canonical(dir.path / "tree").string()) << scope->dump();
}

}  // namespace
}  // namespace velmo
