// Embeddings: storing, coverage, the needs list and semantic recall with its vector cache.
#include <algorithm>
#include <cmath>
#include <random>

#include "memory/embeddings.hpp"
#include "memory/memory_fixture.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

class MemoryEmbeddingTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    for (int i = 1; i <= 4; ++i)
      exec("INSERT INTO turn (session_id, ts_ms, surface, user_gist) VALUES ('s', " + std::to_string(i * 1000) +
           ", 'chat', 'turn " + std::to_string(i) + "')");
    for (int i = 1; i <= 4; ++i)
      exec("INSERT INTO entity (name, kind, exposure) VALUES ('e" + std::to_string(i) + "', 'k', 0." +
           std::to_string(i) + ")");
  }
  Json store(const char* kind, int64_t id, const Json& vec) {
    return jcall("memory_store_embedding", {{"targetKind", kind}, {"targetId", id}, {"vector", vec}});
  }
  Json recall(const Json& vec, const Json& extra = Json::object()) {
    Json args = extra;
    args["vector"] = vec;
    return jcall("memory_semantic_recall", args);
  }

  // Semantic recall computed the plain way from what the tables hold now, for comparison.
  Json reference(const std::vector<float>& q, size_t k) {
    std::vector<float> qn(q);
    float qs = 0;
    for (float x : q) qs += x * x;
    float qnorm = std::max(std::sqrt(qs), 1e-6f);
    for (auto& x : qn) x /= qnorm;
    struct Hit {
      float cos;
      std::string kind;
      int64_t id;
    };
    std::vector<Hit> hits;
    for (const char* table : {"turn", "entity"}) {
      Json r = rows(std::string("SELECT id, embedding FROM ") + table + " WHERE embedding IS NOT NULL");
      for (const auto& row : r) {
        Json v = Json::parse(row["embedding"].get<std::string>(), nullptr, false);
        if (!v.is_array() || v.size() != q.size()) continue;
        bool ok = std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_number(); });
        if (!ok) continue;
        float dot = 0, vs = 0;
        for (size_t i = 0; i < q.size(); ++i) {
          float f = static_cast<float>(v[i].get<double>());
          dot += f * qn[i];
          vs += f * f;
        }
        hits.push_back({dot / std::max(std::sqrt(vs), 1e-6f), table, row["id"]});
      }
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.cos > b.cos; });
    Json out = Json::array();
    for (size_t i = 0; i < hits.size() && i < k; ++i)
      out.push_back({{"kind", hits[i].kind}, {"id", hits[i].id}, {"cosine", static_cast<double>(hits[i].cos)}});
    return out;
  }
  static Json brief(const Json& hits) {
    Json out = Json::array();
    for (const auto& h : hits) out.push_back({{"kind", h["kind"]}, {"id", h["id"]}, {"cosine", h["cosine"]}});
    return out;
  }
};

TEST_F(MemoryEmbeddingTest, StoreRefusalsAndAnswers) {
  // Refusals that need no profile come first.
  EXPECT_EQ(jcall_without_profile("memory_store_embedding", {{"targetKind", "turn"}, {"targetId", 1}, {"vector", Json::array()}})
                .dump(),
            R"({"error":"empty vector","ok":false})");
  EXPECT_EQ(jcall_without_profile("memory_semantic_recall", {{"vector", Json::array()}}).dump(), R"({"hits":[]})");
  EXPECT_EQ(error_without_profile("memory_store_embedding", {{"targetKind", "turn"}, {"targetId", 1}, {"vector", {1}}}),
            "memory error: memory DB not opened");

  EXPECT_EQ(store("Turn", 1, {1}).dump(), R"({"error":"target_kind must be 'turn' or 'entity'","ok":false})");
  EXPECT_EQ(store("entities", 1, {1}).dump(), R"({"error":"target_kind must be 'turn' or 'entity'","ok":false})");
  EXPECT_EQ(store("turn", 99, {1, 2}).dump(), R"({"ok":false,"rows_updated":0})");
  EXPECT_EQ(store("turn", 1, {1, 2.5, -3}).dump(), R"({"ok":true,"rows_updated":1})");
  EXPECT_EQ(rows("SELECT embedding FROM turn WHERE id = 1")[0]["embedding"], "[1.0,2.5,-3.0]");
  // A component beyond single precision would be stored as null and never match: refused.
  EXPECT_EQ(store("entity", 1, {1, 1e39}).dump(), R"({"error":"vector components must be finite numbers","ok":false})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE embedding IS NOT NULL"), 0);
  EXPECT_EQ(call_error("memory_store_embedding", {{"targetKind", "turn"}, {"targetId", 1}, {"vector", {"a"}}}),
            "invalid args `vector` for command `memory_store_embedding`: invalid type: string \"a\", expected f32");
}

