// Forget, rename and merge, pin and archive.
#include "memory/memory_fixture.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

class MemoryEditTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    Json digest = {{"turn_gist", "Kettle and tea"},
                   {"mentions", Json::array({{{"name", "Kettle"}, {"kind", "tool"}}, {{"name", "Tea"}, {"kind", "drink"}}})},
                   {"relations", Json::array({{{"from", "Kettle"}, {"rel", "uses"}, {"to", "Tea"}}})},
                   {"stance_signals", Json::array({{{"topic", "Kettle"}, {"position", "electric"}, {"polarity", "supporting"}}})},
                   {"topic_advances", Json::array({{{"topic", "Kettle"}, {"delta", 0.1}}})},
                   {"loose_end_hint", {{"action", "open"}, {"topic", "Kettle"}}}};
    ingest(turn("2024-05-01T10:00:00Z", "my KETTLE is loud"), digest);
  }
};

TEST_F(MemoryEditTest, ForgetRemovesEntityTopicAndTheirEdgesButNoTurn) {
  EXPECT_EQ(call("memory_forget", {{"name", "Nothing"}}).dump(),
            R"({"edges_removed":0,"entity_removed":false,"ok":true,"topic_removed":false,"turns_containing":0})");
  EXPECT_EQ(call("memory_forget", {{"name", " Kettle"}}).dump(),
            R"({"edges_removed":0,"entity_removed":false,"ok":true,"topic_removed":false,"turns_containing":0})");
  // Entity: mention + uses; topic: advance. The stance's evidence edge stays.
  EXPECT_EQ(call("memory_forget", {{"name", "Kettle"}}).dump(),
            R"({"edges_removed":3,"entity_removed":true,"ok":true,"topic_removed":true,"turns_containing":1})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stance"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM loose_end"), 0);
  EXPECT_EQ(rows("SELECT rel FROM edge ORDER BY id").dump(), R"([{"rel":"mentions"},{"rel":"evidenced_by"}])");
  EXPECT_EQ(jcall("memory_recall", {{"query", "Kettle"}})["entities"].size(), 0u);

  // Only a topic: turns that mention it are not counted.
  exec("INSERT INTO topic (label) VALUES ('Tea')");
  Json t = jcall("memory_forget", {{"name", "Tea"}});
  EXPECT_EQ(t["turns_containing"], 1);  // the entity Tea exists too
  exec("INSERT INTO topic (label) VALUES ('tea')");
  EXPECT_EQ(call("memory_forget", {{"name", "tea"}}).dump(),
            R"({"edges_removed":0,"entity_removed":false,"ok":true,"topic_removed":true,"turns_containing":0})");
}

// A question the user replaced in the chat must not come back through recall or a stance's evidence.
TEST_F(MemoryEditTest, AReplacedQuestionsTurnLeavesRecallWithItsEdges) {
  ingest(turn("2024-05-01T10:00:00Z", "kettle in another chat", "s2"), {{"turn_gist", "other"}, {"mentions", Json::array()}});
  ingest(turn("2024-05-01T10:05:00Z", "kettle again", "s1"), {{"turn_gist", "later"}, {"mentions", Json::array()}});
  ASSERT_EQ(jcall("memory_recall", {{"query", "kettle"}})["turns"].size(), 3u);

  EXPECT_EQ(call("memory_forget_turn", {{"sessionId", "s1"}, {"ts", "2024-05-01T12:00:00+02:00"}}).dump(),
            R"({"edges_removed":4,"ok":true,"turns_removed":1})");
  Json left = jcall("memory_recall", {{"query", "kettle"}})["turns"];
  ASSERT_EQ(left.size(), 2u) << left;
  for (const auto& t : left) EXPECT_NE(t["user_gist"], "my KETTLE is loud") << left;
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge WHERE from_kind = 'turn' OR to_kind = 'turn'"), 0);
  // What the turn taught stays: the entities, the topic, the stance, the loose end (now without its turn).
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stance"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM loose_end WHERE last_turn_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge WHERE rel = 'uses'"), 1);

  // Again, another session's turn at that time, and a time that cannot be read.
  EXPECT_EQ(call("memory_forget_turn", {{"sessionId", "s1"}, {"ts", "2024-05-01T10:00:00Z"}}).dump(),
            R"({"edges_removed":0,"ok":true,"turns_removed":0})");
  EXPECT_EQ(call("memory_forget_turn", {{"sessionId", "s1"}, {"ts", "yesterday"}}).dump(),
            R"({"error":"ts is not an RFC 3339 time","ok":false})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn"), 2);
  EXPECT_EQ(call_error("memory_forget_turn", {{"sessionId", "s1"}}),
            "invalid args `ts` for command `memory_forget_turn`: command memory_forget_turn missing required key ts");
}

