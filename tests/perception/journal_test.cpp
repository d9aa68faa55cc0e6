// The perception store, the journal, the flags and the scope grants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>

#include "perception/journal.hpp"
#include "support/journal_store.hpp"
#include "platform/platform.hpp"
#include "perception_fixture.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

using perception::ActionRecord;
using perception::ScopeGrant;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PerceptionJournalTest : public PerceptionStoreTest {};

TEST(PerceptionStoreOpen, PathFollowsDataFolderAndFallsBackToCurrentFolder) {
  auto data = platform::fixed_environment({{"XDG_DATA_HOME", "/tmp/velmo-x"}});
  EXPECT_EQ(perception::perception_store_path(*data), "/tmp/velmo-x/io.tandu.velmo-agent/orvu/perception.db");
  // No data folder can be resolved: the store lies in ./orvu. (The password database may still
  // name a home folder, in which case the data folder is under it.)
  const std::string p = perception::perception_store_path(*platform::fixed_environment({{"HOME", ""}}));
  EXPECT_TRUE(p == "./orvu/perception.db" || p.ends_with("/.local/share/io.tandu.velmo-agent/orvu/perception.db")) << p;
}

TEST(PerceptionStoreOpen, FileInPlaceOfFolderGivesMkdirText) {
  store::Store journal;
  TempDir d;
  std::ofstream(d.str("orvu")) << "not a folder";
  auto opened = perception::testing::replace_store(journal, d.str("orvu/perception.db"));
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), StartsWith("mkdir " + d.str("orvu") + ": "));
  perception::testing::drop_store(journal);
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// What the store holds is the user's alone: the folders it makes are 0700, the database and the
// files SQLite keeps beside it 0600, whatever the file-creation mask allows.
TEST(PerceptionStoreOpen, FoldersAndFilesAreTheUsersAlone) {
  store::Store journal;
  TempDir d;
  const mode_t mask = ::umask(0);
  auto opened = perception::testing::replace_store(journal, d.str("data/app/orvu/perception.db"));
  perception::journal_insert_event(journal, "foreground", std::string("A"), std::string("T"), std::nullopt);
  ::umask(mask);
  ASSERT_TRUE(opened) << opened.error();
  for (const char* folder : {"data", "data/app", "data/app/orvu"}) EXPECT_EQ(mode_of(d.str(folder)), 0700u) << folder;
  for (const char* file : {"perception.db", "perception.db-wal", "perception.db-shm"})
    EXPECT_EQ(mode_of(d.str(std::string("data/app/orvu/") + file)), 0600u) << file;
  perception::testing::drop_store(journal);
}

TEST(PerceptionStoreOpen, ReopeningKeepsRowsAndSetsWal) {
  store::Store journal;
  TempDir d;
  ASSERT_TRUE(perception::testing::replace_store(journal, d.str("p.db")));
  perception::journal_insert_event(journal, "foreground", std::string("A"), std::string("T"), std::nullopt);
  ASSERT_TRUE(perception::testing::replace_store(journal, d.str("p.db")));
  auto rows = perception::journal_recent_events(journal, std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].app, "A");
  auto mode = perception::with_journal(journal, [](sql::Db& db) {
    auto s = db.prepare("PRAGMA journal_mode");
    s.step();
    return s.text(0);
  });
  EXPECT_EQ(mode, "wal");
  perception::testing::drop_store(journal);
}

TEST(PerceptionStoreAbsent, InsertsAreSilentAndReadsSayNotInitialised) {
  store::Store journal;
  perception::testing::drop_store(journal);
  EXPECT_FALSE(perception::journal_present(journal));
  perception::journal_insert_event(journal, "foreground", std::string("A"), std::nullopt, std::nullopt);
  perception::journal_insert_action(journal, ActionRecord{});
  try {
    perception::journal_recent_events(journal, std::nullopt, std::nullopt);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "journal not initialised");
  }
  EXPECT_FALSE(perception::active_scope_grant(journal, "file_ops", std::nullopt));
  EXPECT_THROW(perception::journal_recent_actions(journal, std::nullopt), CommandError);
}

