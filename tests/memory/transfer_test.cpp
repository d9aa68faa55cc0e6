// Export and import of whole memory stores.
#include "memory/memory_fixture.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

class MemoryTransferTest : public MemoryTest {
 protected:
  // A small but complete store: every table, embeddings, flags.
  void fill(const std::string& prefix) {
    Json digest = {
        {"turn_gist", prefix + " launch planning"},
        {"mentions", Json::array({{{"name", prefix + "Ada"}, {"kind", "person"}}, {{"name", "Postgres"}, {"kind", "tool"}}})},
        {"relations", Json::array({{{"from", prefix + "Ada"}, {"rel", "uses"}, {"to", "Postgres"}}})},
        {"stance_signals", Json::array({{{"topic", prefix + "db"}, {"position", "postgres"}, {"polarity", "supporting"}}})},
        {"topic_advances", Json::array({{{"topic", prefix + "launch"}, {"delta", 0.2}}})},
        {"loose_end_hint", {{"action", "open"}, {"topic", prefix + "launch"}, {"gist", prefix + " date"}}}};
    int64_t t = ingest(turn("2024-05-01T10:00:00Z", prefix + " kettle question"), digest);
    jcall("memory_store_embedding", {{"targetKind", "turn"}, {"targetId", t}, {"vector", {0.5, 0.25}}});
    jcall("memory_set_pin", {{"name", "Postgres"}, {"pinned", true}});
  }
  Json import(const Json& payload) { return jcall("memory_import_all", {{"payload", payload}}); }
  static Json without_time(Json doc) {
    doc.erase("exported_at_ms");
    return doc;
  }
};

TEST_F(MemoryTransferTest, EmptyStoreExport) {
  EXPECT_EQ(call("memory_export_all").dump(),
            Json({{"edge", Json::array()}, {"entity", Json::array()}, {"exported_at_ms", now}, {"loose_end", Json::array()},
                  {"stance", Json::array()}, {"topic", Json::array()}, {"turn", Json::array()}, {"version", 1}})
                .dump());
}

