// Read-only views: anomalies, entity detail, neighbourhood, clusters, related entities and the
// overview queries.
#include <algorithm>

#include "memory/memory_fixture.hpp"
#include "memory/sag.hpp"
#include "memory/views.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {


TEST(MemoryAnomalyExplain, WindowStatistics) {
  struct Case {
    std::vector<int64_t> counts;
    const char* json;  // null: no explain
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0},
       R"({"current_window":0.0,"historical_mean":0.0,"historical_std":0.0,"window_counts":[0,0,0,0,0,0,0,0],"z_score":0.0})"},
      {{1, 1, 1, 1, 1, 1, 1, 5},
       R"({"current_window":5.0,"historical_mean":1.0,"historical_std":0.0,"window_counts":[1,1,1,1,1,1,1,5],"z_score":3.0})"},
      {{4, 4, 4, 4, 4, 4, 4, 0},
       R"({"current_window":0.0,"historical_mean":4.0,"historical_std":0.0,"window_counts":[4,4,4,4,4,4,4,0],"z_score":-3.0})"},
      {{0, 0, 0, 0, 0, 0, 1, 3},
       R"({"current_window":3.0,"historical_mean":0.14285714285714285,"historical_std":0.37796447300922725,"window_counts":[0,0,0,0,0,0,1,3],"z_score":7.559289460184544})"},
      {{2, 4}, R"({"current_window":4.0,"historical_mean":2.0,"historical_std":0.0,"window_counts":[2,4],"z_score":3.0})"},
      {{5}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    Json ex = memory::window_explain(c.counts);
    if (c.json)
      EXPECT_EQ(ex.dump(), c.json);
    else
      EXPECT_TRUE(ex.is_null());
  }
}

class MemoryViewsTest : public MemoryTest {
 protected:
  void edge(const std::string& fk, int64_t fid, const std::string& rel, const std::string& tk, int64_t tid,
            double posterior = 0.0, std::optional<int64_t> last = std::nullopt,
            const std::string& counts = "[0,0,0,0,0,0,0,1]") {
    exec("INSERT INTO edge (from_kind, from_id, rel, to_kind, to_id, bayes_posterior, last_seen_ms, window_counts) "
         "VALUES ('" + fk + "', " + std::to_string(fid) + ", '" + rel + "', '" + tk + "', " + std::to_string(tid) +
         ", " + std::to_string(posterior) + ", " + (last ? std::to_string(*last) : "NULL") + ", '" + counts + "')");
  }
  void entity(int64_t id, const std::string& name, double exposure = 0.5) {
    exec("INSERT INTO entity (id, name, kind, exposure) VALUES (" + std::to_string(id) + ", '" + name + "', 'k', " +
         std::to_string(exposure) + ")");
  }
};

TEST_F(MemoryViewsTest, AnomalyReport) {
  entity(1, "Ada");
  exec("INSERT INTO topic (id, label) VALUES (1, 'launch')");
  edge("turn", 9, "mentions", "entity", 1, 0.3, 10, "[0,0,0,0,0,0,1,3]");
  edge("entity", 1, "uses", "topic", 1, 0.3, 20);
  edge("stance", 1, "evidenced_by", "turn", 9, 0.3, std::nullopt, "[5]");
  edge("entity", 77, "uses", "entity", 1, 0.6, 5, "nonsense");
  edge("entity", 1, "linked", "entity", 1, memory::kPosteriorNormal, 30);

  Json d = jcall("memory_anomalies");
  EXPECT_EQ(d["threshold"], 0.5);
  ASSERT_EQ(d["anomalies"].size(), 1u);
  EXPECT_EQ(d["anomalies"][0].dump(),
            R"({"bayes_posterior":0.6,"from_id":77,"from_kind":"entity","interaction_count":0,"last_seen_ms":5,"rel":"uses","to_id":1,"to_kind":"entity","to_name":"Ada"})");

  Json all = jcall("memory_anomalies", {{"threshold", 0}});
  EXPECT_EQ(all["threshold"], 0.05);
  ASSERT_EQ(all["anomalies"].size(), 4u);
  // Equal posteriors: later last_seen first, NULL after all.
  EXPECT_EQ(all["anomalies"][1]["last_seen_ms"], 20);
  EXPECT_EQ(all["anomalies"][1]["from_name"], "Ada");
  EXPECT_EQ(all["anomalies"][1]["to_name"], "launch");
  EXPECT_EQ(all["anomalies"][2]["last_seen_ms"], 10);
  EXPECT_FALSE(all["anomalies"][2].contains("from_name"));
  EXPECT_EQ(all["anomalies"][2]["explain"]["z_score"], 7.559289460184544);
  EXPECT_TRUE(all["anomalies"][3]["last_seen_ms"].is_null());
  EXPECT_FALSE(all["anomalies"][3].contains("explain"));
  EXPECT_FALSE(all["anomalies"][3].contains("to_name"));

  EXPECT_EQ(jcall("memory_anomalies", {{"threshold", 1}})["threshold"], 0.99);
  EXPECT_EQ(jcall("memory_anomalies", {{"threshold", 0}, {"limit", 0}})["anomalies"].size(), 1u);
  EXPECT_EQ(jcall("memory_anomalies", {{"threshold", 0}, {"limit", 1000}})["anomalies"].size(), 4u);
}

