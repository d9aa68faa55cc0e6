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
  register_all_commands(t);
  t.sync("bench_echo_limit", [](ArgReader& a, CallContext&) -> OJson { return a.opt_u64("limit").value_or(0); });
  NullApp app;
  ManagedState state;
  Dispatcher d(t, app, state);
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
  register_all_commands(t);
  for (auto _ : st) benchmark::DoNotOptimize(t.find("perception_set_foreground_enablex"));
}
BENCHMARK(BM_NameMatchMiss);

// A headless agent child with pipes.
struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  Child() {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) || pipe2(b, O_CLOEXEC)) std::abort();  // the child keeps only 0, 1, 2
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      setenv("XDG_DATA_HOME", "/tmp/velmo-bench-data", 1);
      execl(VELMO_AGENT_BIN, VELMO_AGENT_BIN, "--headless", nullptr);
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in = fdopen(a[1], "w");
    out = fdopen(b[0], "r");
  }
  std::string roundtrip(const std::string& line) {
    fputs(line.c_str(), in);
    fputc('\n', in);
    fflush(in);
    char buf[4096];
    // skip event lines
    for (;;) {
      if (!fgets(buf, sizeof buf, out)) return "";
      if (std::strncmp(buf, "{\"id\"", 5) == 0) return buf;
    }
  }
  long rss_kb() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
  ~Child() {
    fclose(in);
    int status;
    waitpid(pid, &status, 0);
    fclose(out);
  }
};

void BM_DispatchTrivialThroughHeadless(benchmark::State& st) {
  Child c;
  c.roundtrip(R"({"id":0,"cmd":"orvu_hide_overlay"})");  // started and answering
  for (auto _ : st) benchmark::DoNotOptimize(c.roundtrip(R"({"id":1,"cmd":"orvu_hide_overlay","args":{}})"));
}
BENCHMARK(BM_DispatchTrivialThroughHeadless)->UseRealTime();

void BM_IdleResidentMemory(benchmark::State& st) {
  Child c;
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
