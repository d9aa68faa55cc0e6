// Local plane: the cost of a health sample beyond its pause, and listing a full process registry.
#include <benchmark/benchmark.h>

#include "command/managed_state.hpp"
#include "local_ops/local_ops.hpp"
#include "platform/platform.hpp"
#include "proc_registry/proc_registry.hpp"

namespace {

using namespace velmo;

// The real machine facts with the sampling pause taken out.
struct NoPause : platform::SystemInfo {
  std::shared_ptr<platform::SystemInfo> real = platform::proc_system_info();
  platform::OsFacts os() override { return real->os(); }
  std::vector<std::string> cpu_models() override { return real->cpu_models(); }
  std::optional<uint64_t> physical_cores() override { return real->physical_cores(); }
  platform::MemoryFacts memory() override { return real->memory(); }
  std::optional<platform::CpuTimes> cpu_times() override { return real->cpu_times(); }
  std::array<double, 3> load_average() override { return real->load_average(); }
  uint64_t boot_time() override { return real->boot_time(); }
  uint64_t process_count() override { return real->process_count(); }
  std::vector<platform::DiskRecord> disks() override { return real->disks(); }
  void pause_ms(uint64_t) override {}
  uint64_t monotonic_ms() override { return real->monotonic_ms(); }
};

void BM_HealthBeyondPause(benchmark::State& st) {
  platform::Platform p = platform::real_platform();
  p.system_info = std::make_shared<NoPause>();
  for (auto _ : st) benchmark::DoNotOptimize(local_ops::health_json(p));
}
BENCHMARK(BM_HealthBeyondPause)->Unit(benchmark::kMillisecond);

void BM_ListProcesses1000(benchmark::State& st) {
  proc_registry::ProcRegistry reg;
  for (uint32_t pid = 1000; pid < 2000; ++pid) {
    proc_registry::ProcRecord r;
    r.pid = pid;
    r.command = "npm run dev -- --port " + std::to_string(pid);
    r.started_at = proc_registry::iso_utc_seconds(1709294400 + (pid * 7919) % 1000);
    r.status = pid % 10 == 0 ? "exited" : "running";
    r.port_bindings = {static_cast<uint16_t>(pid + 3000)};
    r.session_id = "session-1";
    reg.entries[pid] = r;
  }
  for (auto _ : st) benchmark::DoNotOptimize(proc_registry::list_processes_json(reg, st.range(0) != 0));
}
BENCHMARK(BM_ListProcesses1000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DisksFromTheSystem(benchmark::State& st) {
  auto si = platform::proc_system_info();
  for (auto _ : st) benchmark::DoNotOptimize(local_ops::disks_json(*si));
}
BENCHMARK(BM_DisksFromTheSystem)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
