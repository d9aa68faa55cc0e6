// Element search over the accessibility trees of real applications: Chromium on a page of 3,000
// table rows (about 15,000 nodes: the walk must stop at its budgets), and the median search on
// gnome-calculator, Mousepad and a small form page. Needs a desktop session:
//   tests/run-session.sh build/bench/ui_automation_bench
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../tests/app_driver/desktop_session.hpp"
#include "app_driver/ax_search.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"

namespace velmo {
namespace {

using namespace std::chrono_literals;

std::string big_page() {
  std::string p = "<!doctype html><html><head><title>Rows</title></head><body><table>";
  for (int i = 0; i < 3000; ++i)
    p += "<tr><td>Row " + std::to_string(i) + "</td><td><button>Edit " + std::to_string(i) + "</button></td></tr>";
  return p + "</table><button>Place order</button></body></html>";
}

constexpr const char* kFormPage =
    "<!doctype html><html><head><title>Order form</title></head><body><input aria-label=\"Customer name\">"
    "<label><input type=checkbox>Gift wrap</label><select size=3 aria-label=Shipping><option>Standard</option>"
    "<option>Express</option></select><button>Place order</button></body></html>";

bool desktop() { return std::getenv("DISPLAY") && platform::real_platform().accessibility->trusted(); }

// One application started for a benchmark and ended with it.
struct Running {
  testing::Child child;
  httplib::Server server;
  std::thread serving;
  std::filesystem::path profile;
  platform::AxElementPtr app;
  ~Running() {
    app.reset();
    child.stop();
    server.stop();
    if (serving.joinable()) serving.join();
    std::error_code ec;
    if (!profile.empty()) std::filesystem::remove_all(profile, ec);
  }
  bool wait_for(const std::string& name) {
    app_driver::UiElementQuery q;
    q.name = name;
    return testing::wait_until(
        [&] {
          app = platform::real_platform().accessibility->application(static_cast<uint32_t>(child.pid()));
          return app && app_driver::find_ax_element(app, q, 0);
        },
        60s);
  }
};

const std::map<std::string, std::string> kAppEnv = {{"GTK_MODULES", "gail:atk-bridge"}, {"GSETTINGS_BACKEND", "keyfile"}};

std::unique_ptr<Running> chromium_on(std::string page) {
  auto r = std::make_unique<Running>();
  r->server.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  const int port = r->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return nullptr;
  r->serving = std::thread([s = &r->server] { s->listen_after_bind(); });
  r->profile = std::filesystem::temp_directory_path() / ("velmo-bench-chromium-" + std::to_string(::getpid()));
  r->child.start({"chromium", "--no-sandbox", "--force-renderer-accessibility", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--user-data-dir=" + r->profile.string(), "http://127.0.0.1:" + std::to_string(port) + "/"},
                 kAppEnv, {"NO_AT_BRIDGE"});
  if (!r->wait_for("Place order")) return nullptr;
  return r;
}

std::unique_ptr<Running> calculator() {
  auto r = std::make_unique<Running>();
  if (const char* cfg = std::getenv("XDG_CONFIG_HOME")) {
    const auto dir = std::filesystem::path(cfg) / "glib-2.0" / "settings";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "keyfile") << "[org/gnome/calculator]\nrefresh-interval=0\nbutton-mode='basic'\n";
  }
  r->child.start({"gnome-calculator"}, kAppEnv, {"NO_AT_BRIDGE"});
  if (!r->wait_for("7")) return nullptr;
  return r;
}

std::unique_ptr<Running> mousepad() {
  auto r = std::make_unique<Running>();
  r->child.start({"mousepad", "--disable-server"}, kAppEnv, {"NO_AT_BRIDGE"});
  if (!r->wait_for("File")) return nullptr;
  return r;
}

void skip(benchmark::State& state, const char* why) {
  state.SkipWithError(why);
  for (auto _ : state) {
  }
}

// The element commands' search (budgets on the real clock) for `name` in `r`'s application.
void search(benchmark::State& state, Running& r, const std::string& name, const char* role) {
  app_driver::UiElementQuery q;
  q.name = name;
  if (role) q.role = role;
  auto clock = platform::steady_clock();
  double worst_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto m = app_driver::find_in_application(r.app, q, std::nullopt, app_driver::ui_search_limits(*clock));
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(m);
  }
  state.counters["worst_ms"] = worst_ms;
}

void BM_SearchChromium3000RowPage(benchmark::State& state) {
  if (!desktop() || !testing::set_accessibility_switch(true)) return skip(state, "no accessibility bus");
  auto r = chromium_on(big_page());
  if (!r) return skip(state, "chromium did not show the page");
  // A name that is nowhere: the walk runs until a budget stops it (5,000 nodes or 400 ms).
  search(state, *r, "No such control", "Button");
  state.counters["budget_ms"] = static_cast<double>(app_driver::kSearchTimeBudget.count());
}
BENCHMARK(BM_SearchChromium3000RowPage)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SearchCalculator(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  auto r = calculator();
  if (!r) return skip(state, "gnome-calculator did not start");
  search(state, *r, "7", "Button");
}
BENCHMARK(BM_SearchCalculator)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly();

void BM_SearchMousepad(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  auto r = mousepad();
  if (!r) return skip(state, "mousepad did not start");
  search(state, *r, "Edit", "MenuItem");
}
BENCHMARK(BM_SearchMousepad)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly();

void BM_SearchFormPage(benchmark::State& state) {
  if (!desktop() || !testing::set_accessibility_switch(true)) return skip(state, "no accessibility bus");
  auto r = chromium_on(kFormPage);
  if (!r) return skip(state, "chromium did not show the page");
  search(state, *r, "Place order", "Button");
}
BENCHMARK(BM_SearchFormPage)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly();

}  // namespace
}  // namespace velmo

BENCHMARK_MAIN();
