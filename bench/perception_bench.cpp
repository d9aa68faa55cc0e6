// Costs of the perception side: one foreground sample (the in-process X11 probe against spawning
// an external helper per sample), one world-model ingest of 2,000 events, and the resolver over
// 10,000 entities.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "support/journal_store.hpp"
#include "platform/platform.hpp"
#include "world_model/ingest.hpp"
#include "world_model/world.hpp"

// Xlib last: its macros clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace velmo::core;

extern char** environ;

namespace {

using namespace velmo;

std::string g_tmp;

// The benchmarks' perception store, and the world model's ingest state, new for every fresh store
// as after a restart.
store::Store g_store;
std::unique_ptr<world_model::WorldIngest> g_ingest;

void fresh_store(const std::string& name) {
  const auto path = std::filesystem::path(g_tmp) / name;
  std::filesystem::remove(path);
  if (auto opened = perception::testing::replace_store(g_store, path.string()); !opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().c_str());
    std::exit(1);
  }
  g_ingest = std::make_unique<world_model::WorldIngest>(g_store);
  world_model::ensure_world_schema(g_store);
}

// ---- foreground sample --------------------------------------------------------------------------

// One `xprop -root _NET_ACTIVE_WINDOW` child, output discarded: what a helper-per-sample costs.
void spawn_xprop() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("xprop"), const_cast<char*>("-root"), const_cast<char*>("_NET_ACTIVE_WINDOW"),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xprop", &fa, nullptr, argv, environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_ForegroundProbeX11(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(perception::probe_foreground_app(platform::real_platform()));
}

void BM_ForegroundSpawnXprop(benchmark::State& state) {
  for (auto _ : state) spawn_xprop();
}

// Both per iteration, timed apart, so the ratio comes out directly.
void BM_ForegroundSampleRatio(benchmark::State& state) {
  using clk = std::chrono::steady_clock;
  double probe_ns = 0, spawn_ns = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    benchmark::DoNotOptimize(perception::probe_foreground_app(platform::real_platform()));
    auto t1 = clk::now();
    spawn_xprop();
    auto t2 = clk::now();
    probe_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    spawn_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["x11_probe_us"] = probe_ns / n / 1000.0;
  state.counters["xprop_spawn_us"] = spawn_ns / n / 1000.0;
  state.counters["spawn_over_probe"] = probe_ns > 0 ? spawn_ns / probe_ns : 0;
}

// Gives the probe a window to report when no window manager names one.
struct ActiveWindow {
  Display* d = nullptr;
  Window w = 0;
  ActiveWindow() {
    d = XOpenDisplay(nullptr);
    if (!d) return;
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    if (n > 0) return;  // a window manager keeps it already
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("bench"), const_cast<char*>("Bench")};
    XSetClassHint(d, w, &hint);
    const std::string title = "perception bench window";
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    const unsigned long v = w;
    XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
    XSync(d, False);
  }
  ~ActiveWindow() {
    if (d && w) {
      XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
      XDestroyWindow(d, w);
    }
    if (d) XCloseDisplay(d);
  }
};

// ---- world model --------------------------------------------------------------------------------

