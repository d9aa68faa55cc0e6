// The planner context document and the app bridge snapshot.
#include <gtest/gtest.h>

#include "actions/actions_fixture.hpp"
#include "app_bridge/app_bridge.hpp"
#include "core/clock.hpp"
#include "planner_ctx/planner_ctx.hpp"
#include "world_model/world.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using testing::ActionsTest;

class PlannerTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    world_model::ensure_world_schema(journal());
  }
  void entity(const std::string& kind, const std::string& canonical, const std::optional<std::string>& display,
              int64_t last_seen) {
    perception::with_journal(journal(), [&](sql::Db& db) {
      db.prepare("INSERT INTO world_entities (kind, canonical, display, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?4)")
          .bind_all(kind, canonical, display, last_seen)
          .run();
    });
  }
  void title(std::optional<std::string> t) {
    platform::X11Foreground f;
    f.title = t;
    if (t) {
      f.app = "Editor";
      f.pid = 77;
    }
    fakes->foreground->window = f;
  }
};

TEST_F(PlannerTest, EmptyWorldStillHasCatalogueAndNotes) {
  auto doc = call("planner_context");
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"now_ms", "world_recent", "foreground", "foreground_text_preview",
                                            "capabilities", "notes"}));
  EXPECT_TRUE(doc["world_recent"].empty());
  EXPECT_TRUE(doc["foreground_text_preview"].is_null());
  ASSERT_EQ(doc["capabilities"].size(), 12u);
  std::vector<std::string> verbs;
  for (auto& c : doc["capabilities"]) verbs.push_back(c["verb"]);
  EXPECT_EQ(verbs, (std::vector<std::string>{"open_app", "run_command", "file_move", "file_delete", "file_write",
                                             "kill_process", "service_control", "ui_click", "ui_type", "ui_select",
                                             "ui_toggle", "ui_send_keys"}));
  EXPECT_EQ(doc["capabilities"][6].dump(),
            R"({"verb":"service_control","risk":"ADMIN","category":"service_control","args_schema":"{ \"name\": \"service name\", \"verb\": \"start|stop|restart\" }","description":"Stop/start/restart an OS service. May require elevation; user will see UAC prompt."})");
  EXPECT_EQ(doc["capabilities"][11]["args_schema"],
            "{ \"keys\": \"sequence spec (literal chars · 'Ctrl+S' chords · '{Enter}' named keys · combine freely "
            "e.g. 'Ctrl+A{Delete}hello{Enter}')\", \"per_event_delay_ms\"?: 5 }");
  ASSERT_EQ(doc["notes"].size(), 4u);
  EXPECT_EQ(doc["notes"][1], "Emit ONLY verbs listed in capabilities. Never invent a verb.");
}

TEST_F(PlannerTest, WithoutStoreTheWorldIsEmpty) {
  perception::testing::drop_store(journal());
  EXPECT_TRUE(call("planner_context")["world_recent"].empty());
}

TEST_F(PlannerTest, SameMinuteKeepsKindOrderThenNewestFirst) {
  const int64_t now = now_ms();
  for (int i = 0; i < 8; ++i) entity("app", "app" + std::to_string(i), std::nullopt, now - 1000 - i);
  for (int i = 0; i < 8; ++i) entity("file", "/f/" + std::to_string(i), std::nullopt, now - 2000 - i);
  auto recent = call("planner_context")["world_recent"];
  ASSERT_EQ(recent.size(), 16u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(recent[i]["kind"], "file") << i;
    EXPECT_EQ(recent[i]["label"], "/f/" + std::to_string(i));
    EXPECT_EQ(recent[8 + i]["kind"], "app") << i;
  }
  EXPECT_EQ(recent[0]["last_seen_ago_min"], 0);
}

