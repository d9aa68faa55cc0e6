// The world model: recognisers, ingest, restart and reset, and the queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "perception/perception_fixture.hpp"
#include "world_model/ingest.hpp"
#include "world_model/world.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

TEST(WorldRecognisers, LooksLikePath) {
  struct Case {
    const char* token;
    bool path;
  };
  for (const Case c : {Case{"a/b", false}, Case{"a/bc", true}, Case{"c:\\x", true}, Case{"abcd", false},
                       Case{"http://x/y", false}, Case{"https://a/b", false}, Case{"HTTP://a/b", true}}) {
    EXPECT_EQ(world_model::looks_like_path(c.token), c.path) << c.token;
  }
}

TEST(WorldRecognisers, Segments) {
  EXPECT_EQ(world_model::title_segments("Report.pdf - Preview"), (Strings{"Report.pdf", "", "", "Preview"}));
  EXPECT_EQ(world_model::title_segments("a|b—c·d"), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(world_model::title_segments(""), (Strings{""}));
}

TEST(WorldRecognisers, FileCandidates) {
  struct Case {
    const char* title;
    Strings files;
  };
  const Case cases[] = {
      {"Report.pdf - Preview", {"Report.pdf"}},
      {"~/src/app/main.rs", {"/src/app/main.rs", "~/src/app/main.rs"}},
      {"release 2.0.1", {}},
      {"notes.txt — notes.txt", {"notes.txt"}},
      {"/home/u/a.txt", {"/home/u/a.txt"}},
      {"https://example.com/page", {}},
      {"example.com", {"example.com"}},
      {"a.toolongext", {}},
      {"C:\\Users\\me\\doc.docx", {"C:\\Users\\me\\doc.docx"}},
      {".md", {}},  // four bytes at least
      {"x.md", {"x.md"}},
      {"abc.md", {"abc.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(world_model::file_candidates(c.title), c.files) << c.title;
}

TEST(WorldRecognisers, AddressCandidates) {
  struct Case {
    const char* title;
    Strings urls;
  };
  const Case cases[] = {
      {"Docs · docs.rs — Firefox", {"docs.rs"}},
      {"https://example.com/page", {}},
      {"Example.COM!!", {"example.com"}},
      {"v2.0.1", {}},
      {"a.b", {}},
      {"site.c0m", {}},
      {"news.ycombinator.com | news.ycombinator.com", {"news.ycombinator.com", "news.ycombinator.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(world_model::address_candidates(c.title), c.urls) << c.title;
}

TEST(WorldRecognisers, PersonNames) {
  const std::string thirty(30, 'a');
  const std::string thirty_one(31, 'b');
  struct Case {
    std::string title;
    Strings people;
  };
  const Case cases[] = {
      {"Call with 2 people", {}},
      {"Mail from alice@example.com", {"alice", "example"}},
      {"Meeting with Bob and with Carol-Ann", {"bob", "carol-ann"}},
      {"with " + thirty, {thirty}},
      {"with " + thirty_one, {}},
      {"Chat with Émilie", {"émilie"}},
      {"from x@y.z", {}},
      {"@ann @bo_b from Zed", {"zed", "ann", "bo_b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(world_model::person_names(c.title), c.people) << c.title;
}

TEST(WorldRecognisers, Browsers) {
  for (const char* a : {"google-chrome", "firefox", "arcade player", "msedge", "vivaldi-stable"})
    EXPECT_TRUE(world_model::is_browser_app(a)) << a;
  for (const char* a : {"code", "preview", "Firefox"}) EXPECT_FALSE(world_model::is_browser_app(a)) << a;
}

class WorldTest : public PerceptionStoreTest {
 protected:
  // The run's ingest state, the one the commands use.
  world_model::WorldIngest& ingest() { return state.service<world_model::WorldIngest>(); }
  struct Entity {
    int64_t id = 0;
    std::string kind, canonical;
    std::optional<std::string> display;
    int64_t seen = 0;
  };
  std::optional<Entity> entity(const std::string& kind, const std::string& canonical) {
    world_model::ensure_world_schema(journal());
    return perception::with_journal(journal(), [&](sql::Db& db) -> std::optional<Entity> {
      auto s = db.prepare(
          "SELECT id, kind, canonical, display, seen_count FROM world_entities WHERE kind = ?1 AND canonical = ?2");
      s.bind_all(kind, canonical);
      if (!s.step()) return std::nullopt;
      return Entity{s.i64(0), s.text(1), s.text(2), s.opt_text(3), s.i64(4)};
    });
  }
  Strings aliases(int64_t id) {
    return perception::with_journal(journal(), [&](sql::Db& db) {
      auto s = db.prepare("SELECT alias FROM world_aliases WHERE entity_id = ?1 ORDER BY alias");
      s.bind_all(id);
      Strings out;
      while (s.step()) out.push_back(s.text(0));
      return out;
    });
  }
  int64_t edge_weight(int64_t src, int64_t dst, const std::string& kind) {
    return perception::with_journal(journal(), [&](sql::Db& db) -> int64_t {
      auto s = db.prepare("SELECT weight FROM world_edges WHERE src_id = ?1 AND dst_id = ?2 AND kind = ?3");
      s.bind_all(src, dst, kind);
      return s.step() ? s.i64(0) : 0;
    });
  }
  // Inserts an entity row directly (for query tests).
  int64_t put_entity(const std::string& kind, const std::string& canonical, int64_t last_seen, int64_t seen = 1,
                     std::optional<std::string> display = std::nullopt) {
    world_model::ensure_world_schema(journal());
    return perception::with_journal(journal(), [&](sql::Db& db) {
      db.prepare(
            "INSERT INTO world_entities (kind, canonical, display, first_seen, last_seen, seen_count) "
            "VALUES (?1, ?2, ?3, ?4, ?4, ?5)")
          .bind_all(kind, canonical, display, last_seen, seen)
          .run();
      return db.last_insert_rowid();
    });
  }
};

TEST_F(WorldTest, PreviewExample) {
  add_foreground(1000, "Preview", "Report.pdf - Preview");
  EXPECT_EQ(ingest().run(0), 1000);
  auto app_e = entity("app", "preview");
  ASSERT_TRUE(app_e);
  EXPECT_EQ(app_e->display, "Preview");
  EXPECT_EQ(aliases(app_e->id), (Strings{"preview", "report.pdf - preview"}));
  auto file = entity("file", "report.pdf");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->display, "Report.pdf");
  EXPECT_EQ(aliases(file->id), (Strings{"report.pdf"}));
  EXPECT_EQ(edge_weight(file->id, app_e->id, "is_child_of"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_edges"), 1);
  EXPECT_EQ(count("SELECT CAST(value AS INTEGER) FROM world_meta WHERE key = 'last_ingest_ts'"), 1000);
}

TEST_F(WorldTest, EventsWithoutAppOnlyMoveTheWatermark) {
  add_foreground(500, "Code", "x");
  add_foreground(900, std::nullopt, "untitled");
  add_foreground(950, "", "untitled");
  EXPECT_EQ(ingest().run(0), 950);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_entities"), 1);
  EXPECT_EQ(ingest().watermark(), 950);
  // Nothing newer: the watermark comes back unchanged and nothing is written.
  EXPECT_EQ(ingest().run(950), 950);
  EXPECT_EQ(entity("app", "code")->seen, 1);
}

TEST_F(WorldTest, BrowsersGiveAddressesAndPeopleComeFromTitles) {
  add_foreground(1000, "Arcade", "docs.rs — Chat with Dana");
  add_foreground(2000, "Firefox", "https://example.com/page - Firefox");
  ingest().run(0);
  auto browser = entity("app", "arcade");
  auto url = entity("url", "docs.rs");
  ASSERT_TRUE(url && browser);
  EXPECT_EQ(edge_weight(url->id, browser->id, "opened_in"), 1);
  EXPECT_TRUE(entity("file", "docs.rs"));  // a bare host name is also a file name
  auto dana = entity("person", "dana");
  ASSERT_TRUE(dana);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_edges WHERE src_id = " + std::to_string(dana->id)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_entities WHERE kind = 'url'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_entities WHERE kind = 'file' AND canonical LIKE '%example%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_entities WHERE kind = 'file'"), 1);
}

TEST_F(WorldTest, CoOccurrenceWindow) {
  add_foreground(0, "A", "");
  add_foreground(60'000, "B", "");
  add_foreground(120'000, "A", "");
  add_foreground(420'000, "C", "");   // exactly 300000 ms after the last A
  add_foreground(720'001, "D", "");   // 300001 ms after C
  ingest().run(-1);
  const auto a = entity("app", "a")->id, b = entity("app", "b")->id, c = entity("app", "c")->id,
             d = entity("app", "d")->id;
  EXPECT_EQ(edge_weight(a, b, "opened_together"), 2);
  EXPECT_EQ(edge_weight(b, a, "opened_together"), 2);
  EXPECT_EQ(edge_weight(c, a, "opened_together"), 1);
  EXPECT_EQ(edge_weight(c, b, "opened_together"), 0);
  EXPECT_EQ(edge_weight(d, c, "opened_together"), 0);
  EXPECT_EQ(edge_weight(a, a, "opened_together"), 0);
}

TEST_F(WorldTest, AliasLengthLimit) {
  add_foreground(1, "Term", std::string(512, 'x'));
  add_foreground(2, "Edit", std::string(513, 'y'));
  ingest().run(0);
  EXPECT_EQ(aliases(entity("app", "term")->id).size(), 2u);
  EXPECT_EQ(aliases(entity("app", "edit")->id), (Strings{"edit"}));
}

TEST_F(WorldTest, ReingestNowFoldsFromTheStartEachTime) {
  EXPECT_EQ(call("world_reingest_now"), 0);
  add_foreground(10, "Code", "a.rs");
  EXPECT_EQ(call("world_reingest_now"), 10);
  EXPECT_EQ(call("world_reingest_now"), 10);
  EXPECT_EQ(entity("app", "code")->seen, 2);
  EXPECT_EQ(entity("file", "a.rs")->seen, 2);
}

TEST_F(WorldTest, RestartDoesNotFoldTheSameEventsAgain) {
  add_foreground(100, "Code", "a.rs");
  add_foreground(200, "Term", "b.txt");
  ManualClock clock;
  world_model::world_ingest_at_start(ingest(), clock);
  EXPECT_EQ(clock.now, 15'000);
  EXPECT_EQ(entity("app", "code")->seen, 1);

  // A new process: in-memory state gone, same file.
  ASSERT_TRUE(perception::testing::replace_store(journal(), dir.str("perception.db")));
  world_model::WorldIngest second(journal());
  EXPECT_EQ(second.watermark(), 0);
  add_foreground(300, "Code", "c.md");
  world_model::world_ingest_at_start(second, clock);
  EXPECT_EQ(second.watermark(), 300);
  EXPECT_EQ(entity("app", "code")->seen, 2);  // the event at 300 only
  EXPECT_EQ(entity("app", "term")->seen, 1);
  EXPECT_EQ(entity("file", "a.rs")->seen, 1);

  // The periodic run starts from the same watermark.
  world_model::WorldIngest third(journal());
  clock.sleep_limit = clock.sleeps + 1;
  world_model::world_ingest_loop(third, clock, {});
  EXPECT_EQ(entity("app", "code")->seen, 2);
}

TEST_F(WorldTest, DisabledIngestSkipsOnlyThePeriodicRun) {
  add_foreground(100, "Code", "");
  call("world_set_enabled", {{"v", false}});
  ManualClock clock;
  clock.sleep_limit = 2;
  world_model::world_ingest_loop(ingest(), clock, {});
  EXPECT_EQ(clock.now, 600'000);
  EXPECT_FALSE(entity("app", "code"));
  clock.sleep_limit.reset();
  world_model::world_ingest_at_start(ingest(), clock);
  EXPECT_TRUE(entity("app", "code"));
}

TEST_F(WorldTest, ResetEmptiesTheGraphAndRebuilds) {
  add_foreground(100, "Code", "a.rs");
  ingest().run_from_watermark();
  EXPECT_TRUE(call("world_reset").is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_entities"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_meta"), 0);
  EXPECT_EQ(ingest().watermark(), 0);
  ingest().run_from_watermark();
  EXPECT_EQ(entity("app", "code")->seen, 1);
}

TEST_F(WorldTest, ResetNeverInterleavesWithAnIngestRun) {
  // Events further apart than the co-occurrence window keep each run short.
  constexpr int64_t kGap = 400'000;
  for (int i = 1; i <= 300; ++i)
    add_foreground(i * kGap, "App" + std::to_string(i % 7), "file" + std::to_string(i) + ".txt");
  world_model::ensure_world_schema(journal());
  for (int round = 0; round < 3; ++round) {
    ingest().reset();
    std::atomic<bool> done{false};
    std::thread run([&] {
      ingest().run(0);
      done = true;
    });
    // Resets keep coming while the run is under way.
    while (!done) ingest().reset();
    run.join();
    const int64_t entities = count("SELECT COUNT(*) FROM world_entities");
    EXPECT_EQ(count("SELECT COUNT(*) FROM world_aliases WHERE entity_id NOT IN (SELECT id FROM world_entities)"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM world_edges WHERE src_id NOT IN (SELECT id FROM world_entities)"), 0);
    if (entities == 0) {
      EXPECT_EQ(ingest().watermark(), 0);  // a reset came last
      EXPECT_EQ(count("SELECT COUNT(*) FROM world_meta"), 0);
    } else {
      EXPECT_EQ(entities, 7 + 300);  // the whole run came after the last reset
      EXPECT_EQ(ingest().watermark(), 300 * kGap);
    }
  }
}

// An upsert that fails ends the run with its text. The batches committed before it stay, each with
// the watermark of the events it completed; the failing batch leaves nothing behind, so the next run
// folds exactly the events the store does not hold yet.
TEST_F(WorldTest, FailedUpsertKeepsCommittedBatchesAndTheirWatermark) {
  constexpr int64_t kGap = 400'000;  // no co-occurrence edges
  for (int i = 1; i <= 300; ++i)
    add_foreground(i * kGap, "App" + std::to_string(i % 7), "file" + std::to_string(i) + ".txt");
  add_foreground(301 * kGap, "Bad", "last.txt");
  world_model::ensure_world_schema(journal());
  perception::with_journal(journal(), [](sql::Db& db) {
    db.exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON world_aliases WHEN NEW.alias = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'alias refused'); END");
  });
  EXPECT_EQ(call_error("world_reingest_now"), "sql: alias refused");
  const int64_t stored = count("SELECT CAST(value AS INTEGER) FROM world_meta WHERE key = 'last_ingest_ts'");
  EXPECT_EQ(ingest().watermark(), std::max<int64_t>(stored, 0));
  // The graph holds exactly the events up to the stored watermark.
  const int64_t folded = std::max<int64_t>(stored, 0) / kGap;
  EXPECT_LT(folded, 301);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_entities WHERE kind = 'file'"), folded);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_edges WHERE kind = 'is_child_of'"), folded);
  EXPECT_FALSE(entity("app", "bad"));
  // The store is left usable: no transaction stays open.
  perception::with_journal(journal(), [](sql::Db& db) { db.exec("DROP TRIGGER refuse_bad"); });
  EXPECT_EQ(ingest().run_from_watermark(), 301 * kGap);
  EXPECT_EQ(entity("app", "bad")->seen, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM world_entities WHERE kind = 'file' AND seen_count = 1"), 301);
}

// The graph as totals, without the ids and run times that differ between two stores.
std::string world_totals(store::Store& journal) {
  return perception::with_journal(journal, [](sql::Db& db) {
    std::string out;
    const char* queries[] = {
        "SELECT kind, canonical, display, first_seen, last_seen, seen_count FROM world_entities ORDER BY 1, 2",
        "SELECT e.kind, e.canonical, a.alias, a.weight FROM world_aliases a JOIN world_entities e ON e.id = a.entity_id "
        "ORDER BY 1, 2, 3",
        "SELECT s.kind || ':' || s.canonical, d.kind || ':' || d.canonical, g.kind, g.weight FROM world_edges g "
        "JOIN world_entities s ON s.id = g.src_id JOIN world_entities d ON d.id = g.dst_id ORDER BY 1, 2, 3",
        "SELECT value FROM world_meta WHERE key = 'last_ingest_ts'"};
    for (const char* q : queries) {
      auto st = db.prepare(q);
      while (st.step()) {
        for (int c = 0; c < sqlite3_column_count(st.get()); ++c) {
          const unsigned char* v = sqlite3_column_text(st.get(), c);
          out += v ? reinterpret_cast<const char*>(v) : "NULL";
          out += '|';
        }
        out += '\n';
      }
      out += "--\n";
    }
    return out;
  });
}

constexpr const char* kCrashDbVariable = "VELMO_WORLD_CRASH_DB";

// The child of the crash run: folds the store it is given from the stored watermark, as a start of
// the application does, and ends. Skipped in an ordinary run of the tests.
TEST(WorldCrashChild, FoldsTheNamedStore) {
  const char* path = std::getenv(kCrashDbVariable);
  if (!path) GTEST_SKIP() << "run by WorldTest.KilledMidIngestNeverFoldsCommittedEventsAgain";
  store::Store journal;
  if (!perception::testing::replace_store(journal, path)) std::_Exit(3);
  world_model::WorldIngest ingest(journal);
  ingest.run_from_watermark();
  std::_Exit(0);
}

// A kill -9 in the middle of an ingest, again and again, then a start that finishes the work: the
// graph's totals are those of one uninterrupted pass over the same journal.
TEST_F(WorldTest, KilledMidIngestNeverFoldsCommittedEventsAgain) {
  constexpr int64_t kGap = 400'000;  // no co-occurrence edges, which count within one run only
  constexpr int kEvents = 2000;
  perception::with_journal(journal(), [&](sql::Db& db) {
    db.exec("BEGIN");
    auto insert = db.prepare(
        "INSERT INTO events (ts, kind, app, window_title, detail) VALUES (?1, 'foreground', ?2, ?3, NULL)");
    for (int i = 1; i <= kEvents; ++i) {
      std::string title;
      for (int k = 0; k < 12; ++k) title += "f" + std::to_string(i % 97) + "_" + std::to_string(k) + ".txt | ";
      insert.reset();
      insert.bind_all(i * kGap, "App" + std::to_string(i % 7), title + "with Dana").run();
    }
    db.exec("COMMIT");
  });
  world_model::ensure_world_schema(journal());
  const std::string crashed = dir.str("perception.db");
  const std::string reference = dir.str("reference.db");
  exec("VACUUM INTO '" + reference + "'");

  sql::Db watch = sql::Db::open(crashed, /*create=*/false, /*read_only=*/true);
  const auto stored = [&]() -> int64_t {
    try {
      auto s = watch.prepare("SELECT CAST(value AS INTEGER) FROM world_meta WHERE key = 'last_ingest_ts'");
      return s.step() ? s.i64(0) : 0;
    } catch (const sql::SqlError&) {
      return -1;  // busy for a moment: look again
    }
  };
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kCrashDbVariable) + "=" + crashed);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe", filter[] = "--gtest_filter=WorldCrashChild.*";
  char* argv[] = {self, filter, nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

  int crashes = 0;
  int64_t last = stored();
  const int64_t final_mark = kEvents * kGap;
  for (int round = 0; round < 50 && crashes < 5 && last != final_mark; ++round) {
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, &quiet, nullptr, argv, envp.data()), 0);
    // Killed as soon as it has committed a batch of its own: somewhere inside the next one.
    bool ended = false;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      const int64_t now = stored();
      if (now > last && now != final_mark) {
        ::kill(pid, SIGKILL);
        ++crashes;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const int64_t now = stored();
    ASSERT_GE(now, last);  // a watermark never goes back
    last = now;
  }
  posix_spawn_file_actions_destroy(&quiet);
  EXPECT_GE(crashes, 3) << "the child was not caught part-way often enough";

  // The next start finishes the work.
  world_model::WorldIngest restarted(journal());
  EXPECT_EQ(restarted.run_from_watermark(), final_mark);
  const std::string after_crashes = world_totals(journal());

  ASSERT_TRUE(perception::testing::replace_store(journal(), reference));
  world_model::WorldIngest uninterrupted(journal());
  EXPECT_EQ(uninterrupted.run_from_watermark(), final_mark);
  const std::string one_pass = world_totals(journal());
  EXPECT_EQ(after_crashes, one_pass);
  EXPECT_NE(one_pass.find("app|app1|App1|"), std::string::npos);
}

// A long run writes in short batches: other users of the store get it while the run goes on and
// see the graph part-way built.
TEST_F(WorldTest, LongRunLetsOtherCommandsInBetweenBatches) {
  for (int i = 0; i < 250; ++i) add_foreground(1'000 + i * 200, "App" + std::to_string(i % 7), "w");
  world_model::ensure_world_schema(journal());
  std::atomic<bool> done{false};
  std::thread run([&] {
    ingest().run(0);
    done = true;
  });
  const std::string weights = "SELECT COALESCE(SUM(weight), 0) FROM world_edges";
  std::vector<int64_t> seen;
  while (!done) seen.push_back(count(weights));
  run.join();
  const int64_t total = count(weights);
  EXPECT_GT(total, 50'000);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](int64_t n) { return n > 0 && n < total; }))
      << seen.size() << " looks, none part-way";
}

TEST_F(WorldTest, StatsOfAnEmptyWorld) {
  EXPECT_EQ(dump_json(call("world_stats")),
            R"({"entities_by_kind":{},"total_edges":0,"last_ingest_ts":0,"oldest_event_ts":0})");
  add_foreground(70, "Preview", "Report.pdf - Preview");
  add_foreground(90, "Code", "");
  ingest().run(0);
  EXPECT_EQ(dump_json(call("world_stats")),
            R"({"entities_by_kind":{"app":2,"file":1},"total_edges":3,"last_ingest_ts":90,"oldest_event_ts":70})");
}

TEST_F(WorldTest, ListEntitiesLimitsKindsAndQueries) {
  for (int i = 0; i < 600; ++i) put_entity(i % 2 ? "url" : "file", "e" + std::to_string(i), i);
  auto all = call("world_list_entities");
  ASSERT_EQ(all.size(), 80u);
  EXPECT_EQ(all[0]["canonical"], "e599");  // newest first
  EXPECT_EQ(call("world_list_entities", {{"limit", 1000}}).size(), 500u);
  EXPECT_TRUE(call("world_list_entities", {{"limit", 0}}).empty());
  auto urls = call("world_list_entities", {{"kind", "url"}, {"limit", 5}});
  ASSERT_EQ(urls.size(), 5u);
  for (const auto& u : urls) EXPECT_EQ(u["kind"], "url");
  EXPECT_TRUE(call("world_list_entities", {{"kind", ""}}).empty());
  EXPECT_EQ(call("world_list_entities", {{"query", "E59"}}).size(), 11u);  // e59, e590..e599
}

TEST_F(WorldTest, QueryMatchesAliasesOnceAndDetailShowsHeaviestAliases) {
  add_foreground(1, "Preview", "Report.pdf - Preview");
  add_foreground(2, "Preview", "report.pdf");
  ingest().run(0);
  auto hits = call("world_list_entities", {{"query", "PDF"}});
  ASSERT_EQ(hits.size(), 2u);  // the app (through its title aliases) and the file, each once
  std::map<std::string, OJson> by_kind;
  for (const auto& h : hits) by_kind[h["kind"].get<std::string>()] = h;
  ASSERT_EQ(by_kind.size(), 2u);
  EXPECT_EQ(by_kind["file"]["neighbor_count"], 1);
  EXPECT_EQ(by_kind["app"]["neighbor_count"], 0);  // only outgoing edges count
  EXPECT_EQ(by_kind["file"]["display"], "Report.pdf");

  const int64_t id = put_entity("person", "many", 5);
  perception::with_journal(journal(), [&](sql::Db& db) {
    for (int i = 0; i < 8; ++i)
      db.prepare("INSERT INTO world_aliases (entity_id, alias, weight) VALUES (?1, ?2, ?3)")
          .bind_all(id, "alias" + std::to_string(i), int64_t{i})
          .run();
  });
  auto person = call("world_list_entities", {{"kind", "person"}});
  ASSERT_EQ(person.size(), 1u);
  EXPECT_EQ(person[0]["top_aliases"], OJson::parse(R"(["alias7","alias6","alias5","alias4","alias3","alias2"])"));
  EXPECT_TRUE(person[0]["display"].is_null());
}

TEST_F(WorldTest, NeighborsHeaviestFirst) {
  add_foreground(0, "A", "x.txt");
  add_foreground(1000, "B", "");
  add_foreground(2000, "C", "");
  add_foreground(3000, "B", "");
  ingest().run(-1);
  const auto a = entity("app", "a")->id;
  auto n = call("world_neighbors", {{"entityId", a}});
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0]["entity"]["canonical"], "b");
  EXPECT_EQ(n[0]["edge_kind"], "opened_together");
  EXPECT_EQ(n[0]["weight"], 2);
  EXPECT_EQ(n[1]["weight"], 1);
  EXPECT_EQ(call("world_neighbors", {{"entityId", a}, {"limit", 1}}).size(), 1u);
  auto f = call("world_neighbors", {{"entityId", entity("file", "x.txt")->id}});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["edge_kind"], "is_child_of");
  EXPECT_EQ(f[0]["entity"]["canonical"], "a");
  EXPECT_TRUE(call("world_neighbors", {{"entityId", 987654}}).empty());
}

TEST_F(WorldTest, WorldCommandsWithoutStore) {
  perception::testing::drop_store(journal());
  for (const char* c : {"world_stats", "world_list_entities", "world_reset", "world_reingest_now"})
    EXPECT_EQ(call_error(c), "journal not ready") << c;
  EXPECT_EQ(call_error("world_neighbors", {{"entityId", 1}}), "journal not ready");
  EXPECT_EQ(call_error("world_resolve", {{"query", "!!"}}), "journal not ready");
  EXPECT_TRUE(call("world_set_enabled", {{"v", true}}).is_null());
}

}  // namespace
}  // namespace velmo::testing
