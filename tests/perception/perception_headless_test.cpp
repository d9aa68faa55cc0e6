// The perception commands through the real program in headless mode.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "app/setup.hpp"
#include "perception_fixture.hpp"
#include "support/damaged_db.hpp"
#include "support/headless_agent.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using testing::HeadlessAgent;

// Until start-up opens the perception store in headless mode, these cannot run.
bool store_open(HeadlessAgent& agent) {
  auto r = agent.call("ambient_list");
  return r.contains("ok");
}

std::string store_file(const HeadlessAgent& agent) { return agent.data_dir() + "/orvu/perception.db"; }

// The names of the threads of this process's velmo-agent child (Linux keeps 15 bytes of each).
std::set<std::string> agent_thread_names() {
  std::set<std::string> names;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(proc.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != static_cast<long>(getpid())) continue;
    std::ifstream own_comm(proc.path() / "comm");
    std::string own;
    if (!std::getline(own_comm, own) || own != "velmo-agent") continue;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc.path() / "task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
  }
  return names;
}

const std::set<std::string> kBackgroundThreads = {"orvu-foreground", "orvu-ambient", "orvu-world-inge",
                                                  "orvu-world-firs"};

TEST(PerceptionHeadless, FreshDataFolderListsTheThreeDefaultTasksDisabled) {
  HeadlessAgent agent;
  ASSERT_TRUE(store_open(agent)) << "perception store not opened at start";
  auto tasks = agent.ok("ambient_list");
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["id"], "downloads_daily_summary");
  EXPECT_EQ(tasks[1]["id"], "disk_full_guard");
  EXPECT_EQ(tasks[2]["id"], "hydrate_editor_context");
  for (const auto& t : tasks) EXPECT_EQ(t["enabled"], false);
  // All four background threads run (the first pass ends by itself 15 s after start). A thread
  // names itself once it runs, so give the last one a moment to do so.
  std::set<std::string> threads;
  testing::wait_until([&] {
    threads = agent_thread_names();
    bool all = true;
    for (const auto& name : kBackgroundThreads) all = all && threads.count(name) == 1;
    return all;
  });
  for (const auto& name : kBackgroundThreads) EXPECT_EQ(threads.count(name), 1u) << name;
  EXPECT_EQ(agent.finish(), 0);
}

TEST(PerceptionHeadless, GrantIsListedUntilItExpires) {
  HeadlessAgent agent;
  ASSERT_TRUE(store_open(agent)) << "perception store not opened at start";
  const int64_t until = now_ms() + 3600000;
  EXPECT_TRUE(agent.ok("perception_grant_scope",
                       {{"grant", {{"category", "file_ops"}, {"allow_until", until}, {"allow_paths", "/tmp/x"}}}})
                  .is_null());
  auto list = agent.ok("perception_list_scopes");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["category"], "file_ops");
  EXPECT_EQ(list[0]["allow_until"], until);
  EXPECT_EQ(list[0]["allow_paths"], "/tmp/x");
  EXPECT_TRUE(list[0]["note"].is_null());
  // A grant whose end has passed is not listed: the same category again, ending a moment ago.
  EXPECT_TRUE(agent.ok("perception_grant_scope",
                       {{"grant", {{"category", "file_ops"}, {"allow_until", now_ms() - 1}, {"allow_paths", "/tmp/x"}}}})
                  .is_null());
  EXPECT_TRUE(agent.ok("perception_list_scopes").empty());
  EXPECT_EQ(agent.finish(), 0);
}

