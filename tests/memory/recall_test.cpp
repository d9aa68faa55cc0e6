// Full-text recall: query cleaning, limits, ordering, archived and pinned entities, context.
#include <chrono>

#include "memory/memory_fixture.hpp"
#include "memory/recall.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {


int64_t wall_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(MemoryRecallQuery, CleaningAndQuoting) {
  struct Case {
    const char* query;
    const char* match;
  } cases[] = {
      {"what's the plan?", R"("what" OR "s" OR "the" OR "plan")"},
      {"Q3 plan, budget.final (revised)!", R"("Q3" OR "plan" OR "budget" OR "final" OR "revised")"},
      {"follow-up", R"("follow-up")"},
      {"--- __", R"("---" OR "__")"},
      {"?!", ""},
      {"...", ""},
      {" \t\n ", ""},
      {"", ""},
      {"\"quoted\" AND NEAR(x)", R"("quoted" OR "AND" OR "NEAR" OR "x")"},
      {"Caf\u00e9\u3000\u6771\u4eac", "\"Caf\u00e9\" OR \"\u6771\u4eac\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memory::fts_quote_tokens(memory::fts_clean_query(c.query)), c.match) << c.query;
  }
}

class MemoryRecallTest : public MemoryTest {
 protected:
  void add_turn(int64_t ts, const std::string& user, const std::string& turn_gist = "") {
    auto h = mem.hold();
    h.db()
        .prepare("INSERT INTO turn (session_id, ts_ms, surface, user_gist, turn_gist) VALUES ('s', ?1, 'chat', ?2, ?3)")
        .bind(1, ts)
        .bind(2, std::string_view(user))
        .bind(3, std::string_view(turn_gist))
        .run();
  }
  void add_entity(const std::string& name, const std::string& kind = "thing") {
    exec("INSERT INTO entity (name, kind, exposure) VALUES ('" + name + "', '" + kind + "', 0.5)");
  }
  Json recall(const Json& args) { return jcall("memory_recall", args); }
};

TEST_F(MemoryRecallTest, EmptyQueriesAnswerThreeEmptyLists) {
  for (const char* q : {"", "   ", "?!", "..."})
    EXPECT_EQ(call("memory_recall", {{"query", q}}).dump(), R"({"entities":[],"topics":[],"turns":[]})") << q;
}

TEST_F(MemoryRecallTest, RecentTurnsComeFirstWithTheSameRelevance) {
  now = wall_now();
  add_turn(now - 40 * kDay, "kettle descaling");
  add_turn(now - 1 * kDay, "kettle descaling");
  add_turn(now - 200 * kDay, "unrelated words", "only the digest mentions kettle");
  Json r = recall({{"query", "kettle"}, {"k", 10}});
  ASSERT_EQ(r["turns"].size(), 3u);
  EXPECT_EQ(r["turns"][0]["id"], 2);
  EXPECT_EQ(r["turns"][1]["id"], 1);
  EXPECT_EQ(r["turns"][2]["id"], 3);
  EXPECT_EQ(r["turns"][0]["relevance"], r["turns"][1]["relevance"]);
  EXPECT_GT(r["turns"][0]["relevance"].get<double>(), 0.0);
  EXPECT_EQ(r["turns"][0]["kind"], "turn");
  EXPECT_TRUE(r["turns"][0]["assistant_gist"].is_null());

  // sinceDays: 0 and negative mean one day; 7 keeps the day-old turn only.
  for (int64_t d : {0, -5, 7}) {
    Json s = recall({{"query", "kettle"}, {"sinceDays", d}});
    ASSERT_EQ(s["turns"].size(), 1u) << d;
    EXPECT_EQ(s["turns"][0]["id"], 2);
  }
  EXPECT_EQ(recall({{"query", "kettle"}, {"sinceDays", 90}})["turns"].size(), 2u);
  EXPECT_EQ(recall({{"query", "kettle"}, {"sinceDays", INT64_MAX}})["turns"].size(), 3u);
}

// Recency is measured on the memory's own clock, like the date floor: with the clock set years
// back, the turn a day before it comes first although an older one matches better.
TEST_F(MemoryRecallTest, RecencyRanksOnTheMemorysClock) {
  now = 1'600'000'000'000;  // September 2020
  add_turn(now - 40 * kDay, "kettle kettle descaling");
  add_turn(now - 1 * kDay, "kettle descaling");
  Json r = recall({{"query", "kettle"}, {"k", 10}});
  ASSERT_EQ(r["turns"].size(), 2u);
  EXPECT_EQ(r["turns"][0]["id"], 2) << "ranked on the wall clock";
  EXPECT_LT(r["turns"][0]["relevance"].get<double>(), r["turns"][1]["relevance"].get<double>());
  EXPECT_EQ(recall({{"query", "kettle"}, {"sinceDays", 7}})["turns"].size(), 1u);
}

TEST_F(MemoryRecallTest, ArchivedEntitiesNeverAndPinnedOnesAfterEqualMatches) {
  add_entity("alpha one");
  add_entity("alpha two");
  add_entity("alpha three");
  jcall("memory_set_pin", {{"name", "alpha one"}, {"pinned", true}});
  EXPECT_EQ(jcall("memory_set_archived", {{"name", "alpha three"}, {"archived", true}}).dump(),
            R"({"archived":true,"ok":true})");
  Json r = recall({{"query", "alpha"}});
  ASSERT_EQ(r["entities"].size(), 2u);
  EXPECT_EQ(r["entities"][0]["name"], "alpha two");
  EXPECT_EQ(r["entities"][1]["name"], "alpha one");
  EXPECT_EQ(r["entities"][0]["entity_kind"], "thing");
  // A word that equals a kind matches every entity of that kind.
  EXPECT_EQ(recall({{"query", "thing"}})["entities"].size(), 2u);
  jcall("memory_set_archived", {{"name", "alpha three"}, {"archived", false}});
  EXPECT_EQ(recall({{"query", "alpha"}})["entities"].size(), 3u);
}

TEST_F(MemoryRecallTest, LimitsPerList) {
  for (int i = 0; i < 60; ++i) add_entity("widget" + std::to_string(i) + " widget");
  for (int i = 0; i < 60; ++i) exec("INSERT INTO topic (label) VALUES ('widget topic " + std::to_string(i) + "')");
  struct Case {
    Json k;
    size_t n;
  } cases[] = {{nullptr, 5}, {0, 1}, {-3, 1}, {7, 7}, {500, 50}};
  for (const auto& c : cases) {
    Json args = {{"query", "widget"}};
    if (!c.k.is_null()) args["k"] = c.k;
    Json r = recall(args);
    EXPECT_EQ(r["entities"].size(), c.n) << c.k;
    EXPECT_EQ(r["topics"].size(), c.n) << c.k;
  }
  EXPECT_EQ(call_error("memory_recall", {{"query", "x"}, {"k", 1.5}}),
            "invalid args `k` for command `memory_recall`: invalid type: floating point `1.5`, expected i64");
}

TEST_F(MemoryRecallTest, ContextForGathersFourPiecesAndNeverFails) {
  now = wall_now();
  add_turn(now - kDay, "the launch plan");
  exec("INSERT INTO topic (id, label, ambient_score) VALUES (1, 'launch', 0.9), (2, 'other', 0.1)");
  exec("INSERT INTO loose_end (topic_id, gist, dormant_from_ms) VALUES (1, 'date?', 1), (2, 'x', 2)");
  Json c = jcall("memory_context_for", {{"query", "launch"}, {"k", 50}});
  EXPECT_EQ(c["recall"]["turns"].size(), 1u);
  EXPECT_EQ(c["recall"]["topics"].size(), 1u);
  EXPECT_EQ(c["anomalies"], Json::array());
  EXPECT_EQ(c["warm_topics"].size(), 2u);
  EXPECT_EQ(c["warm_topics"][0]["label"], "launch");
  ASSERT_EQ(c["loose_ends"].size(), 1u);
  EXPECT_EQ(c["loose_ends"][0]["topic"], "launch");
  // Recall cleans the query; the loose-end match uses the raw text (empty matches everything).
  Json e = jcall("memory_context_for", {{"query", ""}});
  EXPECT_EQ(e["recall"].dump(), R"({"entities":[],"topics":[],"turns":[]})");
  EXPECT_EQ(e["loose_ends"].size(), 2u);

  EXPECT_EQ(jcall_without_profile("memory_context_for", {{"query", "launch"}}).dump(),
            R"({"anomalies":[],"loose_ends":[],"recall":{},"warm_topics":[]})");
}

}  // namespace
}  // namespace velmo::testing
