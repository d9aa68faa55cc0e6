// The workspace commands as a user meets them, through the shipped program in headless mode
// (request line written to answer line read), each beside the command a user would type instead,
// the two taking turns within one run:
//   git_status on 2,000 and 20,000 files (100 of them changed, an upstream one commit behind)
//     beside `git status --porcelain=v2`; goal <= 1.5x;
//   list_project_files (limit 4000) on 20,000 and 150,000 files beside `git ls-files` and
//     `find . -path ./.git -prune -o -type f -print`: the listing stops at its cap of 4,000 files,
//     the other two list every file;
//   run_safe_command of `true` beside `sh -c true`.
// Each pair prints the median of its per-turn ratios with their middle half and range at the end.
// The trees are made in the temporary folder for the run and removed after it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "headless_child.hpp"
#include "paired.hpp"

using namespace velmo::core;

extern char** environ;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using bench::Paired;
using bench::time_ms;

std::vector<std::string>& made_folders() {
  static std::vector<std::string> folders;
  return folders;
}

bench::HeadlessChild& agent() {
  static bench::HeadlessChild child(size_t{1} << 20);  // reads like a client that expects big answers
  static const bool started = (child.ready(), true);
  (void)started;
  return child;
}

// Runs a program directly (PATH lookup, output read to its end) and waits for it, as a shell does.
void run_direct(const std::vector<std::string>& argv, const std::string& cwd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  static char buf[1 << 16];
  while (read(p[0], buf, sizeof buf) > 0) {
  }
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();  // a failing run would measure nothing
}

void sh(const std::string& script) {
  if (std::system(script.c_str()) != 0) std::abort();
}

std::string make_temp(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  made_folders().push_back(tmpl);
  return tmpl;
}

constexpr const char* kGitIdentity = "git -c user.name=b -c user.email=b@example.invalid";

// `files` files in folders of 100, committed to a fresh repository on branch main.
std::string make_repo(const std::string& prefix, int files) {
  std::string root = make_temp(prefix) + "/work";
  for (int i = 0; i < files; ++i) {
    fs::path dir = fs::path(root) / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\nsecond line\n";
  }
  sh("cd '" + root + "' && git init -q -b main . && git add -A && " + kGitIdentity + " commit -qm base");
  return root;
}

// A repository as a user has one open: an upstream (a bare copy beside it) the branch is one
// commit ahead of, and 100 changes: 40 edited, 30 edited and staged, 30 new files.
std::string make_status_repo(int files) {
  const std::string root = make_repo("velmo-bench-status-" + std::to_string(files), files);
  sh("cd '" + root + "' && git init -q --bare ../origin.git && git remote add origin ../origin.git && " +
     "git push -q -u origin main 2>/dev/null");
  std::ofstream(fs::path(root) / "d0" / "f0.txt", std::ios::app) << "ahead\n";
  sh("cd '" + root + "' && " + kGitIdentity + " commit -qam ahead");
  std::string staged;
  for (int i = 0; i < 70; ++i) {
    const int f = i * (files / 70);
    const std::string rel = "d" + std::to_string(f / 100) + "/f" + std::to_string(f) + ".txt";
    std::ofstream(fs::path(root) / rel, std::ios::app) << "changed\n";
    if (i >= 40) staged += " " + rel;
  }
  for (int i = 0; i < 30; ++i) std::ofstream(fs::path(root) / ("new" + std::to_string(i) + ".txt")) << "new\n";
  sh("cd '" + root + "' && git add" + staged);
  return root;
}

std::string request(const std::string& cmd, const OJson& args) {
  OJson req = OJson::object();
  req["id"] = 1;
  req["cmd"] = cmd;
  req["args"] = args;
  return dump_json(req);
}

void call_agent(const std::string& line) {
  std::string_view answer = agent().roundtrip(line, R"({"id":1,)");
  if (!answer.starts_with(R"({"id":1,"ok":)")) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(std::min<size_t>(answer.size(), 400)), answer.data());
    std::abort();
  }
}

