// Element search, a real accessibility walk and the planner context document.
//
// The real walk needs an accessibility bus (run it inside tests/run-session.sh); without one it is
// skipped. Its window is this program started again with VELMO_ACTIONS_BENCH_WINDOW set.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app_driver/ax_search.hpp"
#include "core/clock.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "support/journal_store.hpp"
#include "planner_ctx/planner_ctx.hpp"
#include "platform/accessibility.hpp"
#include "platform/foreground_x11.hpp"
#include "platform/platform.hpp"
#include "world_model/world.hpp"

using namespace velmo::core;

namespace {

using namespace velmo;

// ---- a window to walk (child side) --------------------------------------------------------------------

int run_bench_window() {
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Velmo Bench Window");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_container_add(GTK_CONTAINER(win), box);
  for (int i = 0; i < 40; ++i) {
    std::string label = "Button " + std::to_string(i);
    gtk_box_pack_start(GTK_BOX(box), gtk_button_new_with_label(label.c_str()), FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), gtk_button_new_with_label("Press Me"), FALSE, FALSE, 0);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

const bool g_is_window = [] {
  if (std::getenv("VELMO_ACTIONS_BENCH_WINDOW")) ::_exit(run_bench_window());
  return false;
}();

// ---- a fake tree ----------------------------------------------------------------------------------------

class Node : public platform::AxElement {
 public:
  std::map<std::string, std::string> attrs;
  std::vector<platform::AxElementPtr> kids;
  platform::StrAttr string_attr(std::string_view name) override {
    auto it = attrs.find(std::string(name));
    return it == attrs.end() ? platform::StrAttr::absent() : platform::StrAttr::of(it->second);
  }
  platform::ChildrenAttr children() override {
    platform::ChildrenAttr c;
    c.state = platform::ChildrenAttr::State::Array;
    c.items = kids;
    return c;
  }
  int perform_action(std::string_view) override { return 0; }
  int set_string(std::string_view, std::string_view) override { return 0; }
  int set_bool(std::string_view, bool) override { return 0; }
  std::optional<std::vector<std::string>> action_names() override { return std::vector<std::string>{}; }
  platform::PairAttr position() override { return {}; }
  platform::PairAttr size() override { return {}; }
  bool is_secure_text() override { return false; }
};

// About 5,000 elements within the search depth: 5 windows x 10 groups x 10 panes x 10 controls.
std::shared_ptr<Node> make_tree() {
  auto root = std::make_shared<Node>();
  root->attrs["AXRole"] = "AXApplication";
  int n = 1;
  for (int w = 0; w < 5; ++w) {
    auto win = std::make_shared<Node>();
    win->attrs = {{"AXRole", "AXWindow"}, {"AXTitle", "Window " + std::to_string(w)}};
    root->kids.push_back(win);
    for (int g = 0; g < 10; ++g) {
      auto grp = std::make_shared<Node>();
      grp->attrs = {{"AXRole", "AXGroup"}};
      win->kids.push_back(grp);
      for (int p = 0; p < 10; ++p) {
        auto pane = std::make_shared<Node>();
        pane->attrs = {{"AXRole", "AXGroup"}, {"AXDescription", "Pane " + std::to_string(p)}};
        grp->kids.push_back(pane);
        for (int c = 0; c < 9; ++c) {
          auto ctl = std::make_shared<Node>();
          ctl->attrs = {{"AXRole", c % 2 ? "AXButton" : "AXStaticText"},
                        {"AXTitle", "Control " + std::to_string(n++) + " Save As"}};
          pane->kids.push_back(ctl);
        }
      }
    }
  }
  return root;
}

void BM_ElementSearchFakeTree(benchmark::State& state) {
  auto tree = make_tree();
  app_driver::UiElementQuery q;
  q.name = "save";
  q.role = "Button";
  for (auto _ : state) {
    auto m = app_driver::find_ax_element(tree, q, 0);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ElementSearchFakeTree)->Unit(benchmark::kMillisecond);

// ---- a real walk --------------------------------------------------------------------------------------------

void BM_AtspiWalkOfAWindow(benchmark::State& state) {
  if (!std::getenv("DISPLAY") || !platform::real_platform().accessibility->trusted()) {
    state.SkipWithError("no accessibility bus");
    for (auto _ : state) {
    }
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VELMO_ACTIONS_BENCH_WINDOW", "1", 1);
    ::execl("/proc/self/exe", "bench-window", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  platform::AxElementPtr app;
  for (int i = 0; i < 200 && !app; ++i) {
    app = platform::real_platform().accessibility->application(static_cast<uint32_t>(pid));
    if (!app) usleep(50000);
  }
  app_driver::UiElementQuery q;
  q.name = "Press Me";
  if (!app) {
    state.SkipWithError("the window did not appear on the accessibility bus");
    for (auto _ : state) {
    }
  } else {
    for (auto _ : state) {
      auto m = app_driver::find_ax_element(app, q, 0);
      benchmark::DoNotOptimize(m);
    }
  }
  app.reset();
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}
BENCHMARK(BM_AtspiWalkOfAWindow)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- planner context ------------------------------------------------------------------------------------------

void BM_PlannerContextPopulatedWorld(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-bench-XXXXXX").string();
  store::Store journal;
  if (!mkdtemp(tmpl.data()) || !perception::testing::replace_store(journal, tmpl + "/perception.db")) {
    state.SkipWithError("no store");
    for (auto _ : state) {
    }
    return;
  }
  world_model::ensure_world_schema(journal);
  const int64_t now = now_ms();
  perception::with_journal(journal, [&](sql::Db& db) {
    db.transaction([&] {
      auto ins = db.prepare(
          "INSERT INTO world_entities (kind, canonical, display, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?4)");
      const char* kinds[] = {"file", "url", "person", "app", "project"};
      for (int k = 0; k < 5; ++k)
        for (int i = 0; i < 2000; ++i) {
          ins.reset();
          ins.bind_all(std::string(kinds[k]), std::string(kinds[k]) + "/" + std::string(60, 'x') + std::to_string(i),
                       std::optional<std::string>(), now - i * 1000);
          ins.run();
        }
    });
  });
  // The real bundle with a made-up frontmost window.
  struct LongTitle : platform::ForegroundProbe {
    std::optional<platform::X11Foreground> active_window(std::chrono::milliseconds) override {
      platform::X11Foreground f;
      f.app = "Editor";
      f.title = std::string(4000, 't');
      f.pid = 1234;
      return f;
    }
  };
  platform::Platform p = platform::real_platform();
  p.foreground = std::make_shared<LongTitle>();
  for (auto _ : state) {
    auto doc = planner_ctx::planner_context(p, journal, true);
    benchmark::DoNotOptimize(doc);
  }
  perception::testing::drop_store(journal);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_PlannerContextPopulatedWorld)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