TEST(PerceptionHeadless, KillSwitchRoundTripsAndIsJournalled) {
  HeadlessAgent agent;
  ASSERT_TRUE(store_open(agent)) << "perception store not opened at start";
  EXPECT_EQ(agent.ok("orvu_is_killed"), false);
  EXPECT_TRUE(agent.ok("orvu_set_killed", {{"killed", true}}).is_null());
  EXPECT_EQ(agent.ok("orvu_is_killed"), true);
  EXPECT_EQ(agent.ok("perception_state")["kill_switch"], true);
  auto rows = agent.ok("perception_recent_events", {{"kind", "kill_switch"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["detail"], "paused");
  agent.ok("orvu_set_killed", {{"killed", false}});
  EXPECT_EQ(agent.ok("orvu_is_killed"), false);
  EXPECT_EQ(agent.ok("perception_recent_events", {{"kind", "kill_switch"}})[0]["detail"], "resumed");
  EXPECT_EQ(agent.error("orvu_set_killed", {{"killed", "yes"}}),
            "invalid args `killed` for command `orvu_set_killed`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(agent.finish(), 0);
}

void add_foreground(const std::string& db_file, int64_t ts, const std::string& app, const std::string& title) {
  auto db = sql::Db::open(db_file, false);
  sqlite3_busy_timeout(db.get(), 5000);
  db.prepare("INSERT INTO events (ts, kind, app, window_title) VALUES (?1, 'foreground', ?2, ?3)")
      .bind_all(ts, app, title)
      .run();
}

int64_t seen_count(HeadlessAgent& agent, const std::string& canonical) {
  auto list = agent.ok("world_list_entities", {{"kind", "app"}, {"query", canonical}});
  for (const auto& e : list)
    if (e["canonical"] == canonical) return e["seen_count"].get<int64_t>();
  return 0;
}

TEST(PerceptionHeadless, RestartDoesNotFoldTheSameForegroundEventsTwice) {
  testing::TempDir root;  // both runs share it
  const std::string home = root.str();
  std::string file;
  {
    HeadlessAgent first(HeadlessAgent::Options{{}, home, {}});
    ASSERT_TRUE(store_open(first)) << "perception store not opened at start";
    file = store_file(first);
    add_foreground(file, 1000, "Alpha", "a.txt - Alpha");
    EXPECT_EQ(first.ok("world_reingest_now"), 1000);
    EXPECT_EQ(seen_count(first, "alpha"), 1);
    EXPECT_EQ(first.finish(), 0);
  }
  add_foreground(file, 2000, "Beta", "b.txt - Beta");
  // The first pass comes 15 s after start unless start-up is told otherwise.
  HeadlessAgent second(HeadlessAgent::Options{{{app::kFirstPassDelayEnv, "50"}}, home, {}});
  int64_t beta = 0;
  testing::wait_until([&] { return (beta = seen_count(second, "beta")) != 0; });
  EXPECT_EQ(beta, 1);
  EXPECT_EQ(seen_count(second, "alpha"), 1);
  EXPECT_EQ(second.ok("world_stats")["last_ingest_ts"], 2000);
  EXPECT_EQ(second.finish(), 0);
}

TEST(PerceptionHeadless, StoreThatCannotBeOpenedLeavesOneLineAndCommandsAnswerTheirTexts) {
  testing::TempDir root;
  const std::string app_dir = root.str("data/io.tandu.velmo-agent");
  std::filesystem::create_directories(app_dir);
  std::ofstream(app_dir + "/orvu") << "a file where the folder belongs";
  HeadlessAgent agent(HeadlessAgent::Options{{}, root.str(), {}});
  // Each answer names the store's failure beside its own text.
  const std::string why = ": the perception store could not be opened: mkdir " + app_dir + "/orvu: ";
  EXPECT_EQ(agent.error("ambient_list").rfind(std::string("journal not ready") + why, 0), 0u);
  EXPECT_EQ(agent.error("perception_recent_events").rfind(std::string("journal not initialised") + why, 0), 0u);
  EXPECT_EQ(agent.error("world_stats").rfind(std::string("journal not ready") + why, 0), 0u);
  // The switch holds, and its answer says the change went unrecorded.
  EXPECT_EQ(agent.error("orvu_set_killed", {{"killed", true}})
                .rfind(std::string("kill switch on, but the change could not be journalled: journal not ready") + why, 0),
            0u);
  EXPECT_EQ(agent.ok("orvu_is_killed"), true);
  const auto threads = agent_thread_names();
  for (const auto& name : kBackgroundThreads) EXPECT_EQ(threads.count(name), 0u) << name;
  EXPECT_EQ(agent.finish(), 0);
  const std::string err = agent.stderr_text();
  const std::string line = "[orvu] perception init failed: mkdir " + app_dir + "/orvu: ";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind("[orvu] perception init failed"));  // exactly one such line
  EXPECT_EQ(err.find("world-model init failed"), std::string::npos);
}

// A damaged store is refused as it was found: not a byte of it changed, and no log or index made
// beside it, not even for the moment it is read.
TEST(PerceptionHeadless, ADamagedStoreIsNamedInEveryJournalAnswerAndLeftAsItWas) {
  for (testing::Damage d : testing::kEveryDamage) {
    SCOPED_TRACE(testing::damage_name(d));
    testing::TempDir root;
    const std::string file = root.str("data/io.tandu.velmo-agent/orvu/perception.db");
    {
      HeadlessAgent first(HeadlessAgent::Options{{}, root.str(), {}});
      ASSERT_TRUE(store_open(first)) << "perception store not opened at start";
      // Journal rows enough for pages to cut in half and to garble three of.
      for (int i = 0; i < 40; ++i)
        first.ok("orvu_run_command", {{"a", {{"program", "true"}, {"args", {std::string(2000, 'a' + i % 26)}}, {"token", "approve:once"}}}});
      first.ok("orvu_set_killed", {{"killed", true}});
      EXPECT_EQ(first.finish(), 0);
    }
    for (const char* beside : {"-wal", "-shm"})
      ASSERT_FALSE(std::filesystem::exists(file + beside)) << "the run left " << beside << " beside the file";
    testing::damage_file(file, d);
    const std::string before = testing::file_bytes(file);

    testing::FilesMadeIn made(std::filesystem::path(file).parent_path().string());
    HeadlessAgent agent(HeadlessAgent::Options{{}, root.str(), {}});
    const std::string damage = "database " + file + " is damaged (";
    const std::string events = agent.error("perception_recent_events");
    EXPECT_EQ(events.rfind("journal not initialised: the perception store could not be opened: " + damage, 0), 0u) << events;
    const std::string killed = agent.error("orvu_set_killed", {{"killed", true}});
    EXPECT_EQ(killed.rfind("kill switch on, but the change could not be journalled: ", 0), 0u) << killed;
    EXPECT_NE(killed.find(damage), std::string::npos) << killed;
    EXPECT_EQ(agent.ok("orvu_is_killed"), true);
    EXPECT_EQ(agent.finish(), 0);
    EXPECT_NE(agent.stderr_text().find("[orvu] perception init failed: " + damage), std::string::npos) << agent.stderr_text();
    EXPECT_EQ(testing::file_bytes(file), before);
    EXPECT_EQ(made.names(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace velmo
