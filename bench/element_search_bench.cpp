// The element commands' search beside plain clients that look for the same element in the same
// run: a pyatspi walk that stops at the first match, on a GTK 3 application of about 750 nodes
// (Geany) and on a Qt application that offers no Collection (FeatherPad); a libatspi walk on
// Chromium pages of growing size; the time of each against the plain client's (median of the
// per-call ratios, goal 1.0 or less; 1.2 on a loaded machine), also on GTK 4 (gnome-calculator and
// header bars, goal 1.5) and LibreOffice Calc, which answers slowly. And the worst call on big trees
// with the elements it read, against the element budget and the time cap: LibreOffice Calc (a grid
// of 2^31 cells) and a 20,000-row list. Needs a desktop session:
//   tests/run-session.sh build/bench/element_search_bench
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/app_driver/desktop_session.hpp"
#include "app_driver/ax_search.hpp"
#include "platform/accessibility.hpp"
#include "platform/atspi_ptr.hpp"
#include "platform/platform.hpp"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A page of `rows` list items ("Row 0" ...) and a button after them, the element looked for.
std::string page_of(int rows) {
  std::string p = "<!doctype html><html><head><title>Rows</title></head><body><ul>";
  for (int i = 0; i < rows; ++i) p += "<li>Row " + std::to_string(i) + "</li>";
  return p + "</ul><button>Place order</button></body></html>";
}

struct Chromium {
  testing::Child child;
  httplib::Server server;
  std::thread serving;
  std::filesystem::path profile;
  platform::AxElementPtr app;
  ~Chromium() {
    app.reset();
    child.stop();
    server.stop();
    if (serving.joinable()) serving.join();
    std::error_code ec;
    if (!profile.empty()) std::filesystem::remove_all(profile, ec);
  }
};

std::unique_ptr<Chromium> chromium_on(std::string page, const std::string& ready) {
  auto r = std::make_unique<Chromium>();
  r->server.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  const int port = r->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return nullptr;
  r->serving = std::thread([s = &r->server] { s->listen_after_bind(); });
  r->profile = std::filesystem::temp_directory_path() / ("velmo-bench-search-" + std::to_string(::getpid()));
  r->child.start({"chromium", "--no-sandbox", "--force-renderer-accessibility", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--user-data-dir=" + r->profile.string(), "http://127.0.0.1:" + std::to_string(port) + "/"},
                 {{"GTK_MODULES", "gail:atk-bridge"}}, {"NO_AT_BRIDGE"});
  app_driver::UiElementQuery q;
  q.name = ready;
  const bool up = testing::wait_until(
      [&] {
        r->app = platform::real_platform().accessibility->application(static_cast<uint32_t>(r->child.pid()));
        return r->app && app_driver::find_ax_element(r->app, q, 0);
      },
      90s);
  return up ? std::move(r) : nullptr;
}

// The plain client: libatspi straight, a pre-order walk from the application that stops at the
// first element with the name and role, reading names and children one call at a time.
bool plain_find(AtspiAccessible* a, const char* name, AtspiRole role, int depth) {
  GError* err = nullptr;
  gchar* n = atspi_accessible_get_name(a, &err);
  g_clear_error(&err);
  const bool hit = n && std::strcmp(n, name) == 0 && atspi_accessible_get_role(a, nullptr) == role;
  g_free(n);
  if (hit) return true;
  if (depth >= 16) return false;
  const gint count = atspi_accessible_get_child_count(a, &err);
  g_clear_error(&err);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &err);
    g_clear_error(&err);
    if (!c) continue;
    const bool found = plain_find(c, name, role, depth + 1);
    g_object_unref(c);
    if (found) return true;
  }
  return false;
}

