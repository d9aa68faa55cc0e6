// The kill switch while the assistant has slow work running: the time from turning the switch on
// until a memory query running a statement that would step for ever has answered. The query runs as a front end runs a command that waits on the outside
// world, on a thread of its own; the switch is turned on through its command.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "core/json.hpp"
#include "memory/lib.hpp"
#include "memory/query.hpp"
#include "memory_cmd/commands.hpp"
#include "perception/commands.hpp"
#include "perception/journal.hpp"
#include "support/fake_app.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace {

using namespace velmo;
namespace fs = std::filesystem;

// Steps until its deadline (two seconds) or a stop.
constexpr const char* kLongCall = "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) as c from n";

OJson call(const CommandTable& table, ManagedState& state, platform::Platform& p, testing::FakeApp& app,
           const std::string& name, const Json& args) {
  const Command* c = table.find(name);
  ArgReader a(args, c->name);
  CallContext ctx{app, state, p};
  return c->fn(a, ctx);
}

void BM_KillSwitchDuringLongSqlCall(benchmark::State& st) {
  const fs::path dir = fs::temp_directory_path() / ("velmo-kill-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  CommandTable table;
  velmo::memory_cmd::register_memory_commands(table);
  perception::register_perception_commands(table);
  ManagedState state;
  platform::Platform p;
  testing::FakeApp app;
  if (Status opened = state.service<memory::Memory>().open(dir.string(), "bench"); !opened) {
    st.SkipWithError(opened.error().c_str());
    return;
  }
  auto& kill = state.service<perception::KillSwitch>();

  for (auto _ : st) {
    kill.set_flag(false);
    auto query = std::async(std::launch::async, [&] {
      return call(table, state, p, app, "memory_query", {{"sql", kLongCall}});
    });
    while (memory::queries_in_flight() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Well inside the long call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    call(table, state, p, app, "orvu_set_killed", {{"killed", true}});
    OJson answer = query.get();
    const auto took = std::chrono::steady_clock::now() - started;
    st.SetIterationTime(std::chrono::duration<double>(took).count());
    if (answer.dump().find("kill switch") == std::string::npos) st.SkipWithError("not stopped by the kill switch");
  }
  kill.set_flag(false);
  fs::remove_all(dir);
}
BENCHMARK(BM_KillSwitchDuringLongSqlCall)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