TEST_F(MemoryViewsTest, EntityDetail) {
  EXPECT_EQ(call("memory_entity", {{"name", "Ada"}}).dump(), R"({"entity":null,"mentioned_in_turns":[],"related":[]})");
  now = 100 * kDay;
  for (int i = 1; i <= 25; ++i) {
    exec("INSERT INTO turn (id, session_id, ts_ms, surface) VALUES (" + std::to_string(i) + ", 's', " +
         std::to_string(now - i * kDay / 2) + ", 'chat')");
    edge("turn", i, "mentions", "entity", 1);
  }
  entity(1, "Ada");
  entity(2, "B");
  entity(3, "C");
  edge("entity", 1, "uses", "entity", 2, 0.1);
  edge("entity", 3, "depends_on", "entity", 1, 0.2);
  edge("entity", 1, "advances", "entity", 3, 0.9);
  edge("turn", 50, "uses", "entity", 1, 0.95);  // partner would be entity 50, which does not exist

  Json d = jcall("memory_entity", {{"name", "Ada"}});
  EXPECT_EQ(d["entity"].dump(),
            R"({"anomaly_score":0.0,"exposure":0.5,"first_seen_ms":null,"id":1,"kind":"k","last_seen_ms":null,"name":"Ada"})");
  ASSERT_EQ(d["mentioned_in_turns"].size(), 20u);
  EXPECT_EQ(d["mentioned_in_turns"][0]["id"], 1);
  EXPECT_EQ(d["mentioned_in_turns"][0]["kind"], "turn");
  EXPECT_EQ(d["related"].dump(),
            R"([{"bayes_posterior":0.2,"kind":"k","name":"C","rel":"depends_on"},{"bayes_posterior":0.1,"kind":"k","name":"B","rel":"uses"}])");
  EXPECT_EQ(jcall("memory_entity", {{"name", "Ada"}, {"sinceDays", 0}})["mentioned_in_turns"].size(), 2u);
  EXPECT_EQ(jcall("memory_entity", {{"name", "Ada"}, {"sinceDays", 7}})["mentioned_in_turns"].size(), 14u);
  EXPECT_EQ(jcall("memory_entity", {{"name", "ada"}})["entity"], nullptr);
}

TEST_F(MemoryViewsTest, NeighbourhoodWalk) {
  EXPECT_EQ(call("memory_neighborhood", {{"name", "A"}}).dump(), R"({"edges":[],"nodes":[],"root":null})");
  entity(1, "A");
  entity(2, "B");
  entity(3, "C");
  entity(4, "D");
  edge("entity", 1, "uses", "entity", 2);
  edge("entity", 2, "mentions", "entity", 3);  // any relation between entities counts here
  edge("entity", 3, "linked", "entity", 4);
  edge("entity", 1, "linked", "entity", 99);  // no entity row: listed, no node
  edge("turn", 1, "mentions", "entity", 1);

  auto walk = [&](Json hops) {
    Json args = {{"name", "A"}};
    if (!hops.is_null()) args["hops"] = hops;
    return jcall("memory_neighborhood", args);
  };
  Json two = walk(nullptr);
  EXPECT_EQ(two["root"], "A");
  std::map<std::string, int> hop;
  for (const auto& n : two["nodes"]) hop[n["name"]] = n["hop"];
  EXPECT_EQ(hop, (std::map<std::string, int>{{"A", 0}, {"B", 1}, {"C", 2}}));
  std::vector<std::pair<int, int>> edges;
  for (const auto& e : two["edges"]) edges.emplace_back(e["from"], e["to"]);
  std::sort(edges.begin(), edges.end());  // the database gives no order within one expansion
  EXPECT_EQ(edges, (std::vector<std::pair<int, int>>{{1, 2}, {1, 2}, {1, 99}, {2, 3}}));
  EXPECT_EQ(two["nodes"][0]["last_seen_ms"], 0);

  EXPECT_EQ(walk(0)["nodes"].size(), 2u);
  EXPECT_EQ(walk(-4)["edges"].size(), 2u);
  EXPECT_EQ(walk(7)["nodes"].size(), 4u);
  EXPECT_EQ(walk(3)["nodes"].size(), 4u);
}