TEST_F(MemoryTransferTest, ExportThenImportIntoAnEmptyProfileKeepsIdsAndIsFoundAgain) {
  fill("A");
  Json doc = jcall("memory_export_all");
  EXPECT_EQ(doc["edge"][0]["window_counts"], "[0,0,0,0,0,0,0,1]");
  EXPECT_EQ(doc["turn"][0]["embedding"], "[0.5,0.25]");
  EXPECT_EQ(doc["turn"][0].size(), 17u);
  EXPECT_EQ(doc["entity"][0].size(), 11u);

  // Importing a store into itself adds nothing.
  EXPECT_EQ(import(doc).dump(),
            R"({"inserted":{"edge":0,"entity":0,"loose_end":0,"stance":0,"topic":0,"turn":0},"ok":true})");

  jcall("memory_switch_profile", {{"userId", "fresh"}});
  Json r = import(doc);
  EXPECT_EQ(r["inserted"].dump(), R"({"edge":5,"entity":2,"loose_end":1,"stance":1,"topic":2,"turn":1})");
  EXPECT_EQ(without_time(jcall("memory_export_all")), without_time(doc));
  Json rec = jcall("memory_recall", {{"query", "kettle Postgres Alaunch"}});
  EXPECT_EQ(rec["turns"].size(), 1u);
  EXPECT_EQ(rec["entities"].size(), 1u);
  EXPECT_EQ(rec["topics"].size(), 1u);
  Json hits = jcall("memory_semantic_recall", {{"vector", {1, 0.5}}})["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_GT(hits[0]["cosine"].get<double>(), 0.999);
  EXPECT_EQ(jcall("memory_entity", {{"name", "AAda"}})["related"].size(), 1u);
}

// Into a store that already holds rows, imported rows never attach to unrelated local ones.
TEST_F(MemoryTransferTest, ImportIntoANonEmptyProfileFollowsItsOwnRows) {
  fill("A");
  Json doc_a = jcall("memory_export_all");
  jcall("memory_switch_profile", {{"userId", "b"}});
  fill("B");
  fill("B");  // a second turn, so ids in both stores overlap
  Json r = import(doc_a);
  // Postgres exists here already: merged by name; everything else is new.
  EXPECT_EQ(r["inserted"].dump(), R"({"edge":5,"entity":1,"loose_end":1,"stance":1,"topic":2,"turn":1})");

  Json st = rows("SELECT t.label, s.position, s.strength FROM stance s JOIN topic t ON t.id = s.topic_id ORDER BY t.label");
  EXPECT_EQ(st.dump(),
            R"([{"label":"Adb","position":"postgres","strength":0.6},{"label":"Bdb","position":"postgres","strength":0.7}])");
  Json le = rows("SELECT t.label, l.gist, u.user_gist FROM loose_end l JOIN topic t ON t.id = l.topic_id "
                 "JOIN turn u ON u.id = l.last_turn_id ORDER BY l.id");
  EXPECT_EQ(le[2].dump(), R"({"gist":"A date","label":"Alaunch","user_gist":"A kettle question"})");
  // Each mention edge joins a turn and an entity of the same store of origin.
  Json m = rows("SELECT u.user_gist, e.name FROM edge g JOIN turn u ON u.id = g.from_id JOIN entity e ON e.id = g.to_id "
                "WHERE g.rel = 'mentions' AND e.name <> 'Postgres' ORDER BY g.id");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2].dump(), R"({"name":"AAda","user_gist":"A kettle question"})");
  Json ev = rows("SELECT t.label, u.user_gist FROM edge g JOIN stance s ON s.id = g.from_id JOIN topic t ON t.id = s.topic_id "
                 "JOIN turn u ON u.id = g.to_id WHERE g.rel = 'evidenced_by' ORDER BY g.id");
  EXPECT_EQ(ev[2].dump(), R"({"label":"Adb","user_gist":"A kettle question"})");
  EXPECT_EQ(jcall("memory_entity", {{"name", "AAda"}})["related"][0]["name"], "Postgres");

  // Importing the same document again finds every row and adds nothing.
  EXPECT_EQ(import(doc_a)["inserted"].dump(),
            R"({"edge":0,"entity":0,"loose_end":0,"stance":0,"topic":0,"turn":0})");
}

TEST_F(MemoryTransferTest, VersionsAndMalformedDocuments) {
  struct Case {
    Json payload;
    const char* error;
  } cases[] = {
      {{{"version", 2}}, "unsupported export version 2"},
      {{{"version", "1"}}, "unsupported export version 0"},
      {{{"version", 1.0}}, "unsupported export version 0"},
      {Json::object(), "unsupported export version 0"},
      {Json::array({1}), "unsupported export version 0"},
      {{{"version", -1}}, "unsupported export version -1"},
  };
  for (const auto& c : cases) {
    Json r = import(c.payload);
    EXPECT_EQ(r.dump(), Json({{"error", c.error}, {"ok", false}}).dump()) << c.payload;
  }

  Json doc = {{"version", 1},
              {"topic", {{"id", 5}, {"label", "x"}}},  // an object, not an array: nothing
              {"entity", Json::array({7, "s", Json::object(),
                                      {{"name", "E"}, {"kind", "k"}, {"pinned", true}, {"embedding", {1, 2}}}})}};
  EXPECT_EQ(import(doc)["inserted"].dump(),
            R"({"edge":0,"entity":1,"loose_end":0,"stance":0,"topic":0,"turn":0})");
  EXPECT_EQ(rows("SELECT pinned, embedding FROM entity")[0].dump(), R"({"embedding":"[1,2]","pinned":1})");

  Json bad = {{"version", 1},
              {"entity", Json::array({{{"name", "F"}, {"kind", "k"}}})},
              {"turn", Json::array({{{"session_id", "s"}, {"ts_ms", 1}, {"surface", "c"}, {"colour", "red"}}})}};
  EXPECT_EQ(call_error("memory_import_all", {{"payload", bad}}), "memory error: table turn has no column named colour");
  Json late_bad = {{"version", 1},
                   {"entity", Json::array({{{"name", "F"}, {"kind", "k"}}})},
                   {"edge", Json::array({{{"nope", 1}}})}};
  EXPECT_EQ(call_error("memory_import_all", {{"payload", late_bad}}), "memory error: table edge has no column named nope");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity"), 1);  // F never stayed
}