// The journal's best-effort calls take a failing statement (here: its tables gone) as "nothing":
// no exception reaches their callers.
TEST_F(PerceptionJournalTest, BestEffortCallsAnswerNothingWhenTheirSqlFails) {
  perception::journal_insert_event(journal(), "foreground", std::string("A"), std::nullopt, std::nullopt);
  perception::grant_scope(journal(), {"file_ops", 5000, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_NE(perception::journal_oldest_event_ts(journal(), "foreground"), 0);
  ASSERT_TRUE(perception::active_scope_grant_at(journal(), "file_ops", std::nullopt, 10));
  exec("DROP TABLE events; DROP TABLE actions; DROP TABLE scopes;");
  EXPECT_NO_THROW(perception::journal_insert_event(journal(), "foreground", std::string("A"), std::nullopt, std::nullopt));
  EXPECT_NO_THROW(perception::journal_insert_action(journal(), ActionRecord{}));
  EXPECT_EQ(perception::journal_oldest_event_ts(journal(), "foreground"), 0);
  EXPECT_FALSE(perception::active_scope_grant_at(journal(), "file_ops", std::nullopt, 10));
}

TEST_F(PerceptionJournalTest, RecentEventsLimits) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
       "INSERT INTO events (ts, kind) SELECT i, 'foreground' FROM n");
  struct Case {
    std::optional<uint64_t> limit;
    size_t rows;
  };
  for (const Case c : {Case{std::nullopt, 200}, Case{0, 0}, Case{5, 5}, Case{5000, 2000}}) {
    EXPECT_EQ(perception::journal_recent_events(journal(), c.limit, std::nullopt).size(), c.rows);
  }
  auto newest = perception::journal_recent_events(journal(), 1, std::nullopt);
  EXPECT_EQ(newest[0].ts, 2100);
}

TEST_F(PerceptionJournalTest, EventsComeNewestIdFirstEvenInOneMillisecond) {
  exec("INSERT INTO events (ts, kind, app) VALUES (7, 'foreground', 'first'), (7, 'foreground', 'second'), "
       "(3, 'kill_switch', NULL)");
  auto all = perception::journal_recent_events(journal(), std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].kind, "kill_switch");  // inserted last, older ts: order is by id
  EXPECT_EQ(all[1].app, "second");
  EXPECT_EQ(all[2].app, "first");
  EXPECT_EQ(perception::journal_recent_events(journal(), std::nullopt, std::string("foreground")).size(), 2u);
  EXPECT_TRUE(perception::journal_recent_events(journal(), std::nullopt, std::string("Foreground")).empty());
}

TEST_F(PerceptionJournalTest, ActionRowsRoundTrip) {
  ActionRecord a;
  a.id = 99;  // ignored
  a.category = "file_ops";
  a.verb = "move";
  a.target = "/tmp/a";
  a.risk = "WRITE";
  a.approved = true;
  a.scope_grant = "file_ops";
  a.exit_code = -3;
  a.duration_ms = 12;
  perception::journal_insert_action(journal(), a);
  ActionRecord b;
  b.category = "reveal";
  b.verb = "reveal";
  b.risk = "READ";
  perception::journal_insert_action(journal(), b);
  exec("INSERT INTO actions (ts, category, verb, risk, approved) VALUES (1, 'x', 'y', 'READ', 7)");

  auto rows = call("perception_recent_actions", {{"limit", 10}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["approved"], true);  // any non-zero value
  // A row written before rows recorded their form is drawn as it was.
  EXPECT_EQ(rows[0]["form"], 0);
  EXPECT_EQ(rows[1]["form"], perception::kMarkedForm);
  EXPECT_EQ(rows[1]["category"], "reveal");
  EXPECT_EQ(rows[1]["approved"], false);
  EXPECT_TRUE(rows[1]["exit_code"].is_null());
  const auto& r = rows[2];
  EXPECT_NE(r["id"], 99);
  EXPECT_GT(r["ts"].get<int64_t>(), 0);
  EXPECT_EQ(r["exit_code"], -3);
  EXPECT_EQ(r["duration_ms"], 12);
  EXPECT_EQ(r["scope_grant"], "file_ops");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "category", "verb", "target", "command", "risk", "approved",
                                            "scope_grant", "exit_code", "duration_ms", "error", "rollback", "form"}));
}

