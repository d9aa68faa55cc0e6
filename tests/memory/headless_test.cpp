// The memory store through the real program in headless mode.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/damaged_db.hpp"
#include "support/headless_agent.hpp"
#include "support/temp_dir.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using testing::HeadlessAgent;

Json turn(const std::string& ts, const std::string& user_gist, const std::string& session = "s1") {
  return {{"session_id", session}, {"surface", "chat"}, {"ts", ts},        {"user_gist", user_gist},
          {"provider", "local"},   {"model", "m"},      {"project_id", "velmo"}};
}

TEST(MemoryHeadless, OpenIngestAndAskTheStore) {
  HeadlessAgent agent;
  EXPECT_EQ(agent.error("memory_stats"), "memory error: memory DB not opened");
  EXPECT_TRUE(agent.ok("memory_open", {{"userId", "ada@example.com"}}).is_null());
  EXPECT_TRUE(std::filesystem::exists(agent.data_dir() + "/memory/mem-adaexamplecom.velmo.sqlite"));
  EXPECT_EQ(agent.ok("memory_current_profile")["profile"], "adaexamplecom");

  Json d1 = {{"turn_gist", "choosing a database for the launch"},
             {"mentions", Json::array({{{"name", "Postgres"}, {"kind", "tool"}, {"role", "subject"}},
                                       {{"name", "Ada"}, {"kind", "person"}}})},
             {"relations", Json::array({{{"from", "Ada"}, {"rel", "uses"}, {"to", "Postgres"}}})},
             {"stance_signals", Json::array({{{"topic", "database"}, {"position", "postgres"}, {"polarity", "supporting"}}})},
             {"topic_advances", Json::array({{{"topic", "launch"}, {"delta", 0.2}}})},
             {"loose_end_hint", {{"action", "open"}, {"topic", "launch"}, {"gist", "pick the launch date"}}}};
  Json t1 = agent.ok("memory_ingest_turn", {{"turn", turn("2024-05-01T10:00:00Z", "which database should we use?")},
                                            {"digest", d1}});
  EXPECT_EQ(t1, 1);
  Json d2 = {{"turn_gist", "Redis for the cache"},
             {"mentions", Json::array({{{"name", "Redis"}, {"kind", "tool"}}, {{"name", "Postgres"}, {"kind", "tool"}}})},
             {"relations", Json::array({{{"from", "Redis"}, {"rel", "depends_on"}, {"to", "Postgres"}}})}};
  EXPECT_EQ(agent.ok("memory_ingest_turn", {{"turn", turn("2024-05-01T11:30:00Z", "and a cache?")}, {"digest", d2}}), 2);
  Json priv = turn("2024-05-01T12:00:00Z", "secret");
  priv["private"] = true;
  EXPECT_EQ(agent.ok("memory_ingest_turn", {{"turn", priv}, {"digest", {{"turn_gist", "x"}}}}), -1);
  EXPECT_EQ(agent.error("memory_ingest_turn", {{"turn", {{"session_id", "s"}}}, {"digest", {{"turn_gist", "x"}}}}),
            "invalid args `turn` for command `memory_ingest_turn`: missing field `surface`");

  Json recall = agent.ok("memory_recall", {{"query", "Postgres database?"}});
  ASSERT_EQ(recall["turns"].size(), 1u);
  EXPECT_EQ(recall["turns"][0]["id"], 1);
  EXPECT_EQ(recall["entities"][0]["name"], "Postgres");
  EXPECT_EQ(recall["topics"][0]["label"], "database");

  Json entity = agent.ok("memory_entity", {{"name", "Postgres"}});
  EXPECT_EQ(entity["entity"]["kind"], "tool");
  EXPECT_EQ(entity["mentioned_in_turns"].size(), 2u);
  EXPECT_EQ(entity["mentioned_in_turns"][0]["id"], 2);
  ASSERT_EQ(entity["related"].size(), 2u);

  Json hood = agent.ok("memory_neighborhood", {{"name", "Ada"}});
  EXPECT_EQ(hood["root"], "Ada");
  std::map<std::string, int> hops;
  for (const auto& n : hood["nodes"]) hops[n["name"]] = n["hop"];
  EXPECT_EQ(hops, (std::map<std::string, int>{{"Ada", 0}, {"Postgres", 1}, {"Redis", 2}}));

  Json stats = agent.ok("memory_stats");
  EXPECT_EQ(stats["turns"], 2);
  EXPECT_EQ(stats["entities"], 3);
  EXPECT_EQ(stats["topics"], 2);
  EXPECT_EQ(stats["edges"], 8);
  EXPECT_EQ(stats["stances"], 1);
  EXPECT_EQ(stats["loose_ends_open"], 1);
  EXPECT_EQ(stats["projects"].dump(), R"([{"project_id":"velmo","turns":2}])");

  Json le = agent.ok("memory_loose_ends", {{"matchText", "launch"}});
  EXPECT_EQ(le["loose_ends"][0]["gist"], "pick the launch date");
  EXPECT_EQ(agent.ok("memory_stance", {{"topicLabel", "database"}})["positions"][0]["strength"], 0.6);

  Json doc = agent.ok("memory_export_all");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["turn"].size(), 2u);
  EXPECT_EQ(doc["edge"].size(), 8u);
  EXPECT_TRUE(doc["turn"][0]["embedding"].is_null());

  // The exported document restores into another profile and answers the same recall.
  EXPECT_EQ(agent.ok("memory_switch_profile", {{"userId", "restore"}})["active_profile"], "restore");
  Json imported = agent.ok("memory_import_all", {{"payload", doc}});
  EXPECT_EQ(imported["inserted"]["turn"], 2);
  EXPECT_EQ(agent.ok("memory_recall", {{"query", "Postgres database?"}}), recall);
  Json profiles = agent.ok("memory_list_profiles");
  EXPECT_EQ(profiles["active"], "restore");
  EXPECT_EQ(profiles["profiles"].size(), 2u);
  EXPECT_EQ(agent.finish(), 0);
}

