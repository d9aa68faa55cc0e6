// The foreground watcher driven by a scripted foreground window and a manual clock.
#include <gtest/gtest.h>

#include <deque>

#include "perception/foreground.hpp"
#include "perception_fixture.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

// One answer of the window probe and the clock's time when it is read (0 leaves the clock alone).
struct Probe {
  platform::X11Foreground window;
  int64_t ts = 1;
};

Probe fg(std::optional<std::string> app, std::optional<std::string> title, int64_t ts = 1) {
  Probe p;
  p.window.app = std::move(app);
  p.window.title = std::move(title);
  if (p.window.app) p.window.pid = 4242;
  p.ts = ts;
  return p;
}

class PerceptionForegroundTest : public PerceptionStoreTest {
 protected:
  // Scripts the probe; each probe takes the next answer (the last one repeats).
  void script(std::vector<Probe> answers) {
    auto q = std::make_shared<std::deque<Probe>>(answers.begin(), answers.end());
    probes = std::make_shared<int>(0);
    auto counter = probes;
    auto clock = fakes->clock;
    fakes->foreground->script = [q, counter, clock]() -> std::optional<platform::X11Foreground> {
      ++*counter;
      Probe p = q->front();
      if (q->size() > 1) q->pop_front();
      if (p.ts) clock->now = p.ts;
      return p.window;
    };
  }
  std::vector<OJson> foreground_events() {
    std::vector<OJson> out;
    for (const auto& e : app.events) {
      if (e.name == "orvu:foreground") {
        EXPECT_EQ(e.target, "*");
        out.push_back(e.payload);
      }
    }
    return out;
  }
  std::shared_ptr<int> probes = std::make_shared<int>(0);
};

TEST_F(PerceptionForegroundTest, JournalsAndEmitsOnlyChanges) {
  struct Case {
    std::string name;
    std::vector<Probe> seq;
    size_t rows;
  };
  const Case cases[] = {
      {"A,B,A", {fg("A", "t"), fg("B", "t"), fg("A", "t")}, 3},
      {"A,A,A", {fg("A", "t"), fg("A", "t"), fg("A", "t")}, 1},
      {"pid and time alone are no change", {fg("A", "t", 1), fg("A", "t", 2)}, 1},
      {"title change", {fg("A", "t1"), fg("A", "t2")}, 2},
      {"nothing known writes nothing", {fg(std::nullopt, std::nullopt), fg(std::nullopt, std::nullopt)}, 0},
      {"app without title once", {fg("A", std::nullopt), fg("A", std::nullopt)}, 1},
      {"a gap keeps the previous key", {fg("A", "t"), fg(std::nullopt, std::nullopt), fg("A", "t")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM events");
    app.events.clear();
    script(c.seq);
    perception::ForegroundWatcher w(journal(), app, platform, kill_switch(), state.service<perception::PerceptionSwitches>());
    for (size_t i = 0; i < c.seq.size(); ++i) w.sample();
    EXPECT_EQ(call("perception_recent_events", {{"kind", "foreground"}}).size(), c.rows);
    EXPECT_EQ(foreground_events().size(), c.rows);
  }
}

TEST_F(PerceptionForegroundTest, RowAndEventCarryTheProbe) {
  script({fg("Code", "main.rs | x")});
  perception::ForegroundWatcher w(journal(), app, platform, kill_switch(), state.service<perception::PerceptionSwitches>());
  EXPECT_TRUE(w.sample());
  auto rows = call("perception_recent_events");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "foreground");
  EXPECT_EQ(rows[0]["app"], "Code");
  EXPECT_EQ(rows[0]["window_title"], "main.rs | x");
  EXPECT_TRUE(rows[0]["detail"].is_null());
  auto ev = foreground_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(dump_json(ev[0]), R"({"app":"Code","app_path":null,"window_title":"main.rs | x","pid":4242,"ts_ms":1})");
}

TEST_F(PerceptionForegroundTest, PausedWatcherDoesNotProbeAndResumesWithItsKey) {
  script({fg("A", "t")});
  perception::ForegroundWatcher w(journal(), app, platform, kill_switch(), state.service<perception::PerceptionSwitches>());
  w.sample();
  EXPECT_EQ(*probes, 1);
  call("orvu_set_killed", {{"killed", true}});
  w.sample();
  call("perception_set_foreground_enabled", {{"enabled", false}});
  call("orvu_set_killed", {{"killed", false}});
  w.sample();
  EXPECT_EQ(*probes, 1);
  call("perception_set_foreground_enabled", {{"enabled", true}});
  EXPECT_FALSE(w.sample());  // same app and title as before the pause
  EXPECT_EQ(*probes, 2);
  EXPECT_EQ(foreground_events().size(), 1u);
}

TEST_F(PerceptionForegroundTest, LoopSamplesEveryHalfSecondOnTheInjectedClock) {
  script({fg("A", "1", 0), fg("A", "2", 0), fg("A", "2", 0), fg("B", "2", 0)});
  ManualClock& clock = *fakes->clock;
  clock.sleep_limit = 4;
  perception::foreground_watch_loop(journal(), app, platform, kill_switch(), state.service<perception::PerceptionSwitches>(),
                                    {});
  EXPECT_EQ(clock.now, 2000);
  EXPECT_EQ(clock.sleeps, 4);
  EXPECT_EQ(*probes, 4);
  EXPECT_EQ(foreground_events().size(), 3u);
}

TEST_F(PerceptionForegroundTest, SnapshotIgnoresKillSwitchAndEmptiesAreAbsent) {
  script({fg("", "", 77)});
  call("orvu_set_killed", {{"killed", true}});
  call("perception_set_foreground_enabled", {{"enabled", false}});
  EXPECT_EQ(dump_json(call("perception_snapshot")),
            R"({"app":null,"app_path":null,"window_title":null,"pid":null,"ts_ms":77})");
  EXPECT_EQ(*probes, 1);
}

TEST_F(PerceptionForegroundTest, WithoutDisplayTheRealProbeReportsNothing) {
  platform.foreground = platform::make_x11_foreground_probe(platform::fixed_environment({}));
  fakes->clock->now = 5;
  auto f = perception::probe_foreground_app(platform);
  EXPECT_FALSE(f.app);
  EXPECT_FALSE(f.window_title);
  EXPECT_FALSE(f.pid);
  EXPECT_EQ(f.ts_ms, 5);
}

}  // namespace
}  // namespace velmo::testing