// A reference to a row the document does not bring fails the whole import, in an empty store and
// in one that holds rows (where a local row may even have that id).
TEST_F(MemoryTransferTest, DanglingReferenceFailsTheImportInEveryStore) {
  const Json topic = Json::array({{{"id", 1}, {"label", "doc topic"}}});
  const Json turn_row = Json::array({{{"id", 1}, {"session_id", "s"}, {"ts_ms", 5}, {"surface", "chat"}}});
  struct Case {
    const char* name;
    Json doc;
  } cases[] = {
      {"stance to a missing topic",
       {{"version", 1}, {"topic", topic}, {"stance", Json::array({{{"id", 1}, {"topic_id", 2}, {"position", "p"}}})}}},
      {"loose end to a missing topic",
       {{"version", 1}, {"topic", topic},
        {"loose_end", Json::array({{{"id", 1}, {"topic_id", 2}, {"dormant_from_ms", 1}}})}}},
      {"loose end to a missing turn",
       {{"version", 1}, {"topic", topic}, {"turn", turn_row},
        {"loose_end", Json::array({{{"id", 1}, {"topic_id", 1}, {"last_turn_id", 2}, {"dormant_from_ms", 1}}})}}},
  };
  for (bool filled : {false, true}) {
    if (filled) fill("B");  // local topics 1 and 2, turn 1
    const int64_t topics = count("SELECT COUNT(*) FROM topic"), turns = count("SELECT COUNT(*) FROM turn");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (filled ? ", store with rows" : ", empty store"));
      EXPECT_EQ(call_error("memory_import_all", {{"payload", c.doc}}), "memory error: FOREIGN KEY constraint failed");
      EXPECT_EQ(count("SELECT COUNT(*) FROM topic"), topics);
      EXPECT_EQ(count("SELECT COUNT(*) FROM turn"), turns);
      EXPECT_EQ(count("SELECT COUNT(*) FROM stance WHERE position = 'p'"), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM loose_end WHERE dormant_from_ms = 1"), 0);
    }
  }
  // A reference the document does resolve still imports, and a missing one is skipped as before.
  Json ok = {{"version", 1}, {"topic", topic},
             {"stance", Json::array({{{"topic_id", 1}, {"position", "p"}}, {{"position", "no topic"}}})}};
  EXPECT_EQ(import(ok)["inserted"].dump(), R"({"edge":0,"entity":0,"loose_end":0,"stance":1,"topic":1,"turn":0})");
  EXPECT_EQ(rows("SELECT t.label FROM stance s JOIN topic t ON t.id = s.topic_id WHERE s.position = 'p'")[0]["label"],
            "doc topic");
}

TEST_F(MemoryTransferTest, StorageClassesOnExport) {
  exec("INSERT INTO entity (name, kind, exposure, anomaly_score, embedding) VALUES ('n', 'k', 1e999, 0.5, x'00ff')");
  Json e = jcall("memory_export_all")["entity"][0];
  EXPECT_TRUE(e["exposure"].is_null());
  EXPECT_TRUE(e["embedding"].is_null());
  EXPECT_EQ(e["anomaly_score"], 0.5);
}

}  // namespace
}  // namespace velmo::testing