void add_events(int n) {
  static const char* apps[] = {"Code", "Firefox", "Terminal", "Preview", "Slack", "Chrome"};
  perception::with_journal(g_store, [&](sql::Db& db) {
    db.transaction([&] {
      auto s = db.prepare("INSERT INTO events (ts, kind, app, window_title) VALUES (?1, 'foreground', ?2, ?3)");
      for (int i = 0; i < n; ++i) {
        const std::string app = apps[i % 6];
        const std::string title = "~/src/proj" + std::to_string(i % 40) + "/file" + std::to_string(i % 300) +
                                  ".rs — docs" + std::to_string(i % 25) + ".example.com — chat with user" +
                                  std::to_string(i % 9 == 0 ? 0 : 1);
        s.reset();
        s.bind_all(int64_t{1'000'000} + int64_t{i} * 30'000, app, title);
        s.run();
      }
    });
  });
}

void BM_WorldIngest2000Events(benchmark::State& state) {
  fresh_store("ingest.db");
  add_events(2000);
  for (auto _ : state) {
    state.PauseTiming();
    g_ingest->reset();
    state.ResumeTiming();
    benchmark::DoNotOptimize(g_ingest->run(0));
  }
  state.counters["events_per_s"] = benchmark::Counter(2000.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

// A busy stretch: 1,500 events from 7 applications, 200 ms apart, so every event falls within five
// minutes of all earlier ones and the co-occurrence edges dominate (about a million edge upserts).
void BM_WorldRefoldBusyJournal(benchmark::State& state) {
  fresh_store("refold.db");
  static const char* apps[] = {"Code", "Firefox", "Terminal", "Preview", "Slack", "Chrome", "Mail"};
  perception::with_journal(g_store, [&](sql::Db& db) {
    db.transaction([&] {
      auto s = db.prepare("INSERT INTO events (ts, kind, app, window_title) VALUES (?1, 'foreground', ?2, ?3)");
      for (int i = 0; i < 1500; ++i) {
        s.reset();
        s.bind_all(int64_t{1'000'000} + int64_t{i} * 200, apps[i % 7], "window " + std::to_string(i % 50));
        s.run();
      }
    });
  });
  // Another command's view: how long a one-row statement waits for the store while the run goes on.
  std::atomic<bool> running{false}, stop{false};
  double max_wait_ms = 0;
  std::thread other([&] {
    while (!stop) {
      if (!running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const auto t0 = std::chrono::steady_clock::now();
      perception::with_journal(g_store, [](sql::Db& db) { db.prepare("SELECT 1").run(); });
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (running) max_wait_ms = std::max(max_wait_ms, ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto _ : state) {
    state.PauseTiming();
    g_ingest->reset();
    state.ResumeTiming();
    running = true;
    benchmark::DoNotOptimize(g_ingest->run(0));
    running = false;
  }
  stop = true;
  other.join();
  state.counters["other_max_wait_ms"] = max_wait_ms;
}

void BM_WorldResolveOver10kEntities(benchmark::State& state) {
  fresh_store("resolve.db");
  const int64_t now = now_ms();
  perception::with_journal(g_store, [&](sql::Db& db) {
    db.transaction([&] {
      auto e = db.prepare(
          "INSERT INTO world_entities (kind, canonical, display, first_seen, last_seen, seen_count) "
          "VALUES (?1, ?2, ?2, ?3, ?3, ?4)");
      auto a = db.prepare("INSERT INTO world_aliases (entity_id, alias, weight) VALUES (?1, ?2, 1)");
      static const char* kinds[] = {"file", "url", "app", "person"};
      static const char* words[] = {"report", "budget", "notes", "design", "invoice", "roadmap", "会议记录"};
      for (int i = 0; i < 10'000; ++i) {
        const std::string canonical =
            std::string(words[i % 7]) + "-" + std::to_string(i) + (i % 4 == 0 ? ".pdf" : "");
        e.reset();
        e.bind_all(kinds[i % 4], canonical, now - int64_t{i} * 60'000, int64_t{1 + i % 50});
        e.run();
        a.reset();
        a.bind_all(db.last_insert_rowid(), canonical + " - alias");
        a.run();
      }
    });
  });
  const std::string queries[] = {"the quarterly report pdf", "会议记录", "roadmap-42"};
  const std::string& q = queries[state.range(0)];
  size_t hits = 0;
  for (auto _ : state) {
    auto r = world_model::world_resolve(g_store, q, std::nullopt, now);
    hits = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(q + " (" + std::to_string(hits) + " hits)");
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/velmo-perception-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_tmp = tmpl;

  benchmark::Initialize(&argc, argv);
  std::unique_ptr<ActiveWindow> window;
  const char* display = getenv("DISPLAY");
  if (display && *display) {
    window = std::make_unique<ActiveWindow>();
    benchmark::RegisterBenchmark("BM_ForegroundProbeX11", BM_ForegroundProbeX11);
    benchmark::RegisterBenchmark("BM_ForegroundSpawnXprop", BM_ForegroundSpawnXprop);
    benchmark::RegisterBenchmark("BM_ForegroundSampleRatio", BM_ForegroundSampleRatio);
  } else {
    std::fprintf(stderr, "no DISPLAY: the foreground sample benchmarks are skipped\n");
  }
  benchmark::RegisterBenchmark("BM_WorldIngest2000Events", BM_WorldIngest2000Events)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_WorldRefoldBusyJournal", BM_WorldRefoldBusyJournal)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_WorldResolveOver10kEntities", BM_WorldResolveOver10kEntities)
      ->DenseRange(0, 2)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  window.reset();
  perception::testing::drop_store(g_store);
  std::filesystem::remove_all(g_tmp);
  return 0;
}
