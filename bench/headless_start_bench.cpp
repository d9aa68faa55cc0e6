// A headless start as a client meets it: from starting `velmo-agent --headless` with its first
// request already waiting on standard input to reading that request's answer line, beside the
// floor, a small C program linked with the same libraries that reads one line and answers it
// (build/bench/start_floor). The two start in turns. Also the processor time each start took
// (user + system, from the start to its end after the answer, measured once the input closes).
// Goal: the program <= 60 ms on an idle machine.
//
// The data folders are a fresh set made for the run; the first (unmeasured) start creates them,
// as a user's first start does, and the measured starts find them, as every later start does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "paired.hpp"

extern char** environ;

namespace {

using velmo::bench::Paired;

constexpr const char* kRequest = "{\"id\":0,\"cmd\":\"orvu_is_killed\"}\n";
constexpr const char* kAnswerPrefix = "{\"id\":0,";

std::string g_data_root;

struct Start {
  double answer_ms = 0;  // the start to the answer line
  double cpu_ms = 0;     // user + system time of the whole run
};

// Starts `program` (with `arg` when given) with the request waiting on its input and the run's
// data folders, reads up to the answer line, then closes its input and collects it.
Start start_once(const char* program, const char* arg) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  if (write(in[1], kRequest, std::strlen(kRequest)) != static_cast<ssize_t>(std::strlen(kRequest))) std::abort();
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_CACHE_HOME=") ||
        v.starts_with("XDG_STATE_HOME="))
      continue;
    env_s.emplace_back(*e);
  }
  for (const char* d : {"DATA", "CONFIG", "CACHE", "STATE"}) {
    std::string lower = d;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    env_s.push_back(std::string("XDG_") + d + "_HOME=" + g_data_root + "/" + lower);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program)};
  if (arg) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, program, &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "%s ended before it answered\n", program);
      std::abort();
    }
    got.append(buf, static_cast<size_t>(n));
    const size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      if (!got.starts_with(kAnswerPrefix)) {
        got.erase(0, nl + 1);  // an event line
        continue;
      }
      break;
    }
  }
  Start s;
  s.answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  close(in[1]);
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  s.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  return s;
}

Start agent_start() { return start_once(VELMO_AGENT_BIN, "--headless"); }
Start floor_start() { return start_once(VELMO_START_FLOOR_BIN, nullptr); }

void BM_HeadlessStartVsFloor(benchmark::State& st) {
  for (int i = 0; i < 2; ++i) {
    agent_start();
    floor_start();
  }
  Paired answer{"velmo-agent --headless", "the floor"};
  Paired cpu{"velmo-agent --headless", "the floor"};
  bool agent_first = true;
  for (auto _ : st) {
    Start a, f;
    if (agent_first) {
      a = agent_start();
      f = floor_start();
    } else {
      f = floor_start();
      a = agent_start();
    }
    agent_first = !agent_first;
    answer.add(a.answer_ms, f.answer_ms);
    cpu.add(a.cpu_ms, f.cpu_ms);
    st.SetIterationTime(a.answer_ms / 1000);
  }
  using velmo::bench::quantile;
  st.counters["agent_ms"] = quantile(answer.ours, 0.5);
  st.counters["floor_ms"] = quantile(answer.theirs, 0.5);
  st.counters["agent_cpu_ms"] = quantile(cpu.ours, 0.5);
  st.counters["floor_cpu_ms"] = quantile(cpu.theirs, 0.5);
  auto& lines = velmo::bench::summary_lines();
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "headless start to its first answer: %.1f ms (middle half %.1f-%.1f, range %.1f-%.1f; goal <= 60 ms idle)",
                quantile(answer.ours, 0.5), quantile(answer.ours, 0.25), quantile(answer.ours, 0.75),
                quantile(answer.ours, 0), quantile(answer.ours, 1));
  lines.push_back(buf);
  lines.push_back(answer.line("  beside the floor", ""));
  lines.push_back(cpu.line("  processor time of the whole run", ""));
}
BENCHMARK(BM_HeadlessStartVsFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/velmo-start-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_data_root = tmpl;
  for (const char* d : {"data", "config", "cache", "state"}) mkdir((g_data_root + "/" + d).c_str(), 0700);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velmo::bench::print_summary();
  std::error_code ec;
  std::filesystem::remove_all(g_data_root, ec);
  return 0;
}