// A damaged profile database is answered as damage naming the file, not as "apply schema", and
// nothing (not even the pragmas) is written into it or made beside it.
TEST(MemoryHeadless, ADamagedDatabaseIsNamedAsDamagedAndNotWrittenInto) {
  for (testing::Damage d : testing::kEveryDamage) {
    SCOPED_TRACE(testing::damage_name(d));
    testing::TempDir root;
    std::string file;
    {
      HeadlessAgent first(HeadlessAgent::Options{{}, root.str(), {}});
      ASSERT_TRUE(first.ok("memory_open", {{"userId", "ada"}}).is_null());
      for (int i = 0; i < 20; ++i)
        first.ok("memory_ingest_turn", {{"turn", turn("2024-05-01T10:00:00Z", "a gist about kettles " + std::to_string(i))},
                                        {"digest", {{"turn_gist", "kettles"}, {"mentions", Json::array({{{"name", "Kettle " + std::to_string(i)}, {"kind", "thing"}}})}}}});
      file = first.data_dir() + "/memory/mem-ada.velmo.sqlite";
      EXPECT_EQ(first.finish(), 0);
    }
    ASSERT_FALSE(std::filesystem::exists(file + "-wal")) << "the run left its log beside the file";
    testing::damage_file(file, d);
    const std::string before = testing::file_bytes(file);

    testing::FilesMadeIn made(std::filesystem::path(file).parent_path().string());
    HeadlessAgent second(HeadlessAgent::Options{{}, root.str(), {}});
    const std::string opened = second.error("memory_open", {{"userId", "ada"}});
    EXPECT_EQ(opened.rfind("memory error: database " + file + " is damaged (", 0), 0u) << opened;
    EXPECT_NE(opened.find("takes no changes until it is replaced"), std::string::npos) << opened;
    // Nothing was opened in its place: reads and writes have no store.
    EXPECT_EQ(second.error("memory_recall", {{"query", "kettles"}}), "memory error: memory DB not opened");
    EXPECT_EQ(second.error("memory_ingest_turn", {{"turn", turn("2024-05-02T10:00:00Z", "more")}, {"digest", {{"turn_gist", "x"}}}}),
              "memory error: memory DB not opened");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(testing::file_bytes(file), before);
    // It was read as it was found, with nothing made beside it even for a moment.
    EXPECT_EQ(made.names(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace velmo
