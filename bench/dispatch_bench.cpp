// Dispatch cost of a trivial command (argument read + dispatch + answer), in process and through
// headless mode, and the resident memory of the idle back end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/commands.hpp"
#include "command/dispatcher.hpp"
#include "headless_child.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

struct NullApp final : AppHandle {
  bool emit_all(std::string_view, const OJson&) override { return true; }
  bool emit_to(std::string_view, std::string_view, const OJson&) override { return true; }
  WindowOps* window(std::string_view) override { return nullptr; }
  void allow_fs_directory(const std::string&) override {}
  void run_on_ui(std::function<void()> fn) override { fn(); }
};

void BM_DispatchTrivialInProcess(benchmark::State& st) {
  CommandTable t;
  app::register_all_commands(t);
  t.sync("bench_echo_limit", [](ArgReader& a, CallContext&) -> OJson { return a.opt_u64("limit").value_or(0); });
  NullApp app;
  ManagedState state;
  Dispatcher d(t, app, state, nullptr, platform::real_platform());
  Json args = {{"limit", 25}};
  std::string out;
  for (auto _ : st) {
    d.invoke("bench_echo_limit", args, Responder([&](bool, std::string text) { out = std::move(text); }));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DispatchTrivialInProcess);

void BM_NameMatchMiss(benchmark::State& st) {
  CommandTable t;
  app::register_all_commands(t);
  for (auto _ : st) benchmark::DoNotOptimize(t.find("perception_set_foreground_enablex"));
}
BENCHMARK(BM_NameMatchMiss);

void BM_DispatchTrivialThroughHeadless(benchmark::State& st) {
  bench::HeadlessChild c;
  c.roundtrip(R"({"id":0,"cmd":"orvu_hide_overlay"})");  // started and answering
  for (auto _ : st) benchmark::DoNotOptimize(c.roundtrip(R"({"id":1,"cmd":"orvu_hide_overlay","args":{}})"));
}
BENCHMARK(BM_DispatchTrivialThroughHeadless)->UseRealTime();

void BM_IdleResidentMemory(benchmark::State& st) {
  bench::HeadlessChild c;
  c.roundtrip(R"({"id":0,"cmd":"orvu_hide_overlay"})");
  usleep(300 * 1000);  // let the background threads settle into their sleep
  long kb = 0;
  for (auto _ : st) kb = c.rss_kb();
  st.counters["rss_MiB"] = static_cast<double>(kb) / 1024.0;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

}  // namespace
}  // namespace velmo

BENCHMARK_MAIN();
