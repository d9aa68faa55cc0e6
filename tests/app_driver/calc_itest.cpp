// LibreOffice Calc (GTK 3) under the test session's accessibility bus: its grid reports 2^31 cells,
// and an element query must neither walk it nor have Calc walk it. Calc is started once for the
// whole program (it takes a while) and ended by its pid.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "actions/actions_fixture.hpp"
#include "app_driver/ax_search.hpp"
#include "desktop_session.hpp"
#include "keeper/proc_stat.hpp"
#include "platform/accessibility.hpp"

namespace velmo {
namespace {

using testing::ActionsTest;
using testing::Child;
using testing::wait_until;
using namespace std::chrono_literals;

// CPU time a process has used (user and system), in clock ticks; nullopt once it is gone.
std::optional<long long> cpu_ticks(pid_t pid) {
  const auto st = keeper::read_proc_stat(pid);
  if (!st) return std::nullopt;
  return static_cast<long long>(st->utime + st->stime);
}

// Resident memory in MiB; nullopt once the process is gone.
std::optional<long long> rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) / 1024;
  return std::nullopt;
}

// Whether the process used under a tenth of one core over the last `window`: sampled now and
// after it.
bool idle_over(pid_t pid, std::chrono::milliseconds window) {
  const auto before = cpu_ticks(pid);
  std::this_thread::sleep_for(window);
  const auto after = cpu_ticks(pid);
  if (!before || !after) return false;
  const double ticks_per_ms = static_cast<double>(::sysconf(_SC_CLK_TCK)) / 1000.0;
  return static_cast<double>(*after - *before) < 0.1 * ticks_per_ms * static_cast<double>(window.count());
}

class CalcTest : public ActionsTest {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    testing::set_accessibility_switch(true);
    wm = new Child();
    wm->start({"openbox", "--sm-disable"});
    profile = std::filesystem::temp_directory_path() / ("velmo-calc-" + std::to_string(::getpid()));
    // A first start makes the profile and starts itself again; that is done ahead, headless.
    (void)testing::run_program({"/usr/lib/libreoffice/program/soffice.bin", "--headless", "--terminate_after_init",
                                "-env:UserInstallation=file://" + profile.string()});
    calc = new Child();
    // soffice.bin itself (not its launcher), so the child's pid is the application's.
    calc->start({"/usr/lib/libreoffice/program/soffice.bin", "--calc", "--norestore", "--nologo", "-env:UserInstallation=file://" + profile.string()},
                {{"SAL_USE_VCLPLUGIN", "gtk3"}, {"GTK_MODULES", "gail:atk-bridge"}}, {"NO_AT_BRIDGE"});
  }
  static void TearDownTestSuite() {
    delete calc;
    calc = nullptr;
    delete wm;
    wm = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
  }
  void SetUp() override {
    ActionsTest::SetUp();
    // The real desktop and the real clock: the search's own time budget holds here.
    platform = platform::real_platform();
    if (!calc) GTEST_SKIP() << "no display";
    pid = static_cast<uint32_t>(calc->pid());
    // Calc is up once its menu bar shows (a first start takes a while).
    app_driver::UiElementQuery ready;
    ready.name = "Tools";
    ready.role = "Menu";
    ASSERT_TRUE(wait_until(
        [&] {
          auto app = platform.accessibility->application(pid);
          return app && app_driver::find_ax_element(app, ready, 0, quick_limits());
        },
        240s))
        << "Calc did not show its menu bar";
    if (!wait_until([&] { return perception::probe_foreground_app(platform).pid == pid; }, 5s))
      set_foreground_pid(pid);
  }
  // Limits for the test's own looks into the tree: the menu bar is near the top.
  static app_driver::SearchLimits quick_limits() {
    app_driver::SearchLimits l;
    l.max_nodes = 2000;
    return l;
  }
  core::OJson ui(const std::string& cmd, core::Json a) {
    a["token"] = "approve:itest";
    return call(cmd, {{"a", a}});
  }

  uint32_t pid = 0;
  static inline Child* wm = nullptr;
  static inline Child* calc = nullptr;
  static inline std::filesystem::path profile;
};

TEST_F(CalcTest, AMenuQueryIsAnsweredAndCalcIsIdleAfterIt) {
  // The queries that must find their menu get a budget a loaded machine cannot run out of; the
  // query for a name that is nowhere keeps the real one below. How fast Calc answers is the element
  // search benchmark's to say.
  state.service<app_driver::UiSearchSettings>().time_budget = std::chrono::seconds(60);
  auto r = ui("orvu_ui_get_bounds", {{"name", "File"}, {"role", "Menu"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["matched_name"], "File") << r.dump();
  // Calc settles: under a tenth of a core over two seconds, within a generous limit; its memory
  // stays where it was, and it still answers.
  EXPECT_TRUE(wait_until([&] { return idle_over(static_cast<pid_t>(pid), 2s); }, 90s))
      << "Calc kept working after the query";
  const auto rss = rss_mib(static_cast<pid_t>(pid));
  ASSERT_TRUE(rss) << "Calc is gone";
  EXPECT_LT(*rss, 1024) << "Calc grew to " << *rss << " MiB";
  auto again = ui("orvu_ui_get_bounds", {{"name", "Tools"}, {"role", "Menu"}});
  EXPECT_EQ(again["ok"], true) << again.dump();
  state.service<app_driver::UiSearchSettings>() = app_driver::UiSearchSettings{};
  // A name that is nowhere: the grid is not read, and the search gives up at its cap (Calc answers
  // slowly, so it gets more than an ordinary application); Calc answers and settles again.
  auto none = ui("orvu_ui_click", {{"name", "No such control"}});
  EXPECT_EQ(none["ok"], false) << none.dump();
  // The grid passed over is said as such, with its number of cells.
  EXPECT_NE(none["error"].get<std::string>().find(" cells was not read (its cells cannot be addressed by name)"),
            std::string::npos)
      << none.dump();
  EXPECT_TRUE(wait_until([&] { return idle_over(static_cast<pid_t>(pid), 2s); }, 90s));
}

}  // namespace
}  // namespace velmo