TEST_F(MemoryViewsTest, FindRelatedUsesOnlyEntityRelations) {
  EXPECT_EQ(call("memory_find_related", {{"name", "A"}}).dump(), R"({"edges":[],"nodes":[],"root":"A"})");
  entity(1, "A");
  entity(2, "B");
  entity(3, "C");
  edge("entity", 1, "uses", "entity", 2, 0.1);
  edge("entity", 2, "conflicts_with", "entity", 3);
  edge("entity", 1, "mentions", "entity", 3);
  edge("entity", 1, "linked", "entity", 1);
  Json one = jcall("memory_find_related", {{"name", "A"}});
  EXPECT_EQ(one["edges"].size(), 2u);
  EXPECT_EQ(one["nodes"].size(), 2u);
  EXPECT_TRUE(std::count(one["edges"].begin(), one["edges"].end(),
                         Json::parse(R"({"bayes_posterior":0.1,"from":1,"rel":"uses","to":2})")) == 1);
  Json two = jcall("memory_find_related", {{"name", "A"}, {"hops", 2}});
  EXPECT_EQ(two["edges"].size(), 4u);  // A-B again from B, and B-C
  EXPECT_EQ(two["nodes"].size(), 3u);
  EXPECT_EQ(jcall("memory_find_related", {{"name", "A"}, {"hops", 0}})["edges"].size(), 2u);
}

TEST_F(MemoryViewsTest, Clusters) {
  for (int i = 1; i <= 4; ++i) entity(i, std::string(1, static_cast<char>('A' + i - 1)), 0.1 * i);
  EXPECT_EQ(call("memory_clusters").dump(), R"({"clusters":[],"isolated_entities":4,"total_clusters":0})");
  edge("entity", 1, "uses", "entity", 2);
  edge("entity", 2, "depends_on", "entity", 3);
  edge("entity", 4, "mentions", "entity", 1);  // outside the six relations
  Json c = jcall("memory_clusters");
  EXPECT_EQ(c["total_clusters"], 1);
  EXPECT_EQ(c["isolated_entities"], 1);
  EXPECT_EQ(c["clusters"][0]["size"], 3);
  EXPECT_EQ(c["clusters"][0]["top_members"].dump(), R"(["C","B","A"])");
  EXPECT_EQ(c["clusters"][0]["cluster_id"], 0);
  EXPECT_EQ(jcall("memory_clusters", {{"minSize", 4}}).dump(), R"({"clusters":[],"isolated_entities":1,"total_clusters":0})");

  edge("entity", 4, "linked", "entity", 4);
  EXPECT_EQ(jcall("memory_clusters", {{"minSize", 0}})["total_clusters"], 2);
  EXPECT_EQ(jcall("memory_clusters", {{"minSize", 500}})["total_clusters"], 0);

  // Edges left behind for missing rows do not make the isolated count negative.
  edge("entity", 500, "uses", "entity", 501);
  EXPECT_EQ(jcall("memory_clusters")["isolated_entities"], 0);

  for (int i = 0; i < 35; ++i) {
    int a = 1000 + 2 * i;
    entity(a, "p" + std::to_string(a));
    entity(a + 1, "p" + std::to_string(a + 1));
    edge("entity", a, "linked", "entity", a + 1);
  }
  Json many = jcall("memory_clusters");
  EXPECT_EQ(many["total_clusters"], 36);  // the self-loop cluster of D is below the minimum size
  EXPECT_EQ(many["clusters"].size(), 30u);
  EXPECT_EQ(many["clusters"][29]["cluster_id"], 29);
}

