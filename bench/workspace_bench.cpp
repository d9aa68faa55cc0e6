// The workspace commands beside the programs they stand for, each pair measured in the same run:
// list_project_files vs `git ls-files`, git_status vs the git commands it runs, run_safe_command
// of `true` vs spawning `sh -c true`. Counters: ours_ms, direct_ms and ratio (ours / direct).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "command/dispatcher.hpp"

extern char** environ;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct NullApp final : AppHandle {
  bool emit_all(std::string_view, const OJson&) override { return true; }
  bool emit_to(std::string_view, std::string_view, const OJson&) override { return true; }
  WindowOps* window(std::string_view) override { return nullptr; }
  void allow_fs_directory(const std::string&) override {}
  void run_on_ui(std::function<void()> fn) override { fn(); }
};

// The whole command path: argument reading, dispatch, the runtime's task and its answer.
struct Commands {
  CommandTable table;
  NullApp app;
  ManagedState state;
  Dispatcher dispatcher{table, app, state, nullptr, platform::real_platform()};
  Commands() { register_all_commands(table); }
  std::string call(const std::string& cmd, const Json& args) {
    std::promise<std::pair<bool, std::string>> done;
    auto answer = done.get_future();
    dispatcher.invoke(cmd, args, Responder([&done](bool ok, std::string text) { done.set_value({ok, std::move(text)}); }));
    auto [ok, text] = answer.get();
    if (!ok) std::abort();  // a failing command would measure nothing
    return text;
  }
};

Commands& commands() {
  static Commands c;
  return c;
}

// Runs a program directly (PATH lookup, output read to its end) and waits for it.
std::string run_direct(const std::vector<std::string>& argv, const std::string& cwd) {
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
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return out;
}

void sh(const std::string& script) {
  if (std::system(script.c_str()) != 0) std::abort();
}

std::string make_temp(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// `files` files in folders of 100, committed to a fresh repository.
std::string make_repo(const std::string& prefix, int files) {
  std::string root = make_temp(prefix);
  for (int i = 0; i < files; ++i) {
    fs::path dir = fs::path(root) / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\nsecond line\n";
  }
  sh("cd '" + root + "' && git init -q . && git add -A && git -c user.name=b -c user.email=b@example.invalid " +
     "commit -qm base");
  return root;
}

struct Pair {
  double ours = 0, direct = 0;
  void report(benchmark::State& st) const {
    const double n = static_cast<double>(st.iterations());
    st.counters["ours_ms"] = ours / n;
    st.counters["direct_ms"] = direct / n;
    st.counters["ratio"] = direct > 0 ? ours / direct : 0;
  }
};

template <class F>
double time_ms(F fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_ListProjectFilesVsGitLsFiles(benchmark::State& st) {
  static const std::string tree = make_repo("velmo-bench-list", 4000);
  const Json args = {{"path", tree}, {"limit", 4000}};
  Pair p;
  for (auto _ : st) {
    p.ours += time_ms([&] { benchmark::DoNotOptimize(commands().call("list_project_files", args)); });
    p.direct += time_ms([&] { benchmark::DoNotOptimize(run_direct({"git", "ls-files"}, tree)); });
  }
  p.report(st);
}
BENCHMARK(BM_ListProjectFilesVsGitLsFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusVsItsGitCommands(benchmark::State& st) {
  static const std::string repo = [] {
    std::string r = make_repo("velmo-bench-status", 10000);
    // 100 changes: 40 edited, 30 edited and staged, 30 new.
    for (int i = 0; i < 70; ++i) {
      std::ofstream(fs::path(r) / ("d" + std::to_string(i)) / ("f" + std::to_string(i * 100) + ".txt"), std::ios::app)
          << "changed\n";
    }
    for (int i = 0; i < 30; ++i) std::ofstream(fs::path(r) / ("new" + std::to_string(i) + ".txt")) << "new\n";
    std::string add = "cd '" + r + "' && git add";
    for (int i = 40; i < 70; ++i) add += " d" + std::to_string(i) + "/f" + std::to_string(i * 100) + ".txt";
    sh(add);
    return r;
  }();
  const Json args = {{"path", repo}};
  const std::vector<std::vector<std::string>> steps = {
      {"git", "rev-parse", "--is-inside-work-tree"},
      {"git", "rev-parse", "--abbrev-ref", "HEAD"},
      {"git", "rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"},
      {"git", "diff", "--numstat", "--cached"},
      {"git", "diff", "--numstat"},
      {"git", "status", "--porcelain", "-uall"},
  };
  Pair p;
  for (auto _ : st) {
    p.ours += time_ms([&] { benchmark::DoNotOptimize(commands().call("git_status", args)); });
    p.direct += time_ms([&] {
      for (const auto& s : steps) benchmark::DoNotOptimize(run_direct(s, repo));
    });
  }
  p.report(st);
}
BENCHMARK(BM_GitStatusVsItsGitCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunSafeCommandTrueVsShTrue(benchmark::State& st) {
  const Json args = {{"args", {{"program", "sh"}, {"script", "true"}}}};
  Pair p;
  for (auto _ : st) {
    p.ours += time_ms([&] { benchmark::DoNotOptimize(commands().call("run_safe_command", args)); });
    p.direct += time_ms([&] { benchmark::DoNotOptimize(run_direct({"sh", "-c", "true"}, "")); });
  }
  p.report(st);
}
BENCHMARK(BM_RunSafeCommandTrueVsShTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmo


BENCHMARK_MAIN();
