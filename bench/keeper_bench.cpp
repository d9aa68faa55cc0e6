// What a kept command costs beside a plain one, run through the process layer as the approved
// commands are, beneath the keeper program the program file carries (build/velmo-keeper):
//   BM_KeptTrueVsPlain: `sh -c true` beneath its keeper beside the same run without one; counter
//     ratio (median of the per-turn ratios; goal 1.5x or less);
//   BM_IdleKeepers: 200 kept `sleep 60` commands; counters pss_kb (a keeper's proportional memory,
//     the mean over all of them; goal 250 kB or less) and cpu_pct (the keepers' processor time over
//     5 s while the commands sleep, in percent of one core; goal about 0).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keeper/proc_stat.hpp"
#include "platform/process.hpp"
#include "support/proc_scan.hpp"

namespace {

using namespace velmo::platform;
using Clock = std::chrono::steady_clock;

SpawnSpec sh(const std::string& script, const std::string& tag) {
  SpawnSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  s.hold_tag = tag;
  return s;
}

double ms_of(const SpawnSpec& spec) {
  const auto t0 = Clock::now();
  run_captured(spec, RunLimits{});
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_KeptTrueVsPlain(benchmark::State& state) {
  use_keeper_program(VELMO_KEEPER_BIN);
  std::vector<double> ratios;
  for (auto _ : state) {
    const double plain = ms_of(sh("true", ""));
    const double kept = ms_of(sh("true", "bench-true"));
    ratios.push_back(kept / plain);
    state.SetIterationTime(kept / 1000.0);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_KeptTrueVsPlain)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// The keepers this process started: children whose first argument is the keeper's name.
std::vector<uint32_t> keepers() {
  std::vector<uint32_t> out;
  for (uint32_t pid : velmo::testing::pids_with_arg("velmo-keeper")) {
    const auto st = velmo::keeper::read_proc_stat(pid);
    if (st && st->ppid == ::getpid()) out.push_back(pid);
  }
  return out;
}

long pss_kb(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (f >> key) {
    if (key == "Pss:") {
      f >> kb;
      return kb;
    }
  }
  return 0;
}

// Clock ticks of processor time a process has used.
long long ticks(uint32_t pid) {
  const auto st = velmo::keeper::read_proc_stat(pid);
  return st ? static_cast<long long>(st->utime + st->stime) : 0;
}

void BM_IdleKeepers(benchmark::State& state) {
  use_keeper_program(VELMO_KEEPER_BIN);
  constexpr int kRuns = 200;
  for (auto _ : state) {
    auto stop = std::make_shared<RunStop>();
    RunLimits limits;
    limits.stop = stop;
    auto left = std::make_shared<std::atomic<int>>(kRuns);
    for (int i = 0; i < kRuns; ++i) run_captured_async(sh("sleep 60", "bench-idle"), limits, [left](RunResult) { --*left; });
    while (keepers().size() < kRuns) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Settled: every command has started.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto held = keepers();
    long pss = 0;
    long long before = 0, after = 0;
    for (uint32_t pid : held) {
      pss += pss_kb(pid);
      before += ticks(pid);
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (uint32_t pid : held) after += ticks(pid);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["pss_kb"] = static_cast<double>(pss) / static_cast<double>(held.size());
    state.counters["cpu_pct"] = 100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;
    stop->stop();
    while (*left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
BENCHMARK(BM_IdleKeepers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
