// Edge window statistics and the entity, topic and edge upserts.
#include "memory/memory_fixture.hpp"
#include "memory/sag.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

using memory::SagState;
using memory::update_edge_window;

constexpr int64_t T = 1'000'000'000'000;
constexpr int64_t H = 3'600'000;
using V = std::vector<int64_t>;

TEST(MemorySag, PosteriorConstants) {
  EXPECT_EQ(memory::kPosteriorFlagged, 0.22972972972972974);
  EXPECT_EQ(memory::kPosteriorNormal, 0.009202453987730064);
}

TEST(MemorySag, WindowTable) {
  struct Case {
    const char* what;
    V counts;
    int64_t start;
    double posterior;
    int64_t now;
    V want_counts;
    int64_t want_start;
    double want_posterior;
  } cases[] = {
      {"fresh edge", V(8, 0), T, 0.0, T, {0, 0, 0, 0, 0, 0, 0, 1}, T, 0.0},
      {"last ms of the window", {0, 0, 0, 0, 0, 0, 0, 1}, T, 0.0, T + H - 1, {0, 0, 0, 0, 0, 0, 0, 2}, T, 0.0},
      {"new window after 2", {0, 0, 0, 0, 0, 0, 0, 2}, T, 0.0, T + H, {0, 0, 0, 0, 0, 0, 2, 1}, T + H,
       memory::kPosteriorNormal},
      {"new window after 4", {0, 0, 0, 0, 0, 0, 0, 4}, T, 0.0, T + H, {0, 0, 0, 0, 0, 0, 4, 1}, T + H,
       memory::kPosteriorFlagged},
      {"new window after 0", {0, 0, 0, 0, 0, 0, 1, 0}, T, 0.0, T + H, {0, 0, 0, 0, 0, 1, 0, 1}, T + H,
       memory::kPosteriorFlagged},
      {"after 3 is normal", {0, 0, 0, 0, 0, 0, 0, 3}, T, 0.5, T + H, {0, 0, 0, 0, 0, 0, 3, 1}, T + H,
       memory::kPosteriorNormal},
      {"30 hours shift once", {1, 2, 3, 4, 5, 6, 7, 1}, T, 0.0, T + 30 * H, {2, 3, 4, 5, 6, 7, 1, 1}, T + 30 * H,
       memory::kPosteriorNormal},
      {"same window keeps posterior", {0, 0, 0, 0, 0, 0, 0, 1}, T, 0.3, T + 5, {0, 0, 0, 0, 0, 0, 0, 2}, T, 0.3},
      {"time before start", {0, 0, 0, 0, 0, 0, 0, 1}, T, 0.0, T - 10 * H, {0, 0, 0, 0, 0, 0, 0, 2}, T, 0.0},
      {"start 0 counts as now", {0, 0, 0, 0, 0, 0, 0, 7}, 0, 0.0, T, {0, 0, 0, 0, 0, 0, 0, 8}, T, 0.0},
      // Imported rows of another length are brought to eight slots first.
      {"short counts, same window", {5}, T, 0.0, T + 1, {0, 0, 0, 0, 0, 0, 0, 6}, T, 0.0},
      {"short counts, new window", {5}, T, 0.0, T + H, {0, 0, 0, 0, 0, 0, 5, 1}, T + H, memory::kPosteriorFlagged},
      {"empty counts, new window", {}, T, 0.0, T + H, {0, 0, 0, 0, 0, 0, 0, 1}, T + H, memory::kPosteriorFlagged},
      {"ten slots keep the newest", {9, 9, 1, 1, 1, 1, 1, 1, 1, 2}, T, 0.0, T + H, {1, 1, 1, 1, 1, 1, 2, 1}, T + H,
       memory::kPosteriorNormal},
  };
  for (const auto& c : cases) {
    SagState s;
    s.window_counts = c.counts;
    s.current_window_start_ms = c.start;
    s.bayes_posterior = c.posterior;
    s.interaction_count = 4;
    SagState r = update_edge_window(s, c.now);
    EXPECT_EQ(r.window_counts, c.want_counts) << c.what;
    EXPECT_EQ(r.current_window_start_ms, c.want_start) << c.what;
    EXPECT_EQ(r.bayes_posterior, c.want_posterior) << c.what;
    EXPECT_EQ(r.interaction_count, 5) << c.what;
    EXPECT_EQ(r.last_seen_ms, c.now) << c.what;
  }
}

