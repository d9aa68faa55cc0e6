// Learned scope preferences and pattern suggestions from the action journal.
#include <gtest/gtest.h>

#include "actions/actions_fixture.hpp"
#include "core/clock.hpp"
#include "feedback/feedback.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using testing::ActionsTest;

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 86'400'000;

class FeedbackTest : public ActionsTest {
 protected:
  void add(const std::string& category, const std::string& verb, const std::optional<std::string>& target,
           int64_t ts, bool approved, const std::string& risk = "WRITE") {
    perception::with_journal(journal(), [&](sql::Db& db) {
      db.prepare("INSERT INTO actions (ts, category, verb, target, risk, approved) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
          .bind_all(ts, category, verb, target, risk, approved ? 1 : 0)
          .run();
    });
  }
  void add_n(const std::string& category, int approved, int denied, const std::string& risk = "WRITE") {
    for (int i = 0; i < approved; ++i) add(category, "v", std::nullopt, now_ms() - i, true, risk);
    for (int i = 0; i < denied; ++i) add(category, "v", std::nullopt, now_ms() - 1000 - i, false, risk);
  }
  // Midnight UTC `days_ago` days before today.
  static int64_t utc_midnight(int days_ago) { return (now_ms() / kDay - days_ago) * kDay; }
};

TEST_F(FeedbackTest, PreferenceLadder) {
  struct Case {
    std::string category;
    int approved, denied;
    uint32_t hours;
    std::string rationale;
  };
  const std::vector<Case> cases = {
      {"file_ops", 24, 1, 24, "24/25 approvals (96%) → +24h scope reasonable"},
      {"open_app", 11, 1, 8, "11/12 approvals (92%) → +8h scope reasonable"},
      {"run_command", 7, 3, 1, "7/10 approvals (70%) → +1h scope reasonable"},
      {"ui_control", 6, 4, 0, "borderline · 6 approvals @ 60%"},
      {"kill_process", 5, 5, 0, "approval rate 50% < 60% · not suggesting scope"},
      {"service_control", 30, 0, 0, "ADMIN-tier · always requires explicit approval regardless of 30/30 approvals"},
      {"tiny", 3, 1, 0, "only 4 samples · need ≥5 to suggest"},
      {"halves", 5, 3, 0, "borderline · 5 approvals @ 62%"},  // 62.5 rounds to even
  };
  for (const auto& c : cases) {
    feedback::LearnedPreference p;
    p.category = c.category;
    p.approved = c.approved;
    p.denied = c.denied;
    p.total_actions = c.approved + c.denied;
    feedback::decide_scope(p);
    EXPECT_EQ(p.suggested_scope_hours, c.hours) << c.category;
    EXPECT_EQ(p.rationale, c.rationale) << c.category;
  }
}

TEST_F(FeedbackTest, PreferencesFromTheJournal) {
  add_n("file_ops", 24, 1);
  add_n("run_command", 3, 0);
  add_n("reveal", 10, 0, "READ");
  add_n("tiny", 2, 0);
  auto list = call("feedback_learned_preferences");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["category"], "file_ops");
  EXPECT_EQ(list[0]["total_actions"], 25);
  EXPECT_EQ(list[0]["approved"], 24);
  EXPECT_EQ(list[0]["denied"], 1);
  EXPECT_EQ(list[0]["approval_rate"], 0.96);
  EXPECT_EQ(list[0]["suggested_scope_hours"], 24);
  EXPECT_EQ(list[1]["category"], "run_command");
  EXPECT_EQ(list[1]["rationale"], "only 3 samples · need ≥5 to suggest");
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "total_actions", "approved", "denied", "approval_rate",
                                            "last_ts", "suggested_scope_hours", "rationale"}));
}

TEST_F(FeedbackTest, StoreAbsent) {
  perception::testing::drop_store(journal());
  EXPECT_EQ(call_error("feedback_learned_preferences"), "journal not ready");
  EXPECT_EQ(call_error("feedback_pattern_suggestions"), "journal not ready");
}

