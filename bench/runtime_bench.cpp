// How long a quick asynchronous command (list_project_files on a small folder) takes while slow
// ones are in flight: 16 run_safe_command calls of `sleep 6`, more than the runtime has workers.
// Run it on two cores to see what a small machine sees:
//   taskset -c 0,1 build/bench/runtime_bench
// Counters: first_ms (the first quick call after the slow ones were sent), mean_ms and max_ms;
// the same quick call with nothing else in flight is the baseline.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "command/dispatcher.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSlowCalls = 16;
constexpr const char* kSlowScript = "sleep 6";

struct NullApp final : AppHandle {
  bool emit_all(std::string_view, const OJson&) override { return true; }
  bool emit_to(std::string_view, std::string_view, const OJson&) override { return true; }
  WindowOps* window(std::string_view) override { return nullptr; }
  void allow_fs_directory(const std::string&) override {}
  void run_on_ui(std::function<void()> fn) override { fn(); }
};

struct Commands {
  CommandTable table;
  NullApp app;
  ManagedState state;
  Dispatcher dispatcher{table, app, state, nullptr, platform::real_platform()};
  Commands() { app::register_all_commands(table); }
  void call(const std::string& cmd, const Json& args) {
    std::promise<bool> done;
    auto answer = done.get_future();
    dispatcher.invoke(cmd, args, Responder([&done](bool ok, std::string) { done.set_value(ok); }));
    if (!answer.get()) std::abort();  // a failing command would measure nothing
  }
};

Commands& commands() {
  static Commands c;
  return c;
}

const std::string& small_folder() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "velmo-bench-runtime-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    for (int i = 0; i < 50; ++i) std::ofstream(fs::path(tmpl) / ("f" + std::to_string(i) + ".txt")) << i;
    return tmpl;
  }();
  return dir;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void quick_calls(benchmark::State& st) {
  const Json args = {{"path", small_folder()}, {"limit", 100}};
  double total = 0, first = -1, worst = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    commands().call("list_project_files", args);
    const double ms = ms_since(t0);
    if (first < 0) first = ms;
    worst = std::max(worst, ms);
    total += ms;
  }
  st.counters["first_ms"] = first;
  st.counters["mean_ms"] = total / static_cast<double>(st.iterations());
  st.counters["max_ms"] = worst;
}

void BM_QuickCallAlone(benchmark::State& st) { quick_calls(st); }
BENCHMARK(BM_QuickCallAlone)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuickCallWithSlowCallsInFlight(benchmark::State& st) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  const Json slow = {{"args", {{"program", "sh"}, {"script", kSlowScript}}}};
  for (int i = 0; i < kSlowCalls; ++i)
    commands().dispatcher.invoke("run_safe_command", slow, Responder([answered](bool, std::string) { ++*answered; }));
  // Give the slow calls a moment to take up whatever threads they take.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  quick_calls(st);
  st.counters["slow_in_flight"] = kSlowCalls - *answered;
  while (*answered < kSlowCalls) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
BENCHMARK(BM_QuickCallWithSlowCallsInFlight)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmo

BENCHMARK_MAIN();