TEST(MemorySag, CountsText) {
  EXPECT_EQ(memory::window_counts_text({0, 0, 0, 0, 0, 0, 0, 1}), "[0,0,0,0,0,0,0,1]");
  EXPECT_EQ(memory::parse_window_counts(" [1, 2 ,3] "), (V{1, 2, 3}));
  EXPECT_FALSE(memory::parse_window_counts("[1.5]"));
  EXPECT_FALSE(memory::parse_window_counts("[9223372036854775808]"));
  EXPECT_FALSE(memory::parse_window_counts("{\"a\":1}"));
  EXPECT_FALSE(memory::parse_window_counts("garbage"));
}

class MemoryUpsertTest : public MemoryTest {
 protected:
  template <class F>
  auto on_conn(F fn) {
    auto h = mem.hold();
    return fn(*h);
  }
};

TEST_F(MemoryUpsertTest, EntityExposureKindAndProject) {
  int64_t id = on_conn([](auto& c) { return memory::memory_upsert_entity(c, "Ada", "person", T, std::nullopt); });
  on_conn([](auto& c) { return memory::memory_upsert_entity(c, "Ada", "tool", T + 3 * H, std::string("p1")); });
  on_conn([](auto& c) { return memory::memory_upsert_entity(c, "Ada", "tool", T + 4 * H, std::string("p2")); });
  Json r = rows("SELECT kind, exposure, first_seen_ms, last_seen_ms, project_id FROM entity");
  EXPECT_EQ(r.dump(),
            Json::array({{{"exposure", 1.0}, {"first_seen_ms", T}, {"kind", "person"}, {"last_seen_ms", T + 4 * H},
                          {"project_id", "p1"}}})
                .dump());
  // 0.5 seen 100 hours ago: 0.5 * e^-2 + 1 is limited to 1.0.
  exec("UPDATE entity SET exposure = 0.5, last_seen_ms = " + std::to_string(T) + " WHERE id = " + std::to_string(id));
  on_conn([](auto& c) { return memory::memory_upsert_entity(c, "Ada", "x", T + 100 * H, std::nullopt); });
  EXPECT_EQ(rows("SELECT exposure FROM entity")[0]["exposure"], 1.0);
  EXPECT_EQ(on_conn([](auto& c) { return memory::memory_entity_id_by_name(c, "ada"); }), std::nullopt);
}

TEST_F(MemoryUpsertTest, TopicKeepsItsStateAndEdgeKeepsRoleUnlessGiven) {
  exec("INSERT INTO topic (label, state, ambient_score) VALUES ('old', 'cold', 0.4)");
  on_conn([](auto& c) { return memory::memory_upsert_topic(c, "old", T, std::string("p")); });
  EXPECT_EQ(rows("SELECT state, ambient_score, last_advance_ms, project_id FROM topic")[0].dump(),
            Json({{"ambient_score", 0.4}, {"last_advance_ms", T}, {"project_id", "p"}, {"state", "cold"}}).dump());

  auto edge = [&](std::optional<std::string> role, int64_t at) {
    on_conn([&](auto& c) {
      memory::memory_upsert_edge(c, "turn", 1, "mentions", "entity", 2, role, std::nullopt, std::nullopt, at);
      return 0;
    });
  };
  edge(std::string("author"), T);
  edge(std::nullopt, T + 1);
  Json e = rows("SELECT role, interaction_count, window_counts, first_seen_ms, last_seen_ms, weight FROM edge")[0];
  EXPECT_EQ(e["role"], "author");
  EXPECT_EQ(e["interaction_count"], 2);
  EXPECT_EQ(e["window_counts"], "[0,0,0,0,0,0,0,2]");
  EXPECT_EQ(e["first_seen_ms"], T);
  EXPECT_EQ(e["last_seen_ms"], T + 1);
  EXPECT_EQ(e["weight"], 1.0);
  edge(std::string("editor"), T + 2);
  EXPECT_EQ(rows("SELECT role FROM edge")[0]["role"], "editor");

  // A stored count text that is no array of integers counts as eight zeros.
  exec("UPDATE edge SET window_counts = 'oops'");
  edge(std::nullopt, T + H + 5);
  EXPECT_EQ(rows("SELECT window_counts FROM edge")[0]["window_counts"], "[0,0,0,0,0,0,0,1]");
  exec("UPDATE edge SET window_counts = '[]'");
  edge(std::nullopt, T + 3 * H);
  EXPECT_EQ(rows("SELECT window_counts FROM edge")[0]["window_counts"], "[0,0,0,0,0,0,0,1]");
}

}  // namespace
}  // namespace velmo::testing