TEST_F(FeedbackTest, TargetPrefixes) {
  struct Case {
    std::optional<std::string> target, prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"/Users/alice/Documents/a.txt", "/Users/alice/Documents"},
           {"/Users/alice/Documents/sub/b.txt", "/Users/alice/Documents"},
           {"C:\\Users\\alice\\x.txt", "C:\\Users\\alice"},
           {"/tmp", "/tmp"},
           {"/", "/"},
           {"Visual Studio Code Insiders", "Visual Studio Code I"},
           {"/a/b\\c\\d\\e", "/a/b\\c\\d"},
           {"ééééééééééééééééééééééé", "éééééééééééééééééééé"},
           {std::nullopt, std::nullopt},
       })
    EXPECT_EQ(feedback::target_prefix(c.target), c.prefix) << c.target.value_or("(none)");
}

TEST_F(FeedbackTest, HistogramModeAndAges) {
  EXPECT_EQ(feedback::histogram_mode({23, 0, 23, 0, 12}, 24), 23);
  EXPECT_EQ(feedback::histogram_mode({}, 24), 0);
  EXPECT_EQ(feedback::histogram_mode({-1, 24, 99}, 24), 0);
  EXPECT_EQ(feedback::age_text(90'000), "1m ago");
  EXPECT_EQ(feedback::age_text(26 * kHour), "1d ago");
  EXPECT_EQ(feedback::age_text(-5), "0s ago");
  EXPECT_EQ(feedback::age_text(59'999), "59s ago");
  EXPECT_EQ(feedback::age_text(3 * kHour + 5), "3h ago");
}

TEST_F(FeedbackTest, TriggersFromTimes) {
  // Five runs at 09:10 UTC on five consecutive days.
  std::vector<int64_t> daily;
  for (int d = 1; d <= 5; ++d) daily.push_back(utc_midnight(d) + 9 * kHour + 10 * 60000);
  auto t = feedback::choose_trigger(daily, std::nullopt);
  EXPECT_EQ(t.kind, "cron");
  EXPECT_EQ(t.spec, "0 9 * * *");

  // The same time on five Mondays (1970-01-05 was a Monday).
  std::vector<int64_t> mondays;
  int64_t monday = utc_midnight(0) - ((utc_midnight(0) / kDay + 3) % 7) * kDay;
  for (int w = 0; w < 5; ++w) mondays.push_back(monday - w * 7 * kDay + 9 * kHour);
  EXPECT_EQ(feedback::choose_trigger(mondays, std::nullopt).spec, "0 9 * * 1");

  // The 15th of five different months, spread over weekdays.
  std::vector<int64_t> fifteenths;
  for (int64_t day : {19737, 19768, 19797, 19828, 19858})  // 2024-01-15 .. 2024-05-15
    fifteenths.push_back(day * kDay + 9 * kHour);
  EXPECT_EQ(feedback::choose_trigger(fifteenths, std::nullopt).spec, "0 9 15 * *");

  // Around midnight: the tie goes to hour 23 and four of five are within an hour of it.
  int64_t base = utc_midnight(10);
  std::vector<int64_t> midnight = {base + 23 * kHour + 50 * 60000, base + kDay + 10 * 60000,
                                   base + 2 * kDay + 20 * 60000, base + 3 * kDay + 23 * kHour + 40 * 60000,
                                   base + 4 * kDay + 12 * kHour};
  EXPECT_EQ(feedback::choose_trigger(midnight, std::nullopt).spec, "0 23 * * *");

  // Spread over the day.
  std::vector<int64_t> spread;
  for (int i = 0; i < 6; ++i) spread.push_back(utc_midnight(i + 1) + i * 4 * kHour);
  auto file = feedback::choose_trigger(spread, std::string("/Users/alice/Documents"));
  EXPECT_EQ(file.kind, "file");
  EXPECT_EQ(file.spec, "/Users/alice/Documents");
  EXPECT_EQ(feedback::choose_trigger(spread, std::nullopt).spec, "*/30 * * * *");
  EXPECT_EQ(feedback::choose_trigger(spread, std::string("Visual Studio Code I")).spec, "*/30 * * * *");
}

TEST_F(FeedbackTest, SuggestionIdsAreStableAndFollowTheTrigger) {
  auto a = feedback::suggestion_id("file_ops", "write", std::string("/Users/alice/Documents"), "0 9 * * *");
  EXPECT_EQ(a, feedback::suggestion_id("file_ops", "write", std::string("/Users/alice/Documents"), "0 9 * * *"));
  EXPECT_NE(a, feedback::suggestion_id("file_ops", "write", std::string("/Users/alice/Documents"), "0 10 * * *"));
  EXPECT_EQ(a.rfind("sug_", 0), 0u);
  EXPECT_LE(a.size(), 4u + 10u);
  // FNV-1a 64 of the key text, low 40 bits.
  auto fnv = [](const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : s) h = (h ^ b) * 0x100000001b3ull;
    char buf[32];
    std::snprintf(buf, sizeof buf, "sug_%llx", static_cast<unsigned long long>(h & 0xFFFFFFFFFFull));
    return std::string(buf);
  };
  EXPECT_EQ(feedback::suggestion_id("a", "b", std::nullopt, "*/30 * * * *"), fnv("a|b|None|*/30 * * * *"));
  EXPECT_EQ(feedback::suggestion_id("a", "b", std::string("C:\\x\"y"), "s"), fnv("a|b|Some(\"C:\\\\x\\\"y\")|s"));
}

TEST_F(FeedbackTest, SuggestionFromTheJournal) {
  const std::string folder = "/Users/alice/Documents";
  // Seven writes spread over the day; the newest three hours ago.
  for (int i = 0; i < 7; ++i)
    add("file_ops", "write", folder + "/f" + std::to_string(i) + ".txt", now_ms() - 3 * kHour - i * 7 * kHour, true);
  // Refused, READ and old rows never count.
  add("file_ops", "write", folder + "/x", now_ms(), false);
  add("reveal", "reveal", folder + "/x", now_ms(), true, "READ");
  for (int i = 0; i < 6; ++i) add("open_app", "spawn", "/usr/bin/old", now_ms() - 40 * kDay - i, true);
  // Four runs are not enough.
  for (int i = 0; i < 4; ++i) add("run_command", "shell", std::nullopt, now_ms() - i * kHour, true);

  auto list = call("feedback_pattern_suggestions");
  ASSERT_EQ(list.size(), 1u);
  auto s = list[0];
  EXPECT_EQ(s["proposed_name"], "Auto: write file_ops in /Users/alice/Documents");
  EXPECT_EQ(s["trigger_kind"], "file");
  EXPECT_EQ(s["trigger_spec"], folder);
  EXPECT_EQ(s["target_prefix"], folder);
  EXPECT_EQ(s["sample_count"], 7);
  EXPECT_EQ(s["rationale"], "7 approved runs · last 3h ago · pattern → file `/Users/alice/Documents`");
  EXPECT_EQ(s["id"], feedback::suggestion_id("file_ops", "write", folder, folder));
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "proposed_name", "trigger_kind", "trigger_spec", "category", "verb",
                                            "target_prefix", "sample_count", "last_ts", "rationale"}));
}