// Turns in alternating order; two turns of each first, unmeasured, so both meet warm caches.
template <class Ours, class Theirs>
void take_turns(benchmark::State& st, Paired& p, Ours ours, Theirs theirs) {
  for (int i = 0; i < 2; ++i) {
    ours();
    theirs();
  }
  bool ours_first = true;
  for (auto _ : st) {
    double o = 0, t = 0;
    if (ours_first) {
      o = time_ms(ours);
      t = time_ms(theirs);
    } else {
      t = time_ms(theirs);
      o = time_ms(ours);
    }
    ours_first = !ours_first;
    p.add(o, t);
    st.SetIterationTime(o / 1000);
  }
  st.counters["ours_ms"] = bench::quantile(p.ours, 0.5);
  st.counters["theirs_ms"] = bench::quantile(p.theirs, 0.5);
  st.counters["ratio"] = p.median_ratio();
}

void BM_GitStatusVsGitStatusPorcelainV2(benchmark::State& st) {
  const int files = static_cast<int>(st.range(0));
  static std::map<int, std::string> repos;
  if (!repos.count(files)) repos[files] = make_status_repo(files);
  const std::string& repo = repos[files];
  const std::string line = request("git_status", OJson{{"path", repo}});
  Paired p{"git_status", "git status --porcelain=v2"};
  take_turns(st, p, [&] { call_agent(line); }, [&] { run_direct({"git", "status", "--porcelain=v2"}, repo); });
  bench::summary_lines().push_back(p.line("git_status, " + std::to_string(files) + " files", "<= 1.5x"));
}
BENCHMARK(BM_GitStatusVsGitStatusPorcelainV2)
    ->Arg(2000)
    ->Arg(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_ListProjectFilesVsGitLsFilesAndFind(benchmark::State& st) {
  const int files = static_cast<int>(st.range(0));
  static std::map<int, std::string> trees;
  if (!trees.count(files)) trees[files] = make_repo("velmo-bench-list-" + std::to_string(files), files);
  const std::string& tree = trees[files];
  const std::string line = request("list_project_files", OJson{{"path", tree}, {"limit", 4000}});
  Paired git{"list_project_files", "git ls-files"};
  Paired find{"list_project_files", "find"};
  const std::vector<std::string> find_args = {"find", ".", "-path", "./.git", "-prune", "-o", "-type", "f", "-print"};
  // Each turn: the listing, then the two others, the order turned round every time.
  for (int i = 0; i < 2; ++i) {
    call_agent(line);
    run_direct({"git", "ls-files"}, tree);
    run_direct(find_args, tree);
  }
  bool ours_first = true;
  for (auto _ : st) {
    double o = 0, g = 0, f = 0;
    if (ours_first) {
      o = time_ms([&] { call_agent(line); });
      g = time_ms([&] { run_direct({"git", "ls-files"}, tree); });
      f = time_ms([&] { run_direct(find_args, tree); });
    } else {
      f = time_ms([&] { run_direct(find_args, tree); });
      g = time_ms([&] { run_direct({"git", "ls-files"}, tree); });
      o = time_ms([&] { call_agent(line); });
    }
    ours_first = !ours_first;
    git.add(o, g);
    find.add(o, f);
    st.SetIterationTime(o / 1000);
  }
  st.counters["ours_ms"] = bench::quantile(git.ours, 0.5);
  st.counters["git_ls_files_ms"] = bench::quantile(git.theirs, 0.5);
  st.counters["find_ms"] = bench::quantile(find.theirs, 0.5);
  const std::string label = "list_project_files (stops at 4,000 files), " + std::to_string(files) + " files";
  bench::summary_lines().push_back(git.line(label, ""));
  bench::summary_lines().push_back(find.line(label, ""));
}
BENCHMARK(BM_ListProjectFilesVsGitLsFilesAndFind)
    ->Arg(20000)
    ->Arg(150000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_RunSafeCommandTrueVsShTrue(benchmark::State& st) {
  const std::string line = request("run_safe_command", OJson{{"args", OJson{{"program", "sh"}, {"script", "true"}}}});
  Paired p{"run_safe_command", "sh -c true"};
  take_turns(st, p, [&] { call_agent(line); }, [&] { run_direct({"sh", "-c", "true"}, ""); });
  bench::summary_lines().push_back(p.line("run_safe_command of true", ""));
}
BENCHMARK(BM_RunSafeCommandTrueVsShTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velmo::bench::print_summary();
  std::error_code ec;
  for (const auto& f : velmo::made_folders()) std::filesystem::remove_all(f, ec);
  return 0;
}
