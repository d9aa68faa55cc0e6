// The world resolver: terms, stop words, scores, reasons and the cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "perception/perception_fixture.hpp"
#include "world_model/world.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

using Strings = std::vector<std::string>;

TEST(WorldResolveTerms, Extraction) {
  struct Case {
    const char* query;
    Strings terms;
  };
  const Case cases[] = {
      {"the report", {"report"}},
      {"of it", {}},
      {"ab cd", {}},
      {"naïve café", {"naïve", "café"}},
      {"Привет мир", {}},
      {"会议记录", {"会议", "议记", "记录", "会议记录"}},
      {"会议", {"会议"}},
      {"会", {}},
      {"report会议", {"report", "会议"}},
      {"今天 report", {"report"}},
      {"report report", {"report"}},
      {"  REPORT.pdf ", {"report", "pdf"}},
      {"!!! ???", {}},
      {"", {}},
      {"ミーティング", {"ミー", "ーテ", "ティ", "ィン", "ング", "ミーティング"}},
      {"what did I do with main.rs", {"what", "main"}},
  };
  for (const auto& c : cases) EXPECT_EQ(world_model::resolve_terms(c.query), c.terms) << c.query;
}

TEST(WorldResolveTerms, PushQueryTerms) {
  Strings t;
  world_model::push_query_terms("ab", false, t);
  world_model::push_query_terms("abc", false, t);
  world_model::push_query_terms("会", true, t);
  world_model::push_query_terms("会议记", true, t);
  EXPECT_EQ(t, (Strings{"abc", "会议", "议记", "会议记"}));
}

TEST(WorldResolveScore, ComponentsAndReasons) {
  const int64_t now = 1'000'000'000'000;
  const int64_t hour = 3'600'000;
  struct Case {
    std::string kind;
    int64_t age_ms, seen, neighbors;
    double match;
    double score;
    Strings reasons;
  };
  const double f1 = 0.15 * std::log(2.0) * 0.125;
  const Case cases[] = {
      {"file", 0, 1, 0, 1.0, 0.45 + 0.25 + f1 + 0.10, {"recent (age 0.0h)"}},
      {"app", 10 * hour, 1, 0, 0.5, 0.225 + 0.25 * std::exp(-10.0 / 72) + f1 + 0.06, {"recent (age 10.0h)"}},
      {"url", 216 * hour, 1, 0, 1.0, 0.45 + 0.25 * std::exp(-3.0) + f1 + 0.09, {}},
      {"person", -hour, 23, 0, 1.0, 0.45 + 0.25 + 0.15 * std::log(24.0) * 0.125 + 0.075, {"recent (age -1.0h)"}},
      {"project", 0, 24, 0, 1.0, 0.45 + 0.25 + 0.15 * std::log(25.0) * 0.125 + 0.085,
       {"recent (age 0.0h)", "seen 24 times"}},
      {"thing", 0, 1, 403, 1.0, 0.45 + 0.25 + f1 + 0.05 + 0.05, {"recent (age 0.0h)"}},
  };
  for (const auto& c : cases) {
    world_model::EntityDetail d;
    d.kind = c.kind;
    d.last_seen = now - c.age_ms;
    d.seen_count = c.seen;
    d.neighbor_count = c.neighbors;
    Strings reasons;
    const double s = world_model::resolve_score(c.match, d, now, reasons);
    EXPECT_NEAR(s, c.score, 1e-9) << c.kind;
    EXPECT_EQ(reasons, c.reasons) << c.kind;
  }
}

TEST(WorldResolveScore, CutKeepsExactlyTheThreshold) {
  std::vector<world_model::ResolveCandidate> c{{1, 0.2, {}}, {2, 0.15, {}}, {3, 0.1499999, {}}, {4, 0.9, {}}};
  world_model::drop_weak_candidates(c);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].id, 1);
  EXPECT_EQ(c[1].id, 2);
  EXPECT_EQ(c[2].id, 4);
}

class WorldResolveTest : public PerceptionStoreTest {
 protected:
  int64_t put(const std::string& kind, const std::string& canonical, int64_t last_seen,
              std::optional<std::string> alias = std::nullopt) {
    world_model::ensure_world_schema(journal());
    return perception::with_journal(journal(), [&](sql::Db& db) {
      db.prepare(
            "INSERT INTO world_entities (kind, canonical, display, first_seen, last_seen, seen_count) "
            "VALUES (?1, ?2, NULL, ?3, ?3, 1)")
          .bind_all(kind, canonical, last_seen)
          .run();
      const int64_t id = db.last_insert_rowid();
      if (alias)
        db.prepare("INSERT INTO world_aliases (entity_id, alias, weight) VALUES (?1, ?2, 1)").bind_all(id, *alias).run();
      return id;
    });
  }
};

TEST_F(WorldResolveTest, RanksAndExplains) {
  const int64_t now = now_ms();
  put("file", "quarterly report.pdf", now - 10 * 3'600'000);
  put("app", "preview", now - 30LL * 24 * 3'600'000, std::string("quarterly report.pdf - preview"));
  put("file", "notes.txt", now);
  auto hits = call("world_resolve", {{"query", "the quarterly report"}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["entity"]["canonical"], "quarterly report.pdf");
  EXPECT_EQ(hits[0]["reasons"],
            OJson::parse(R"J(["alias contains 'quarterly'","alias contains 'report'","recent (age 10.0h)"])J"));
  EXPECT_EQ(hits[1]["entity"]["kind"], "app");
  EXPECT_GT(hits[0]["score"].get<double>(), hits[1]["score"].get<double>());
  std::vector<std::string> keys;
  for (auto it = hits[0].begin(); it != hits[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"entity", "score", "reasons"}));
}

TEST_F(WorldResolveTest, SixTermsDropAStaleAppThatMatchedOne) {
  const int64_t now = now_ms();
  put("app", "alpha", now - 15LL * 24 * 3'600'000);
  EXPECT_EQ(call("world_resolve", {{"query", "alpha bbb ccc ddd eee"}}).size(), 1u);
  EXPECT_TRUE(call("world_resolve", {{"query", "alpha bbb ccc ddd eee fff"}}).empty());
}

TEST_F(WorldResolveTest, LimitsAndEmptyQueries) {
  const int64_t now = now_ms();
  for (int i = 0; i < 40; ++i) put("file", "match" + std::to_string(i) + ".txt", now - i);
  EXPECT_EQ(call("world_resolve", {{"query", "match"}}).size(), 8u);
  EXPECT_EQ(call("world_resolve", {{"query", "match"}, {"limit", 50}}).size(), 30u);
  EXPECT_EQ(call("world_resolve", {{"query", "match"}, {"limit", 3}}).size(), 3u);
  EXPECT_TRUE(call("world_resolve", {{"query", "?!"}}).empty());
  EXPECT_TRUE(call("world_resolve", {{"query", "of it"}}).empty());
  EXPECT_EQ(call_error("world_resolve", Json::object()),
            "invalid args `query` for command `world_resolve`: command world_resolve missing required key query");
}

}  // namespace
}  // namespace velmo::testing