TEST_F(MemoryViewsTest, OverviewQueries) {
  now = 400 * kDay;
  auto t = [&](int64_t ts, const char* surface, const char* intent, const char* session, const char* project) {
    exec(std::string("INSERT INTO turn (session_id, ts_ms, surface, intent, project_id) VALUES ('") + session + "', " +
         std::to_string(ts) + ", '" + surface + "', " + (intent ? std::string("'") + intent + "'" : "NULL") + ", " +
         (project ? std::string("'") + project + "'" : "NULL") + ")");
  };
  t(now - kDay / 2, "chat", "code", "s1", "p1");
  t(now - 3 * kDay, "", "code", "s1", "p1");
  t(now - 10 * kDay, "voice", "code", "s2", nullptr);
  t(now - 60 * kDay, "chat", nullptr, "s3", "p2");
  EXPECT_EQ(jcall("memory_recent", {{"range", "today"}})["turns"].size(), 1u);
  EXPECT_EQ(jcall("memory_recent", {{"range", "1w"}})["turns"].size(), 2u);
  EXPECT_EQ(jcall("memory_recent", {{"range", "Today"}})["turns"].size(), 3u);
  EXPECT_EQ(jcall("memory_recent", {{"range", "3m"}})["turns"].size(), 4u);
  EXPECT_EQ(jcall("memory_recent", {{"range", "3m"}, {"surface", ""}})["turns"].size(), 1u);
  EXPECT_EQ(jcall("memory_recent", {{"range", "3m"}, {"k", 0}})["turns"].size(), 1u);
  EXPECT_EQ(jcall("memory_sessions_with_intent", {{"intent", "code"}}).dump(),
            Json({{"sessions", {{{"last_ms", now - kDay / 2}, {"session_id", "s1"}, {"turn_count", 2}},
                                {{"last_ms", now - 10 * kDay}, {"session_id", "s2"}, {"turn_count", 1}}}}})
                .dump());
  EXPECT_EQ(memory::range_start_ms(mem, "1W"), now - 30 * kDay);

  exec("INSERT INTO entity (name, kind, exposure, first_seen_ms, project_id) VALUES "
       "('a', 'person', 0.9, 10, 'p1'), ('b', 'person', 0.5, NULL, NULL), ('c', 'tool', 0.7, 500, 'p1')");
  exec("INSERT INTO topic (label, ambient_score, last_advance_ms, project_id) VALUES ('old', 0.2, " +
       std::to_string(now - kDay) + ", 'p1')");
  Json bp = jcall("memory_by_project", {{"projectId", "p1"}});
  EXPECT_EQ(bp["entities"].size(), 2u);
  EXPECT_EQ(bp["entities"][0]["name"], "a");
  EXPECT_EQ(bp["topics"].size(), 1u);
  EXPECT_EQ(bp["turn_count"], 2);
  EXPECT_EQ(jcall("memory_by_project", {{"projectId", "none"}}).dump(),
            R"({"entities":[],"project_id":"none","topics":[],"turn_count":0})");
  Json bk = jcall("memory_by_kind", {{"kind", "person"}});
  EXPECT_EQ(bk["entities"].size(), 2u);
  EXPECT_TRUE(bk["entities"][1]["project_id"].is_null());
  EXPECT_EQ(jcall("memory_by_kind", {{"kind", "person"}, {"projectId", "p1"}})["entities"].size(), 1u);
  EXPECT_EQ(jcall("memory_by_kind", {{"kind", "Person"}})["entities"].size(), 0u);

  Json sa = jcall("memory_stats_at", {{"asOfMs", 100}});
  EXPECT_EQ(sa["entities"], 2);  // NULL first-seen counts as 0
  EXPECT_EQ(sa["topics"], 0);    // advanced after the moment
  EXPECT_EQ(sa["turns"], 0);
  EXPECT_EQ(sa["top_entities_at_time"].dump(),
            R"([{"first_seen_ms":10,"kind":"person","name":"a"},{"first_seen_ms":null,"kind":"person","name":"b"}])");

  Json st = jcall("memory_stats");
  EXPECT_EQ(st["turns"], 4);
  EXPECT_EQ(st["topics_warm"], 1);
  EXPECT_EQ(st["daily_last_30d"].size(), 3u);
  EXPECT_EQ(st["projects"].dump(), R"([{"project_id":"p1","turns":2},{"project_id":"p2","turns":1}])");
}

TEST_F(MemoryViewsTest, LooseEndsAndWarmTopics) {
  exec("INSERT INTO topic (id, label, state, ambient_score) VALUES (1, 'abc', 'open', 0.1), (2, 'x', 'dormant', 0.9)");
  exec("INSERT INTO loose_end (topic_id, gist, dormant_from_ms, status) VALUES "
       "(1, 'first', 1, 'open'), (2, NULL, 2, 'open'), (2, 'abc', 3, 'user_closed')");
  EXPECT_EQ(jcall("memory_loose_ends")["loose_ends"].size(), 2u);
  EXPECT_EQ(jcall("memory_loose_ends", {{"matchText", "a_c"}})["loose_ends"].size(), 1u);
  EXPECT_EQ(jcall("memory_loose_ends", {{"matchText", "%"}})["loose_ends"].size(), 2u);
  EXPECT_EQ(jcall("memory_loose_ends", {{"matchText", "ABC"}})["loose_ends"][0]["topic"], "abc");
  EXPECT_EQ(jcall("memory_loose_ends", {{"limit", -1}})["loose_ends"].size(), 1u);
  Json w = jcall("memory_ambient_topics");
  ASSERT_EQ(w["topics"].size(), 1u);
  EXPECT_EQ(w["topics"][0]["label"], "abc");
}

}  // namespace
}  // namespace velmo::testing