TEST_F(MemoryEmbeddingTest, VectorTextRoundTrips) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-10, 10);
  std::vector<float> v;
  for (int i = 0; i < 500; ++i) v.push_back(d(rng) * std::pow(10.0f, static_cast<float>(i % 30 - 15)));
  v.push_back(0.1f);
  v.push_back(3.4028235e38f);
  auto back = memory::parse_vector_text(memory::vector_text(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_FALSE(memory::parse_vector_text("[1,null]"));
  EXPECT_FALSE(memory::parse_vector_text("[1,\"2\"]"));
  EXPECT_FALSE(memory::parse_vector_text("[01]"));
  EXPECT_FALSE(memory::parse_vector_text("[1,]"));
  EXPECT_EQ(memory::parse_vector_text(" [ 1 , 2e0 ] "), (std::vector<float>{1, 2}));
  EXPECT_EQ(memory::parse_vector_text("[]"), std::vector<float>{});
}

TEST_F(MemoryEmbeddingTest, RecallRanksByCosineWithLimitsAndKinds) {
  store("turn", 1, {1, 0, 0});
  store("turn", 2, {0, 1, 0});
  store("entity", 1, {1, 0.1, 0});
  store("entity", 2, {1, 0, 0, 0});  // another length: never compared
  exec("UPDATE entity SET archived = 1 WHERE id = 1");
  Json r = recall({2, 0, 0});
  ASSERT_EQ(r["hits"].size(), 3u);
  EXPECT_EQ(r["hits"][0].dump(), Json({{"assistant_gist", nullptr}, {"cosine", 1.0}, {"id", 1}, {"kind", "turn"},
                                       {"surface", "chat"}, {"ts_ms", 1000}, {"user_gist", "turn 1"}})
                                     .dump());
  EXPECT_EQ(r["hits"][1]["kind"], "entity");  // archived entities are found here
  EXPECT_EQ(r["hits"][1]["entity_kind"], "k");
  EXPECT_EQ(r["hits"][2]["id"], 2);
  EXPECT_EQ(recall({2, 0, 0}, {{"kind", "entity"}})["hits"].size(), 1u);
  EXPECT_EQ(recall({2, 0, 0}, {{"kind", "turn"}})["hits"].size(), 2u);
  EXPECT_EQ(recall({2, 0, 0}, {{"kind", "all"}})["hits"].size(), 0u);
  EXPECT_EQ(recall({2, 0, 0}, {{"k", 0}})["hits"].size(), 1u);
  EXPECT_EQ(recall({1, 2, 3, 4, 5, 6})["hits"].size(), 0u);
  // A zero query: every cosine is 0 and the order is the collection order, turns first.
  Json z = recall({0, 0, 0});
  EXPECT_EQ(brief(z["hits"]).dump(),
            R"([{"cosine":0.0,"id":1,"kind":"turn"},{"cosine":0.0,"id":2,"kind":"turn"},{"cosine":0.0,"id":1,"kind":"entity"}])");
  // Components that overflow in single precision give a null cosine; sorting survives them.
  Json big = recall({3e38, 3e38, 3e38});
  EXPECT_EQ(big["hits"].size(), 3u);
}

TEST_F(MemoryEmbeddingTest, CoverageAndNeedsList) {
  store("turn", 2, {1});
  exec("UPDATE entity SET embedding = '[1,null]' WHERE id = 3");  // counts as indexed, never matches
  EXPECT_EQ(call("memory_embedding_coverage").dump(),
            R"({"entity_indexed":1,"entity_total":4,"turn_indexed":1,"turn_total":4})");
  Json n = jcall("memory_needs_embedding");
  EXPECT_EQ(n["turns"].dump(), R"([{"id":4,"text":"turn 4 | "},{"id":3,"text":"turn 3 | "},{"id":1,"text":"turn 1 | "}])");
  EXPECT_EQ(n["entities"].dump(), R"([{"id":4,"text":"e4 k"},{"id":2,"text":"e2 k"},{"id":1,"text":"e1 k"}])");
  EXPECT_EQ(jcall("memory_needs_embedding", {{"limit", 0}})["turns"].size(), 1u);
  EXPECT_EQ(recall({1, 1})["hits"].size(), 0u);
}

// The decoded-vector cache must never change an answer, whatever writes happen between recalls.
TEST_F(MemoryEmbeddingTest, CacheFollowsEveryWrite) {
  std::mt19937 rng(42);
  std::normal_distribution<float> nd;
  auto vec = [&](size_t n) {
    Json v = Json::array();
    for (size_t i = 0; i < n; ++i) v.push_back(nd(rng));
    return v;
  };
  for (int i = 5; i <= 40; ++i)
    exec("INSERT INTO turn (session_id, ts_ms, surface) VALUES ('s', " + std::to_string(i) + ", 'chat')");
  for (int i = 1; i <= 40; ++i) store("turn", i, vec(8));
  for (int i = 1; i <= 4; ++i) store("entity", i, vec(8));
  std::vector<float> q;
  for (int i = 0; i < 8; ++i) q.push_back(nd(rng));
  Json qj = q;
  auto check = [&](const char* step) {
    EXPECT_EQ(brief(recall(qj, {{"k", 100}})["hits"]).dump(), reference(q, 100).dump()) << step;
  };
  check("initial");
  store("turn", 7, vec(8));
  store("turn", 8, vec(3));
  check("after replacing vectors");
  jcall("memory_forget", {{"name", "e2"}});
  check("after forget");
  exec("INSERT INTO entity (name, kind, exposure) VALUES ('e9', 'k', 0.9)");
  jcall("memory_rename_entity", {{"from", "e3"}, {"to", "e9"}});
  check("after merge");
  Json doc = jcall("memory_export_all");
  for (auto& t : doc["turn"]) t["session_id"] = "other";  // new turns with the same vectors
  jcall("memory_import_all", {{"payload", doc}});
  check("after import");
  {
    // Another connection writes behind this one's back.
    auto other = sql::Db::open(dir.str("mem-tester.velmo.sqlite"));
    other.prepare("UPDATE turn SET embedding = ?1 WHERE id = 3").bind(1, vec(8).dump()).run();
    other.exec("UPDATE turn SET embedding = NULL WHERE id = 4");
  }
  check("after a write by another connection");
  ASSERT_EQ(mem.open(dir.str(), "tester").error(), "");
  check("after reopening");
}

}  // namespace
}  // namespace velmo::testing