TEST_F(PerceptionJournalTest, RecentActionsCapsAtTwoThousand) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2050) "
       "INSERT INTO actions (ts, category, verb, risk, approved) SELECT i, 'c', 'v', 'READ', 1 FROM n");
  EXPECT_EQ(call("perception_recent_actions", {{"limit", 10000}}).size(), 2000u);
  EXPECT_EQ(call("perception_recent_actions").size(), 200u);
}

TEST_F(PerceptionJournalTest, KillSwitchRoundTripsAndJournalsEveryCall) {
  EXPECT_EQ(call("orvu_is_killed"), false);
  EXPECT_TRUE(call("orvu_set_killed", {{"killed", true}}).is_null());
  call("orvu_set_killed", {{"killed", true}});
  EXPECT_EQ(call("orvu_is_killed"), true);
  EXPECT_EQ(call("perception_state"),
            OJson::parse(R"({"foreground_enabled":true,"kill_switch":true,"watch_enabled":false})"));
  call("orvu_set_killed", {{"killed", false}});
  EXPECT_EQ(call("orvu_is_killed"), false);

  auto rows = call("perception_recent_events", {{"kind", "kill_switch"}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["detail"], "resumed");
  EXPECT_EQ(rows[1]["detail"], "paused");
  EXPECT_EQ(rows[2]["detail"], "paused");
  EXPECT_TRUE(rows[0]["app"].is_null());
  EXPECT_TRUE(rows[0]["window_title"].is_null());
  EXPECT_TRUE(call("perception_recent_events", {{"limit", 0}}).empty());
}

TEST_F(PerceptionJournalTest, EachRunHasItsOwnKillSwitch) {
  command::ManagedState other;
  int other_heard = 0;
  std::stop_callback heard(other.service<perception::KillSwitch>().stop_token(), [&] { ++other_heard; });
  auto call_other = [&](const std::string& name, const Json& args) {
    ArgReader a(args, name);
    command::CallContext ctx{app, other, platform};
    return table.find(name)->fn(a, ctx);
  };

  call("orvu_set_killed", {{"killed", true}});
  EXPECT_EQ(call("orvu_is_killed"), true);
  EXPECT_EQ(call_other("orvu_is_killed", Json::object()), false);
  EXPECT_EQ(call_other("perception_state", Json::object())["kill_switch"], false);
  EXPECT_EQ(other_heard, 0);

  // The other run has no store: its switch flips all the same, answered as not journalled.
  EXPECT_THROW(call_other("orvu_set_killed", {{"killed", true}}), CommandError);
  EXPECT_EQ(other_heard, 1);
  call("orvu_set_killed", {{"killed", false}});
  EXPECT_EQ(call("orvu_is_killed"), false);
  EXPECT_EQ(call_other("orvu_is_killed", Json::object()), true);
}

// A new kind of long call needs nothing but a callback on the token it takes before its gate:
// turning the switch on and quitting reach it; a call started once the switch is off again holds a
// fresh token that the earlier trip leaves alone.
TEST_F(PerceptionJournalTest, EveryLongCallIsReachedThroughTheRunsOneStop) {
  auto& kill = state.service<perception::KillSwitch>();
  int before_on = 0, after_off = 0, at_quit = 0;
  std::stop_callback first(kill.stop_token(), [&] { ++before_on; });
  call("orvu_set_killed", {{"killed", true}});
  EXPECT_EQ(before_on, 1);
  call("orvu_set_killed", {{"killed", false}});
  std::stop_callback second(kill.stop_token(), [&] { ++after_off; });
  EXPECT_EQ(before_on, 1);
  EXPECT_EQ(after_off, 0) << "a call started after the switch went off was stopped";
  std::stop_callback third(kill.stop_token(), [&] { ++at_quit; });
  state.announce_shutdown();
  EXPECT_EQ(after_off, 1);
  EXPECT_EQ(at_quit, 1);
  // Taken after quitting: a later announcement reaches it.
  int late = 0;
  std::stop_callback fourth(kill.stop_token(), [&] { ++late; });
  state.announce_shutdown();
  EXPECT_EQ(late, 1);
}

TEST_F(PerceptionJournalTest, FlagsAreReportedAndWriteNoRow) {
  call("perception_set_watch_enabled", {{"enabled", true}});
  call("perception_set_foreground_enabled", {{"enabled", false}});
  EXPECT_EQ(call("perception_state"),
            OJson::parse(R"({"foreground_enabled":false,"kill_switch":false,"watch_enabled":true})"));
  EXPECT_TRUE(call("perception_recent_events").empty());
  EXPECT_EQ(call_error("orvu_set_killed", Json::object()),
            "invalid args `killed` for command `orvu_set_killed`: command orvu_set_killed missing required key killed");
}

TEST_F(PerceptionJournalTest, KillSwitchStillSetWhenStoreAbsent) {
  perception::testing::drop_store(journal());
  // The switch holds; the answer says the change went unrecorded.
  EXPECT_EQ(call_error("orvu_set_killed", {{"killed", true}}),
            "kill switch on, but the change could not be journalled: journal not ready");
  EXPECT_EQ(call("orvu_is_killed"), true);
  EXPECT_EQ(call_error("perception_recent_events"), "journal not initialised");
  EXPECT_EQ(call_error("perception_recent_actions"), "journal not initialised");
  EXPECT_EQ(call_error("perception_list_scopes"), "journal not initialised");
  EXPECT_EQ(call_error("perception_grant_scope", {{"grant", {{"category", "x"}, {"allow_until", 1}}}}),
            "journal not initialised");
}

// ---- scope grants -----------------------------------------------------------------------------

TEST(PerceptionScopePath, WholeComponentsOfTheNormalisedPath) {
  struct Case {
    std::optional<std::string> allow_paths;
    std::string path;
    bool admitted;
  };
  const Case cases[] = {
      {"/home/u/proj", "/home/u/proj", true},
      {"/home/u/proj", "/home/u/proj/a", true},
      {"/home/u/proj", "/home/u/proj/a/../b", true},
      {"/home/u/proj", "/home/u/proj/", true},
      {"/home/u/proj", "/home/u/project2", false},
      {"/home/u/proj", "/home/u/proj/../x", false},
      {"/home/u/proj", "/home/u/proj/../../../etc/passwd", false},
      {"/home/u/proj", "/home/u", false},
      {"/home/u/proj", "/home/u/./proj/x", true},
      {"/home/u/proj/", "/home/u/proj/x", true},
      {"/home/u/proj", "/HOME/u/proj/x", false},  // case-sensitive
      {"/Users/a/Projects;/tmp", "/Users/a/Projects/x", true},
      {"/Users/a/Projects;/tmp", "/tmpfile", false},
      {"/Users/a/Projects;/tmp", "/tmp/file", true},
      {"/Users/a/Projects;/tmp", "/Users/a", false},
      {"", "/anything", false},
      {";", "/anything", false},
      {";;/tmp;", "/tmp/x", true},
      {"/a/b/c/d", "/a/b", false},  // a piece longer than the path
      {"/", "/etc/hosts", true},
      {"/tmp", "tmp/x", false},  // relative targets are not under an absolute prefix
      {std::nullopt, "/anywhere", true},
  };
  for (const auto& c : cases) {
    ScopeGrant g{"file_ops", 0, c.allow_paths, std::nullopt, std::nullopt};
    EXPECT_EQ(perception::scope_admits_path(g, c.path), c.admitted)
        << "allow_paths=" << c.allow_paths.value_or("<none>") << " path=" << c.path;
  }
}

TEST_F(PerceptionJournalTest, ActiveGrantRespectsExpiryAndPaths) {
  perception::grant_scope(journal(), {"file_ops", 1000, std::string("/home/u/proj"), std::string("*.txt"), std::nullopt});
  EXPECT_TRUE(perception::active_scope_grant_at(journal(), "file_ops", std::nullopt, 1000));  // active at allow_until
  EXPECT_FALSE(perception::active_scope_grant_at(journal(), "file_ops", std::nullopt, 1001));
  EXPECT_FALSE(perception::active_scope_grant_at(journal(), "ui_control", std::nullopt, 10));
  EXPECT_TRUE(perception::active_scope_grant_at(journal(), "file_ops", std::string("/home/u/proj/a.bin"), 10));  // pattern unused
  EXPECT_FALSE(perception::active_scope_grant_at(journal(), "file_ops", std::string("/home/u/project2/a"), 10));
  auto g = perception::active_scope_grant_at(journal(), "file_ops", std::string("/home/u/proj"), 10);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->allow_pattern, "*.txt");
  // The lookup deletes nothing, even an expired grant.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scopes"), 1);
}