TEST_F(PlannerTest, LabelsAgesAndTheCap) {
  const int64_t now = now_ms();
  entity("file", "/doc/readme.md", std::string("Readme"), now + 60000);  // in the future
  const std::string long_name = std::string(20, 'x') + std::string(80, 'y');
  entity("url", long_name, std::nullopt, now - 119000);  // just under two minutes
  entity("person", std::string(80, 'p'), std::nullopt, now - 10 * 60000);
  const std::string wide = std::string(21, 'q') + "é" + std::string(79, 'r');  // byte 80 from the end inside é
  entity("app", wide, std::nullopt, now - 20 * 60000);
  auto recent = call("planner_context")["world_recent"];
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[0]["label"], "Readme");
  EXPECT_EQ(recent[0]["last_seen_ago_min"], 0);
  EXPECT_EQ(recent[1]["label"], "…" + std::string(80, 'y'));
  EXPECT_EQ(recent[1]["last_seen_ago_min"], 1);
  EXPECT_EQ(recent[2]["label"], std::string(80, 'p'));
  EXPECT_EQ(recent[3]["label"], "…" + std::string(79, 'r'));
  std::vector<std::string> keys;
  for (auto& [k, v] : recent[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "label", "last_seen_ago_min"}));

  for (int i = 0; i < 8; ++i) {
    entity("file", "/many/" + std::to_string(i), std::nullopt, now - i);
    entity("url", "u" + std::to_string(i), std::nullopt, now - i);
    entity("person", "p" + std::to_string(i), std::nullopt, now - i);
    entity("app", "a" + std::to_string(i), std::nullopt, now - i);
    entity("project", "pr" + std::to_string(i), std::nullopt, now - i);
  }
  EXPECT_EQ(call("planner_context")["world_recent"].size(), 30u);
}

TEST_F(PlannerTest, ForegroundAndPreview) {
  title(std::string(2000, 'w'));
  auto without = call("planner_context");
  EXPECT_TRUE(without["foreground_text_preview"].is_null());
  EXPECT_EQ(without["foreground"]["app"], "Editor");
  EXPECT_EQ(without["foreground"]["pid"], 77);
  EXPECT_TRUE(call("planner_context", {{"includeAppBridge", false}})["foreground_text_preview"].is_null());
  auto with = call("planner_context", {{"includeAppBridge", true}});
  EXPECT_EQ(with["foreground_text_preview"], std::string(1500, 'w') + "… [truncated]");
  title(std::string("short"));
  EXPECT_EQ(call("planner_context", {{"includeAppBridge", true}})["foreground_text_preview"], "short");
  title(std::nullopt);
  EXPECT_TRUE(call("planner_context", {{"includeAppBridge", true}})["foreground_text_preview"].is_null());
}

TEST_F(PlannerTest, AppBridgeSnapshot) {
  title(std::nullopt);
  auto none = call("app_bridge_snapshot");
  EXPECT_EQ(none.dump(), OJson({{"app", nullptr},
                                {"window_title", nullptr},
                                {"pid", nullptr},
                                {"text_blob", ""},
                                {"controls", OJson::array()},
                                {"ts_ms", none["ts_ms"]},
                                {"backend", "title-only"},
                                {"error", nullptr},
                                {"truncated", false}})
                             .dump());
  title(std::string(32768, 't'));
  auto exact = call("app_bridge_snapshot");
  EXPECT_EQ(exact["text_blob"].get<std::string>().size(), 32768u);
  EXPECT_EQ(exact["truncated"], false);
  title(std::string(32769, 't'));
  auto over = call("app_bridge_snapshot");
  EXPECT_EQ(over["text_blob"], std::string(32768, 't') + "\n… [truncated]");
  EXPECT_EQ(over["text_blob"].get<std::string>().size(), 32784u);
  EXPECT_EQ(over["truncated"], true);
  title(std::string(32767, 't') + "é");
  EXPECT_EQ(call("app_bridge_snapshot")["text_blob"], std::string(32767, 't') + "\n… [truncated]");
}

}  // namespace
}  // namespace velmo
