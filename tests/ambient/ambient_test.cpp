// Ambient tasks: the time-pattern grammar, the task table and the scheduler on an injected clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>

#include "ambient/ambient.hpp"
#include "perception/perception_fixture.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

using ambient::AmbientTask;

// Pins the process time zone for one test.
struct TzGuard {
  std::optional<std::string> old;
  explicit TzGuard(const char* tz) {
    if (const char* v = getenv("TZ")) old = v;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (old) setenv("TZ", old->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

// Epoch ms of a UTC wall-clock time.
int64_t utc(int year, int mon, int day, int hour, int min, int sec = 0, int ms = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

std::tm local_tm(int min, int hour, int mday, int mon, int wday) {
  std::tm t{};
  t.tm_min = min;
  t.tm_hour = hour;
  t.tm_mday = mday;
  t.tm_mon = mon - 1;
  t.tm_wday = wday;
  t.tm_year = 125;
  return t;
}

TEST(AmbientCron, FieldGrammar) {
  struct Case {
    const char* field;
    int64_t value, low, high;
    bool match;
  };
  const Case cases[] = {
      {"*", 37, 0, 59, true},
      {"*/15", 0, 0, 59, true},
      {"*/15", 45, 0, 59, true},
      {"*/15", 7, 0, 59, false},
      {"*/2", 1, 1, 31, true},  // steps count from the low end
      {"*/2", 3, 1, 31, true},
      {"*/2", 2, 1, 31, false},
      {"*/0", 0, 0, 59, false},
      {"*/x", 0, 0, 59, false},
      {"*/-5", 0, 0, 59, false},
      {"*/+5", 10, 0, 59, true},
      {"0-5,30", 0, 0, 59, true},
      {"0-5,30", 5, 0, 59, true},
      {"0-5,30", 6, 0, 59, false},
      {"0-5,30", 30, 0, 59, true},
      {"0-99", 59, 0, 59, true},  // clamped to the range
      {"5-3", 4, 0, 59, false},
      {"-5", 5, 0, 59, false},
      {"-5", 0, 0, 59, false},
      {"5-", 5, 0, 59, false},
      {"1-10/2", 1, 0, 59, false},
      {"*,5", 5, 0, 59, true},
      {"*,5", 3, 0, 59, false},  // "*" is special only as the whole field
      {"x,3", 3, 0, 59, true},
      {"+5", 5, 0, 59, true},
      {"05", 5, 0, 59, true},
      {"+-5", -5, -10, 59, false},
      {"7", 0, 0, 6, false},  // no 7 for Sunday
      {"99999999999999999999", 0, 0, 59, false},
      {"", 0, 0, 59, false},
      {"1,,2", 2, 0, 59, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ambient::cron_field_matches(c.field, c.value, c.low, c.high), c.match)
        << "field '" << c.field << "' value " << c.value;
  }
}

TEST(AmbientCron, WholePatterns) {
  const auto mon_9 = local_tm(0, 9, 3, 2, 1);   // Monday 3 Feb, 09:00
  const auto sun_9 = local_tm(0, 9, 2, 2, 0);   // Sunday 2 Feb
  const auto mon_1st = local_tm(0, 9, 1, 9, 1); // Monday 1 Sep
  struct Case {
    const char* spec;
    std::tm t;
    bool match;
  };
  const Case cases[] = {
      {"0 9 * * 1-5", mon_9, true},  {"0 9 * * 1-5", sun_9, false}, {"0 9 * * 0", sun_9, true},
      {"0 9 * * 7", sun_9, false},   {"0 9 1 * 1", mon_9, false},   {"0 9 1 * 1", mon_1st, true},
      {"0 9 * *", mon_9, false},     {"0 9 * * * *", mon_9, false}, {"  0\t9  * *   *  ", mon_9, true},
      {"0 9 * 2 *", mon_9, true},    {"0 9 * 3 *", mon_9, false},   {"1 9 * * *", mon_9, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ambient::cron_matches(c.spec, c.t), c.match) << c.spec;
}

class AmbientTest : public PerceptionStoreTest {
 protected:
  AmbientTask task(std::string id, std::string kind, std::string spec, bool enabled = true) {
    return AmbientTask{id, "name " + id, std::move(kind), std::move(spec), "{}", enabled, std::nullopt, 0};
  }
  std::vector<OJson> fired_events() {
    std::vector<OJson> out;
    for (const auto& e : app.events)
      if (e.name == "orvu:ambient-fire") out.push_back(e.payload);
    return out;
  }
  AmbientTask stored(const std::string& id) {
    for (auto& t : ambient::list_ambient_tasks(journal()))
      if (t.id == id) return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }
};

TEST_F(AmbientTest, DefaultTasksAreSeededDisabledOnlyIntoAnEmptyTable) {
  const auto defaults = ambient::default_ambient_tasks();
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0].action_spec.size(), 128u);
  EXPECT_EQ(defaults[1].action_spec.size(), 39u);
  EXPECT_EQ(defaults[2].action_spec.size(), 26u);

  ambient::seed_default_tasks(journal());
  auto list = call("ambient_list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Daily Downloads summary");
  EXPECT_EQ(list[1]["name"], "Disk-full guard");
  EXPECT_EQ(list[2]["name"], "Hydrate context on Cursor/Code open");
  for (const auto& t : list) {
    EXPECT_EQ(t["enabled"], false);
    EXPECT_TRUE(t["last_run_ts"].is_null());
    EXPECT_EQ(t["runs_total"], 0);
  }
  EXPECT_EQ(dump_json(list[1]),
            R"({"id":"disk_full_guard","name":"Disk-full guard","trigger_kind":"cron","trigger_spec":"*/30 * * * *",)"
            R"("action_spec":"{\"kind\":\"disk_check\",\"threshold_gb\":10}","enabled":false,"last_run_ts":null,)"
            R"("runs_total":0})");

  // A table with one task of the user's gets nothing; an emptied one gets the defaults again.
  for (const char* id : {"downloads_daily_summary", "disk_full_guard"}) call("ambient_delete", {{"id", id}});
  ambient::seed_default_tasks(journal());
  EXPECT_EQ(call("ambient_list").size(), 1u);
  call("ambient_delete", {{"id", "hydrate_editor_context"}});
  ambient::seed_default_tasks(journal());
  EXPECT_EQ(call("ambient_list").size(), 3u);
}

TEST_F(AmbientTest, UpsertKeepsCountersOfAnExistingTask) {
  call("ambient_upsert", {{"task", {{"id", "t1"}, {"name", "b"}, {"trigger_kind", "cron"}, {"trigger_spec", "* * * * *"},
                                    {"action_spec", "{}"}, {"enabled", true}, {"last_run_ts", 55}, {"runs_total", 5}}}});
  auto t = stored("t1");
  EXPECT_EQ(t.runs_total, 5);  // a new id keeps the given counters
  EXPECT_EQ(t.last_run_ts, 55);
  call("ambient_upsert",
       {{"task", Json::array({"t1", "renamed", "focus", "code", "{\"k\":1}", false, nullptr, 0})}});
  t = stored("t1");
  EXPECT_EQ(t.name, "renamed");
  EXPECT_EQ(t.trigger_kind, "focus");
  EXPECT_FALSE(t.enabled);
  EXPECT_EQ(t.runs_total, 5);
  EXPECT_EQ(t.last_run_ts, 55);

  EXPECT_TRUE(call("ambient_toggle", {{"id", "t1"}, {"enabled", true}}).is_null());
  EXPECT_TRUE(stored("t1").enabled);
  EXPECT_TRUE(call("ambient_toggle", {{"id", "nope"}, {"enabled", true}}).is_null());
  EXPECT_TRUE(call("ambient_delete", {{"id", "nope"}}).is_null());
}

TEST_F(AmbientTest, CommandRejections) {
  EXPECT_EQ(call_error("ambient_upsert", {{"task", {{"id", "t"}, {"name", "n"}, {"trigger_kind", "cron"},
                                                    {"trigger_spec", "x"}, {"action_spec", "{}"}, {"runs_total", 0}}}}),
            "invalid args `task` for command `ambient_upsert`: missing field `enabled`");
  perception::testing::drop_store(journal());
  EXPECT_EQ(call_error("ambient_list"), "journal not ready");
  EXPECT_EQ(call_error("ambient_delete", {{"id", "x"}}), "journal not ready");
}

TEST_F(AmbientTest, CronFiresOncePerMinuteAndRecordsTheFiring) {
  TzGuard tz("UTC0");
  ambient::upsert_ambient_task(journal(), task("daily", "cron", "0 17 * * *"));
  ambient::upsert_ambient_task(journal(), task("off", "cron", "* * * * *", false));
  ambient::upsert_ambient_task(journal(), task("odd", "weekly", "* * * * *"));
  ambient::AmbientScheduler s(journal(), app, kill_switch());

  EXPECT_TRUE(s.tick(utc(2025, 3, 4, 16, 59, 10)).empty());
  const int64_t at = utc(2025, 3, 4, 17, 0, 10);
  EXPECT_EQ(s.tick(at), std::vector<std::string>{"daily"});
  EXPECT_TRUE(s.tick(utc(2025, 3, 4, 17, 0, 50)).empty());  // same minute
  EXPECT_TRUE(s.tick(utc(2025, 3, 4, 17, 1, 50)).empty());

  auto ev = fired_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["id"], "daily");
  EXPECT_TRUE(ev[0]["last_run_ts"].is_null());  // the task as read before the firing
  EXPECT_EQ(ev[0]["runs_total"], 0);
  auto t = stored("daily");
  EXPECT_EQ(t.runs_total, 1);
  EXPECT_EQ(t.last_run_ts, at);
  auto rows = call("perception_recent_events", {{"kind", "ambient_fire"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["window_title"], "name daily");
  EXPECT_EQ(rows[0]["detail"], "kind=cron spec=0 17 * * *");
  EXPECT_TRUE(rows[0]["app"].is_null());

  // The next day it fires again.
  EXPECT_TRUE(s.tick(utc(2025, 3, 5, 16, 59, 30)).empty());
  EXPECT_EQ(s.tick(utc(2025, 3, 5, 17, 0, 30)), std::vector<std::string>{"daily"});
}

TEST_F(AmbientTest, HalfHourlyPatternFollowsTheMinute) {
  TzGuard tz("UTC0");
  ambient::upsert_ambient_task(journal(), task("half", "cron", "*/30 * * * *"));
  ambient::AmbientScheduler s(journal(), app, kill_switch());
  std::vector<int> fired_minutes;
  for (int m = 0; m < 120; ++m) {
    const int64_t now = utc(2025, 1, 1, 10, 0, 5) + int64_t{m} * 60'000;
    if (!s.tick(now).empty()) fired_minutes.push_back(m);
  }
  EXPECT_EQ(fired_minutes, (std::vector<int>{0, 30, 60, 90}));
}

TEST_F(AmbientTest, DriftingTicksNeverSkipTheNamedMinute) {
  TzGuard tz("UTC0");
  ambient::upsert_ambient_task(journal(), task("daily", "cron", "0 17 * * *"));
  ambient::AmbientScheduler s(journal(), app, kill_switch());
  // 60 s of sleep plus the tick's own time: no tick falls within 17:00.
  EXPECT_TRUE(s.tick(utc(2025, 3, 4, 16, 59, 59, 900)).empty());
  EXPECT_EQ(s.tick(utc(2025, 3, 4, 17, 1, 0, 500)), std::vector<std::string>{"daily"});
  EXPECT_TRUE(s.tick(utc(2025, 3, 4, 17, 2, 1)).empty());
}

TEST_F(AmbientTest, LocalTimeDecidesThePattern) {
  TzGuard tz("<+02>-2");  // two hours east of UTC
  ambient::upsert_ambient_task(journal(), task("daily", "cron", "0 17 * * *"));
  ambient::AmbientScheduler s(journal(), app, kill_switch());
  EXPECT_TRUE(s.tick(utc(2025, 3, 4, 17, 0, 10)).empty());
  ambient::AmbientScheduler s2(journal(), app, kill_switch());
  EXPECT_EQ(s2.tick(utc(2025, 3, 4, 15, 0, 10)), std::vector<std::string>{"daily"});
}

TEST_F(AmbientTest, KillSwitchPausesAndPausedMinutesAreNotCaughtUp) {
  TzGuard tz("UTC0");
  ambient::upsert_ambient_task(journal(), task("daily", "cron", "0 17 * * *"));
  ambient::AmbientScheduler s(journal(), app, kill_switch());
  s.tick(utc(2025, 3, 4, 16, 55, 0));
  call("orvu_set_killed", {{"killed", true}});
  for (int m = 56; m < 66; ++m) EXPECT_TRUE(s.tick(utc(2025, 3, 4, 16, 0, 0) + int64_t{m} * 60'000).empty());
  call("orvu_set_killed", {{"killed", false}});
  EXPECT_TRUE(s.tick(utc(2025, 3, 4, 17, 6, 0)).empty());
  EXPECT_TRUE(fired_events().empty());
}

TEST_F(AmbientTest, FocusTriggerComparesLowerCasedAppNames) {
  ambient::upsert_ambient_task(journal(), task("lower", "focus", "cursor"));
  ambient::upsert_ambient_task(journal(), task("upper", "focus", "Cursor"));
  ambient::AmbientScheduler s(journal(), app, kill_switch());
  EXPECT_TRUE(s.tick(1000).empty());
  add_foreground(2000, "Cursor", "main.rs");
  EXPECT_EQ(s.tick(3000), std::vector<std::string>{"lower"});
  EXPECT_TRUE(s.tick(4000).empty());  // nothing newer than the last firing
  add_foreground(5000, "CURSOR Insiders", std::nullopt);
  EXPECT_EQ(s.tick(6000), std::vector<std::string>{"lower"});

  // An empty fragment matches any foreground event with an app.
  ambient::upsert_ambient_task(journal(), task("any", "focus", ""));
  EXPECT_EQ(s.tick(7000), std::vector<std::string>{"any"});
}

TEST_F(AmbientTest, FileTriggerFiresForEntriesCreatedAfterTheLastRun) {
  TempDir folder;
  ambient::upsert_ambient_task(journal(), task("missing", "file", folder.str("does-not-exist")));
  ambient::upsert_ambient_task(journal(), task("drop", "file", folder.str()));
  ambient::AmbientScheduler s(journal(), app, kill_switch());
  EXPECT_TRUE(s.tick(now_ms()).empty());  // empty folder; missing folder is skipped quietly

  std::ofstream(folder.str(".hidden")) << "x";
  EXPECT_EQ(s.tick(now_ms()), std::vector<std::string>{"drop"});
  EXPECT_TRUE(s.tick(now_ms()).empty());

  // Birth times come from the file system's own clock: compare against them exactly.
  std::ofstream(folder.str("new.pdf")) << "y";
  const auto born = ambient::entry_birth_ms(folder.str("new.pdf"));
  ASSERT_TRUE(born);
  exec("UPDATE ambient_tasks SET last_run_ts = " + std::to_string(*born) + " WHERE id = 'drop'");
  EXPECT_TRUE(s.tick(now_ms()).empty());
  exec("UPDATE ambient_tasks SET last_run_ts = " + std::to_string(*born - 1) + " WHERE id = 'drop'");
  EXPECT_EQ(s.tick(now_ms()), std::vector<std::string>{"drop"});
}

TEST_F(AmbientTest, FileTriggerKeepsTheBirthTimeOfAMovedFile) {
  TempDir src, dst;
  std::ofstream(src.str("old.txt")) << "x";
  struct statx sx {};
  ASSERT_EQ(statx(AT_FDCWD, src.str("old.txt").c_str(), 0, STATX_BTIME, &sx), 0);
  if (!(sx.stx_mask & STATX_BTIME)) GTEST_SKIP() << "this file system keeps no birth time";
  auto born = ambient::entry_birth_ms(src.str("old.txt"));
  ASSERT_TRUE(born);
  std::filesystem::rename(src.str("old.txt"), dst.str("old.txt"));
  EXPECT_FALSE(ambient::folder_has_entry_newer_than(dst.str(), *born));
  EXPECT_TRUE(ambient::folder_has_entry_newer_than(dst.str(), *born - 1));
  EXPECT_FALSE(ambient::folder_has_entry_newer_than(dst.str("nope"), 0));
}

TEST_F(AmbientTest, LoopTicksEveryMinuteOnTheInjectedClock) {
  TzGuard tz("UTC0");
  ambient::upsert_ambient_task(journal(), task("every", "cron", "* * * * *"));
  ManualClock clock;
  clock.now = utc(2025, 1, 1, 0, 0, 30);
  clock.sleep_limit = 3;
  ambient::ambient_scheduler_loop(journal(), app, kill_switch(), clock, {});
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_EQ(fired_events().size(), 3u);
  EXPECT_EQ(stored("every").runs_total, 3);
}

}  // namespace
}  // namespace velmo::testing