TEST_F(FeedbackTest, LongPrefixesAreShownByTheirTail) {
  const std::string prefix = "/" + std::string(20, 'a') + "/" + std::string(20, 'b') + "/" + std::string(7, 'c');
  ASSERT_EQ(prefix.size(), 50u);
  for (int i = 0; i < 5; ++i) add("file_ops", "delete", prefix + "/x", now_ms() - i * 5 * kHour, true);
  auto list = call("feedback_pattern_suggestions");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["proposed_name"], "Auto: delete file_ops in …" + prefix.substr(10));

  const std::string wide = "/" + std::string(19, 'a') + "/é" + std::string(28, 'b') + "/" + std::string(10, 'c');
  ASSERT_EQ(feedback::target_prefix(wide + "/f"), wide);
  for (int i = 0; i < 5; ++i) add("file_ops", "move", wide + "/f", now_ms() - i * 5 * kHour, true);
  for (auto& s : call("feedback_pattern_suggestions"))
    if (s["verb"] == "move") {
      std::string name = s["proposed_name"];
      std::string tail = name.substr(name.find("…") + std::string("…").size());
      EXPECT_LE(tail.size(), 40u);
      EXPECT_EQ(tail, wide.substr(wide.size() - 39));  // the 40th byte from the end is inside "é"
    }
}

TEST_F(FeedbackTest, AtMostTwentyLargestFirst) {
  for (int g = 0; g < 30; ++g)
    for (int i = 0; i < 5 + g; ++i) add("run_command", "shell", "group-" + std::to_string(g), now_ms() - i * kHour, true);
  auto list = call("feedback_pattern_suggestions");
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0]["sample_count"], 34);
  EXPECT_EQ(list[19]["sample_count"], 15);
}

}  // namespace
}  // namespace velmo