TEST_F(PerceptionJournalTest, ListScopesDropsExpiredAndOrdersBySoonestEnd) {
  perception::grant_scope(journal(), {"late", 5000, std::nullopt, std::nullopt, std::string("n")});
  perception::grant_scope(journal(), {"now", 2000, std::nullopt, std::nullopt, std::nullopt});
  perception::grant_scope(journal(), {"past", 1999, std::nullopt, std::nullopt, std::nullopt});
  auto list = perception::list_scopes(journal(), 2000);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].category, "now");  // allow_until == now is kept
  EXPECT_EQ(list[1].category, "late");
  EXPECT_EQ(count("SELECT COUNT(*) FROM scopes WHERE category = 'past'"), 0);
}

TEST_F(PerceptionJournalTest, GrantCommandsReplaceRevokeAndList) {
  const int64_t far = now_ms() + 3'600'000;
  call("perception_grant_scope",
       {{"grant", {{"category", "file_ops"}, {"allow_until", far}, {"allow_paths", "/a"}, {"note", "n"}, {"x", 1}}}});
  // A second grant of the category replaces the row as a whole, absent fields included.
  call("perception_grant_scope", {{"grant", Json::array({"file_ops", far + 1, nullptr, "p", nullptr})}});
  auto list = call("perception_list_scopes");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(dump_json(list[0]), fmt::format(R"({{"category":"file_ops","allow_until":{},"allow_paths":null,)"
                                            R"("allow_pattern":"p","note":null}})",
                                            far + 1));
  EXPECT_TRUE(call("perception_revoke_scope", {{"category", "nothing"}}).is_null());
  call("perception_revoke_scope", {{"category", "file_ops"}});
  EXPECT_TRUE(call("perception_list_scopes").empty());

  // A grant that has already ended is stored without complaint and gone at the next listing.
  call("perception_grant_scope", {{"grant", {{"category", "old"}, {"allow_until", 5}}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM scopes"), 1);
  EXPECT_FALSE(perception::active_scope_grant(journal(), "old", std::nullopt));
  EXPECT_TRUE(call("perception_list_scopes").empty());
}

TEST_F(PerceptionJournalTest, GrantArgumentRejections) {
  EXPECT_EQ(call_error("perception_grant_scope", {{"grant", {{"category", "x"}}}}),
            "invalid args `grant` for command `perception_grant_scope`: missing field `allow_until`");
  EXPECT_THAT(call_error("perception_grant_scope", {{"grant", {{"category", "x"}, {"allow_until", "soon"}}}}),
              HasSubstr("invalid type: string \"soon\""));
}

}  // namespace
}  // namespace velmo::testing