// The application's accessible for a pid, for the plain client.
AtspiAccessible* plain_app(pid_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint n = atspi_accessible_get_child_count(desktop, nullptr);
  AtspiAccessible* out = nullptr;
  for (gint i = 0; i < n && !out; ++i) {
    AtspiAccessible* a = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (a && atspi_accessible_get_process_id(a, nullptr) == static_cast<guint>(pid))
      out = a;
    else if (a)
      g_object_unref(a);
  }
  g_object_unref(desktop);
  return out;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void skip(benchmark::State& state, const char* why) {
  state.SkipWithError(why);
  for (auto _ : state) {
  }
}

bool desktop() {
  return std::getenv("DISPLAY") && platform::real_platform().accessibility->trusted() &&
         testing::set_accessibility_switch(true);
}

// Our search beside the plain client for the button after `rows` list items.
void BM_SearchBesidePlainClient(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  auto r = chromium_on(page_of(static_cast<int>(state.range(0))), "Place order");
  if (!r) return skip(state, "chromium did not show the page");
  app_driver::UiElementQuery q;
  q.name = "Place order";
  q.role = "Button";
  auto clock = platform::steady_clock();
  std::vector<double> ratios;
  double ours_total = 0, plain_total = 0;
  size_t nodes = 0;
  bool all_found = true;
  // Both start from the process id, as a command does.
  auto run_ours = [&] {
    const auto t0 = Clock::now();
    auto app = platform::real_platform().accessibility->application(static_cast<uint32_t>(r->child.pid()));
    auto out = app_driver::search_application(app, q, std::nullopt, app_driver::ui_search_limits(*clock));
    all_found = all_found && out.best && out.best->score >= out.best_possible;
    return ms_since(t0);
  };
  auto run_plain = [&] {
    std::lock_guard lk(platform::atspi_mutex());
    const auto t1 = Clock::now();
    AtspiAccessible* a = plain_app(r->child.pid());
    all_found = all_found && a && plain_find(a, "Place order", ATSPI_ROLE_PUSH_BUTTON, 0);
    const double ms = ms_since(t1);
    if (a) g_object_unref(a);
    return ms;
  };
  // The two take turns going first, so neither profits from what the other left in a cache.
  bool ours_first = true;
  for (auto _ : state) {
    double ours = 0, plain = 0;
    if (ours_first) {
      ours = run_ours();
      plain = run_plain();
    } else {
      plain = run_plain();
      ours = run_ours();
    }
    ours_first = !ours_first;
    ours_total += ours;
    plain_total += plain;
    ratios.push_back(ours / std::max(plain, 1e-3));
  }
  // The size of the tree, counted once by the plain walk.
  {
    std::lock_guard lk(platform::atspi_mutex());
    std::function<void(AtspiAccessible*)> count = [&](AtspiAccessible* a) {
      ++nodes;
      const gint n = atspi_accessible_get_child_count(a, nullptr);
      for (gint i = 0; i < n; ++i)
        if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) {
          count(c);
          g_object_unref(c);
        }
    };
    if (AtspiAccessible* a = plain_app(r->child.pid())) {
      count(a);
      g_object_unref(a);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["median_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["ours_ms"] = ours_total / std::max<double>(1, static_cast<double>(ratios.size()));
  state.counters["plain_ms"] = plain_total / std::max<double>(1, static_cast<double>(ratios.size()));
  state.counters["found"] = all_found ? 1 : 0;
}
BENCHMARK(BM_SearchBesidePlainClient)->Arg(50)->Arg(200)->Arg(500)->Arg(900)->Unit(benchmark::kMillisecond)->Iterations(15);

// An application started with accessibility on, found on the bus by its pid.
struct App {
  testing::Child child;
  platform::AxElementPtr app;
};

std::unique_ptr<App> start_app(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
                               const std::string& ready) {
  auto r = std::make_unique<App>();
  env["GTK_MODULES"] = "gail:atk-bridge";
  env["QT_ACCESSIBILITY"] = "1";
  env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  if (!r->child.start(argv, env, {"NO_AT_BRIDGE"})) return nullptr;
  app_driver::UiElementQuery q;
  q.name = ready;
  const bool up = testing::wait_until(
      [&] {
        r->app = platform::real_platform().accessibility->application(static_cast<uint32_t>(r->child.pid()));
        return r->app && app_driver::find_ax_element(r->app, q, 0);
      },
      240s);
  return up ? std::move(r) : nullptr;
}

constexpr const char* kWalkerScript = VELMO_SOURCE_DIR "/bench/pyatspi_walk.py";

// The pyatspi walker (bench/pyatspi_walk.py) over one process, kept running between walks so its
// start is not measured.
class PyatspiWalker {
 public:
  explicit PyatspiWalker(pid_t pid) {
    std::vector<std::string> argv = {"/usr/bin/python3", kWalkerScript};
    argv.push_back(std::to_string(pid));
    child_.start(argv);
  }
  // One walk: whether it found the element, and its milliseconds.
  std::pair<bool, double> walk(const std::string& name, const std::string& atspi_role) {
    child_.send(name + "\t" + atspi_role);
    auto line = child_.wait_line("", 60s);
    if (!line) return {false, 0};
    int found = 0;
    double ms = 0;
    std::sscanf(line->c_str(), "%d %lf", &found, &ms);
    return {found == 1, ms};
  }

 private:
  testing::PipedChild child_;
};

struct Target {
  std::string name, control_type, atspi_role;
};

// The elements looked for in one application.
struct AppTargets {
  const App& app;
  std::vector<Target> targets;
};

// Our search beside the pyatspi walk for each target, taking turns going first; the targets are
// numbered in the order they are listed, over every application.
void search_beside_pyatspi(benchmark::State& state, const std::vector<AppTargets>& apps) {
  auto clock = platform::steady_clock();
  std::vector<std::unique_ptr<PyatspiWalker>> walkers;
  std::vector<std::pair<size_t, Target>> targets;  // the application's index, the target
  for (size_t ai = 0; ai < apps.size(); ++ai) {
    walkers.push_back(std::make_unique<PyatspiWalker>(apps[ai].app.child.pid()));
    for (const Target& t : apps[ai].targets) targets.emplace_back(ai, t);
  }
  std::vector<double> ratios;
  std::vector<std::vector<double>> per_target(targets.size());
  double ours_total = 0, plain_total = 0, worst = 0;
  bool all_found = true;
  // Each element is looked for in both orders, alternately: with an even number of elements, one
  // flag flipped per call would always put the same client first for the same element.
  size_t round = 0;
  for (auto _ : state) {
    ++round;
    for (size_t ti = 0; ti < targets.size(); ++ti) {
      const bool ours_first = (round + ti) % 2 == 0;
      const App& a = apps[targets[ti].first].app;
      PyatspiWalker& walker = *walkers[targets[ti].first];
      const Target& t = targets[ti].second;
      app_driver::UiElementQuery q;
      q.name = t.name;
      q.role = t.control_type.empty() ? std::nullopt : std::optional<std::string>(t.control_type);
      double ours = 0;
      auto run_ours = [&] {
        const auto t0 = Clock::now();
        auto app = platform::real_platform().accessibility->application(static_cast<uint32_t>(a.child.pid()));
        auto out = app_driver::search_application(app, q, std::nullopt, app_driver::ui_search_limits(*clock));
        all_found = all_found && out.best && out.best->score >= out.best_possible;
        ours = ms_since(t0);
      };
      std::pair<bool, double> plain;
      if (ours_first) {
        run_ours();
        plain = walker.walk(t.name, t.atspi_role);
      } else {
        plain = walker.walk(t.name, t.atspi_role);
        run_ours();
      }
      all_found = all_found && plain.first;
      ours_total += ours;
      plain_total += plain.second;
      worst = std::max(worst, ours);
      ratios.push_back(ours / std::max(plain.second, 1e-3));
      per_target[ti].push_back(ratios.back());
    }
  }
  std::sort(ratios.begin(), ratios.end());
  // The median per element looked for, in the order they are listed.
  for (size_t ti = 0; ti < per_target.size(); ++ti) {
    auto& r = per_target[ti];
    std::sort(r.begin(), r.end());
    if (!r.empty()) state.counters["median_" + std::to_string(ti)] = r[r.size() / 2];
  }
  const double n = std::max<double>(1, static_cast<double>(ratios.size()));
  state.counters["median_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["ours_ms"] = ours_total / n;
  state.counters["pyatspi_ms"] = plain_total / n;
  state.counters["ours_worst_ms"] = worst;
  state.counters["found"] = all_found ? 1 : 0;
}

void search_beside_pyatspi(benchmark::State& state, const App& a, const std::vector<Target>& targets) {
  search_beside_pyatspi(state, {{a, targets}});
}

// Geany (GTK 3, about 750 nodes): a page tab in view, a menu item of a closed menu (a full walk:
// no showing element carries it), a status line near the end of the tree.
void BM_Gtk3BesidePyatspiWalk(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  auto a = start_app({"geany", "--new-instance"}, {}, "Scribble");
  if (!a) return skip(state, "geany did not start");
  search_beside_pyatspi(state, *a,
                        {{"Scribble", "TabItem", "page tab"},
                         {"Go to Line...", "MenuItem", "menu item"},
                         {"Compiler", "TabItem", "page tab"}});
}
BENCHMARK(BM_Gtk3BesidePyatspiWalk)->Unit(benchmark::kMillisecond)->Iterations(10);

// FeatherPad (Qt 5, no Collection interface).
void BM_QtBesidePyatspiWalk(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  // Qt joins the accessibility bus through the root window's AT_SPI_BUS, as a desktop publishes it.
  (void)std::system("addr=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
                    "org.a11y.Bus.GetAddress | tr -d ' ') && xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS \"$addr\"");
  auto a = start_app({"featherpad"}, {}, "Jump to");
  if (!a) return skip(state, "featherpad did not join the accessibility bus");
  search_beside_pyatspi(state, *a, {{"Jump to", "Button", "push button"}, {"Menu", "Button", "push button"}});
}
BENCHMARK(BM_QtBesidePyatspiWalk)->Unit(benchmark::kMillisecond)->Iterations(10);

// gnome-calculator 43 (GTK 4: no "showing" state below the window, buttons 9 levels down, places
// relative to the window) in its basic mode, or null with the reason in `why`.
std::unique_ptr<App> start_calculator(const char*& why) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!config) {
    why = "no XDG_CONFIG_HOME";
    return nullptr;
  }
  const std::filesystem::path dir = std::filesystem::path(config) / "glib-2.0" / "settings";
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen((dir / "keyfile").c_str(), "w");
  if (!f) {
    why = "no settings file";
    return nullptr;
  }
  std::fputs("[org/gnome/calculator]\nrefresh-interval=0\nbutton-mode='basic'\n", f);
  std::fclose(f);
  auto a = start_app({"gnome-calculator"}, {{"GSETTINGS_BACKEND", "keyfile"}}, "7");
  if (!a) why = "gnome-calculator did not start";
  return a;
}

// gnome-calculator's keypad and its window.
void BM_Gtk4BesidePyatspiWalk(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  const char* why = nullptr;
  auto a = start_calculator(why);
  if (!a) return skip(state, why);
  search_beside_pyatspi(state, *a, {{"7", "", ""}, {"=", "", ""}, {"Calculator", "Window", "frame"}});
}
BENCHMARK(BM_Gtk4BesidePyatspiWalk)->Unit(benchmark::kMillisecond)->Iterations(10);

// Buttons of GTK 4 header bars, the first thing in their window: gnome-calculator's "Undo" and its
// window's "Close", and "Open" and "Save" of a small window with a header bar of its own
// (tests/app_driver/fixtures/many_labels.py).
void BM_Gtk4HeaderBarBesidePyatspiWalk(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  const char* why = nullptr;
  auto calc = start_calculator(why);
  if (!calc) return skip(state, why);
  auto bar = start_app({"/usr/bin/python3", VELMO_SOURCE_DIR "/tests/app_driver/fixtures/many_labels.py", "4",
                        "headerbar", "0"},
                       {}, "Close Document");
  if (!bar) return skip(state, "the header bar window did not start");
  search_beside_pyatspi(state, {{*calc, {{"Undo", "Button", "push button"}, {"Close", "Button", "push button"}}},
                                {*bar, {{"Open", "Button", "push button"}, {"Save", "Button", "push button"}}}});
}
BENCHMARK(BM_Gtk4HeaderBarBesidePyatspiWalk)->Unit(benchmark::kMillisecond)->Iterations(10);

// The Calc profile made ahead, headless: a first start makes it and starts itself again.
std::unique_ptr<App> start_calc(const std::filesystem::path& profile) {
  (void)testing::run_program({"/usr/lib/libreoffice/program/soffice.bin", "--headless", "--terminate_after_init",
                              "-env:UserInstallation=file://" + profile.string()});
  return start_app({"/usr/lib/libreoffice/program/soffice.bin", "--calc", "--norestore", "--nologo",
                    "-env:UserInstallation=file://" + profile.string()},
                   {{"SAL_USE_VCLPLUGIN", "gtk3"}}, "Tools");
}

// LibreOffice Calc beside the plain walk (it answers slowly, single answers taking long while it
// builds a part of its tree): a menu of its menu bar and a tool bar button near the end of the
// tree (about 1,850 elements besides the grid).
void BM_CalcBesidePyatspiWalk(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  const auto profile = std::filesystem::temp_directory_path() / ("velmo-bench-calc-" + std::to_string(::getpid()));
  auto a = start_calc(profile);
  if (!a) return skip(state, "Calc did not start");
  search_beside_pyatspi(state, *a, {{"Tools", "Menu", "menu"}, {"Save", "Button", "push button"}});
  a.reset();
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
}
BENCHMARK(BM_CalcBesidePyatspiWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

// LibreOffice Calc: its grid reports 2^31 cells. The worst call of a menu query, a name that is
// nowhere, and a cell name, and the most elements one read.
void BM_CalcWorstCallWithinBudget(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  const auto profile = std::filesystem::temp_directory_path() / ("velmo-bench-calc-" + std::to_string(::getpid()));
  auto a = start_calc(profile);
  if (!a) return skip(state, "Calc did not start");
  auto clock = platform::steady_clock();
  double worst = 0;
  size_t calls = 0, found = 0, most_read = 0;
  for (auto _ : state) {
    for (const auto& [name, role] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"File", "Menu"}, {"No such control", std::nullopt}, {"B7", std::nullopt}}) {
      app_driver::UiElementQuery q;
      q.name = name;
      q.role = role;
      const auto t0 = Clock::now();
      auto app = platform::real_platform().accessibility->application(static_cast<uint32_t>(a->child.pid()));
      auto out = app_driver::search_application(app, q, std::nullopt, app_driver::ui_search_limits(*clock));
      worst = std::max(worst, ms_since(t0));
      most_read = std::max(most_read, out.visited);
      ++calls;
      found += out.best && out.best->score >= out.best_possible;
    }
  }
  state.counters["worst_ms"] = worst;
  state.counters["most_read"] = static_cast<double>(most_read);
  state.counters["budget"] = static_cast<double>(app_driver::kSearchNodeBudget);
  state.counters["cap_ms"] = static_cast<double>(app_driver::kSearchTimeCap.count());
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["found"] = static_cast<double>(found);
  a.reset();
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
}
BENCHMARK(BM_CalcWorstCallWithinBudget)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every call on a 20,000-row list: a name that is nowhere (the whole element budget is spent), and
// a row near the end of the list by name and role (past the budget: not found, and cut).
void BM_SearchHugeListWithinBudget(benchmark::State& state) {
  if (!desktop()) return skip(state, "no accessibility bus");
  auto r = chromium_on(page_of(20000), "Place order");
  if (!r) return skip(state, "chromium did not show the page");
  auto clock = platform::steady_clock();
  app_driver::UiElementQuery missing;
  missing.name = "No such control";
  app_driver::UiElementQuery row;
  row.name = "Row 19990";
  row.role = "ListItem";
  double worst = 0;
  size_t cut = 0, found = 0, calls = 0, most_read = 0;
  for (auto _ : state) {
    for (const auto* q : {&missing, &row}) {
      const auto t0 = Clock::now();
      auto out = app_driver::search_application(r->app, *q, std::nullopt, app_driver::ui_search_limits(*clock));
      worst = std::max(worst, ms_since(t0));
      most_read = std::max(most_read, out.visited);
      ++calls;
      cut += out.cut;
      found += out.best && out.best->score >= out.best_possible;
    }
  }
  state.counters["worst_ms"] = worst;
  state.counters["most_read"] = static_cast<double>(most_read);
  state.counters["budget"] = static_cast<double>(app_driver::kSearchNodeBudget);
  state.counters["cap_ms"] = static_cast<double>(app_driver::kSearchTimeCap.count());
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["cut"] = static_cast<double>(cut);
  state.counters["row_found"] = static_cast<double>(found);
  // After the large walks the application is still found by its process id.
  state.counters["reachable_after"] =
      platform::real_platform().accessibility->application(static_cast<uint32_t>(r->child.pid())) ? 1 : 0;
}
BENCHMARK(BM_SearchHugeListWithinBudget)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velmo

BENCHMARK_MAIN();