TEST_F(MemoryEditTest, RenameAndMerge) {
  auto rename = [&](const char* from, const char* to) { return call("memory_rename_entity", {{"from", from}, {"to", to}}).dump(); };
  EXPECT_EQ(rename(" ", "x"), R"({"error":"from and to required","ok":false})");
  EXPECT_EQ(rename(" Kettle ", "Kettle\t"), R"({"error":"from == to","ok":false})");
  EXPECT_EQ(rename("Nope", "x"), R"({"error":"from entity not found","ok":false})");
  EXPECT_EQ(rename(" Kettle ", "kettle"), R"({"action":"renamed","from":"Kettle","ok":true,"to":"kettle"})");
  EXPECT_EQ(jcall("memory_entity", {{"name", "kettle"}})["related"].size(), 1u);

  // Both were mentioned by the same turn: moving the edge breaks the edge key; nothing changes.
  std::string err = call_error("memory_rename_entity", {{"from", "Tea"}, {"to", "kettle"}});
  EXPECT_TRUE(err.starts_with("memory error: UNIQUE constraint failed")) << err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity"), 2);

  exec("INSERT INTO entity (name, kind, exposure) VALUES ('A', 'k', 0.2), ('B', 'k', 0.3), ('C', 'k', 0.7)");
  exec("INSERT INTO edge (from_kind, from_id, rel, to_kind, to_id) SELECT 'entity', a.id, 'uses', 'entity', b.id "
       "FROM entity a, entity b WHERE a.name = 'A' AND b.name = 'B'");
  EXPECT_EQ(rename("A", "B"), R"({"action":"merged","edges_redirected":1,"from":"A","ok":true,"to":"B"})");
  EXPECT_EQ(rows("SELECT exposure FROM entity WHERE name = 'B'")[0]["exposure"], 0.5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge WHERE from_id = to_id AND rel = 'uses'"), 1);
  rename("C", "B");
  EXPECT_EQ(rows("SELECT exposure FROM entity WHERE name = 'B'")[0]["exposure"], 1.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE name IN ('A', 'C')"), 0);
}

TEST_F(MemoryEditTest, PinAndArchive) {
  EXPECT_EQ(call("memory_set_pin", {{"name", "Tea"}, {"pinned", true}}).dump(), R"({"ok":true,"pinned":true})");
  EXPECT_EQ(call("memory_set_pin", {{"name", "Tea"}, {"pinned", true}}).dump(), R"({"ok":true,"pinned":true})");
  EXPECT_EQ(call("memory_set_pin", {{"name", "tea"}, {"pinned", false}}).dump(), R"({"ok":false,"pinned":false})");
  EXPECT_EQ(call_error("memory_set_pin", {{"name", "Tea"}}),
            "invalid args `pinned` for command `memory_set_pin`: command memory_set_pin missing required key pinned");
  EXPECT_EQ(call("memory_list_archived").dump(), R"({"archived":[]})");
  for (int i = 0; i < 3; ++i)
    exec("INSERT INTO entity (name, kind, archived, last_seen_ms) VALUES ('x" + std::to_string(i) + "', 'k', 1, " +
         (i == 1 ? std::string("NULL") : std::to_string(i)) + ")");
  Json a = jcall("memory_list_archived");
  ASSERT_EQ(a["archived"].size(), 3u);
  EXPECT_EQ(a["archived"][0]["name"], "x2");
  EXPECT_EQ(a["archived"][2]["name"], "x1");
  EXPECT_EQ(a["archived"][0].size(), 6u);
  EXPECT_EQ(jcall("memory_list_archived", {{"k", 0}})["archived"].size(), 1u);
}

}  // namespace
}  // namespace velmo::testing
