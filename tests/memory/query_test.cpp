// The guarded read-only query.
#include "memory/memory_fixture.hpp"
#include "memory/query.hpp"
#include "perception/journal.hpp"
#include "support/wait.hpp"

#include <future>
#include <thread>

using namespace velmo::core;

namespace velmo::testing {
namespace {

class MemoryQueryTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
         "INSERT INTO turn (session_id, ts_ms, surface, user_gist) SELECT 's', i, 'chat', 'gist ' || i FROM n");
    exec("INSERT INTO entity (name, kind) VALUES ('Ada', 'person')");
  }
  // memory_query calls now running in this run.
  size_t running_queries() { return memory::queries_in_flight(); }
  Json q(const std::string& sql, const Json& limit = nullptr) {
    Json args = {{"sql", sql}};
    if (!limit.is_null()) args["limit"] = limit;
    return jcall("memory_query", args);
  }
  std::string error(const std::string& sql) {
    Json r = q(sql);
    EXPECT_EQ(r["ok"], false) << sql << " answered " << r.dump();
    return r.value("error", "");
  }
  // As q(), with a deadline no busy machine reaches: for answers the size limits give, and for
  // big values read whole, which a slow machine would otherwise meet the 2 s deadline before.
  Json q_unhurried(const std::string& sql) {
    memory::QueryOptions opts;
    opts.deadline_ms = 60'000;
    auto r = memory::memory_query(mem, sql, std::nullopt, opts);
    return r ? *r : Json{{"ok", false}, {"error", r.error()}};
  }
};

TEST_F(MemoryQueryTest, TextualGuard) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"select\tid from turn", "only SELECT / WITH queries are allowed"},
      {"select(id) from turn", "only SELECT / WITH queries are allowed"},
      {"with\nx as (select 1) select * from x", "only SELECT / WITH queries are allowed"},
      {"explain select 1", "only SELECT / WITH queries are allowed"},
      {"select", "only SELECT / WITH queries are allowed"},
      {"SELECT updated_at FROM turn", "banned token in query: update"},
      {"select ';' from turn", "banned token in query: ;"},
      {"select 'drop;' from turn", "banned token in query: drop"},
      {"select * from edge where rel = 'replaced_by'", "banned token in query: replace"},
      {"select 1 -- comment", "banned token in query: --"},
      {"SELECT * FROM Turn_Fts", "table 'turn_fts' not allowed"},
      {"select * from turn join entity_fts on 1", "table 'entity_fts' not allowed"},
      {"select * from sqlite_master", "table 'sqlite_master' not allowed"},
      {"select * from main.sqlite_master", "table 'main.sqlite_master' not allowed"},
      {"select * from temp.t", "table 'temp.t' not allowed"},
      {"select * from topic_fts_docsize", "table 'topic_fts_docsize' not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.sql), c.error) << c.sql;

  // The guard answers before the database is needed.
  EXPECT_EQ(jcall_without_profile("memory_query", {{"sql", "explain select 1"}})["error"],
            "only SELECT / WITH queries are allowed");
  EXPECT_EQ(error_without_profile("memory_query", {{"sql", "select 1"}}), "memory error: memory DB not opened");
}

// Names the textual guard cannot see are refused by SQLite itself while the statement is prepared.
TEST_F(MemoryQueryTest, BypassesOfTheTextualGuardAreRefused) {
  const char* bypasses[] = {
      "select * from turn, sqlite_master",
      "select * from \"main\".\"sqlite_master\"",
      "select * from main . sqlite_master",
      "select count(*) from turn, sqlite_schema",
      "select * from main.turn_fts",
      "select * from entity, entity_fts_data",
      "select * from entity where id in (select rowid from main.entity_fts where entity_fts match 'Ada')",
      "select load_extension('/tmp/x.so')",
      "select * from turn, sqlite_temp_master",
  };
  for (const char* sql : bypasses) {
    std::string err = error(sql);
    EXPECT_TRUE(err.starts_with("prepare failed: ")) << sql << ": " << err;
  }
  // The connection is as before for every other command.
  EXPECT_EQ(jcall("memory_note", {{"topic", "t"}, {"content", "c"}})["ok"], true);
  EXPECT_EQ(q("select count(*) as n from turn")["rows"][0]["n"], 301);
}

TEST_F(MemoryQueryTest, RunawayQueryIsStoppedByTheDeadline) {
  Json r = memory::memory_query(
      mem, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", std::nullopt,
      memory::QueryOptions{50}).value();
  EXPECT_EQ(r.dump(), R"({"error":"row read: query stopped after 50 ms","ok":false})");
  // The next query runs normally.
  EXPECT_EQ(q("select 1 as one")["rows"][0]["one"], 1);
}

// Huge values are refused as they are made, and the answer is bounded in bytes: the deadline holds
// for them as for many rows.
TEST_F(MemoryQueryTest, HugeValuesAndAnswersAreRefused) {
  const std::string too_big = "row read: string or blob too big";
  EXPECT_EQ(error("select length(randomblob(50000000)) as n"), too_big);
  EXPECT_EQ(error("select hex(zeroblob(3000000)) as h"), too_big);
  EXPECT_EQ(q("select length(hex(zeroblob(1000000))) as n")["rows"][0]["n"], 2000000);
  EXPECT_EQ(q_unhurried("with recursive n(i) as (select 1 union all select i + 1 from n where i < 20) "
                        "select i, hex(zeroblob(1000000)) as h from n")
                .value("error", ""),
            "row read: answer larger than 16777216 bytes");
  // The shared connection keeps its own limit for the other commands.
  Json big = jcall("memory_note", {{"topic", "t"}, {"content", std::string(5 << 20, 'x')}});
  EXPECT_EQ(big["ok"], true) << big.dump().substr(0, 200);
}

// A statement that would step for ever; only the deadline, the kill switch or quitting ends it.
constexpr const char* kEndless = "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) as c from n";

TEST_F(MemoryQueryTest, AnEndlessStatementAnswersByTheDeadline) {
  EXPECT_EQ(q(kEndless).dump(), R"({"error":"row read: query stopped after 2000 ms","ok":false})");
  EXPECT_EQ(q("select count(*) as n from turn")["rows"][0]["n"], 300);
}

// printf() answered NULL for a text past the length limit, and walked a huge width or precision one
// character at a time after answering (seconds of CPU a query, until the pool's threads were all
// taken): each fails at once now, and printf()'s other answers stay SQLite's own.
TEST_F(MemoryQueryTest, AValueTooBigToBuildAnsweredNullOrKeptItsThreadBusy) {
  for (const char* sql : {"select printf('%.*c', 2000000000, 'x') as x", "select printf('%.*c', 10000000, 'x') as x",
                          "select format('%2000000000d', 1) as x", "select printf('%*s', 10000000, 'x') as x",
                          "select printf('%s%s%s', s, s, s) as x from (select printf('%.*c', 3000000, 'y') as s)"})
    EXPECT_EQ(q_unhurried(sql).dump(), R"({"error":"row read: string or blob too big","ok":false})") << sql;
  // Many at once take no thread for long: a plain query still answers.
  std::vector<std::future<Json>> many;
  for (int i = 0; i < 80; ++i) many.push_back(std::async(std::launch::async, [&] { return q("select printf('%.*c', 2000000000, 'x') as x"); }));
  for (auto& m : many) EXPECT_EQ(m.get()["ok"], false);
  EXPECT_EQ(q("select 1 as one")["rows"][0]["one"], 1);

  const Json same = q("select printf('%5.2f|%-4s|%c|%%|%d|%q', 3.14159, 'ab', 'xyz', 42, 'it''s') as a, printf('') as b, "
                      "printf('%s', null) as c, printf(null) as d, format('%03d', 7) as e, printf() as f");
  ASSERT_EQ(same["ok"], true) << same.dump();
  EXPECT_EQ(same["rows"][0]["a"], " 3.14|ab  |x|%|42|it''s");
  EXPECT_TRUE(same["rows"][0]["b"].is_null());
  EXPECT_EQ(same["rows"][0]["c"], "");
  EXPECT_TRUE(same["rows"][0]["d"].is_null());
  EXPECT_EQ(same["rows"][0]["e"], "007");
  EXPECT_TRUE(same["rows"][0]["f"].is_null());
}

TEST_F(MemoryQueryTest, KillSwitchAndQuittingEndARunningQuery) {
  for (bool quitting : {false, true}) {
    auto& kill = state.service<perception::KillSwitch>();
    std::future<Json> running = std::async(std::launch::async, [&] { return q(kEndless); });
    // The command has registered its query once it runs.
    testing::wait_until([&] { return running_queries() > 0; });
    ASSERT_EQ(running_queries(), 1u);
    if (quitting) {
      state.announce_shutdown();
    } else {
      kill.set_flag(true);
      kill.trip();
    }
    const std::string why = quitting ? kQuittingText : "query stopped by the kill switch";
    EXPECT_EQ(running.get().dump(), R"({"error":"row read: )" + why + R"(","ok":false})");
    EXPECT_EQ(running_queries(), 0u);
    kill.set_flag(false);
  }
}

// A value the store holds is read whatever its length; the limit bounds only what a query makes.
TEST_F(MemoryQueryTest, StoredValueOverFourMebibytesIsReadable) {
  exec("INSERT INTO turn (session_id, ts_ms, surface, user_gist) VALUES ('big', 1, 'chat', printf('%.*c', 6000000, 'z'))");
  Json r = q_unhurried("select user_gist, length(user_gist) as n from turn where session_id = 'big'");
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 200);
  EXPECT_EQ(r["rows"][0]["n"], 6000000);
  EXPECT_EQ(r["rows"][0]["user_gist"].get<std::string>(), std::string(6000000, 'z'));
  EXPECT_EQ(q_unhurried("select substr(user_gist, 1, 3) as s from turn where session_id = 'big'")["rows"][0]["s"], "zzz");
}

TEST_F(MemoryQueryTest, LimitsAndRowCap) {
  struct Case {
    std::string sql;
    Json limit;
    size_t rows;
  } cases[] = {
      {"select * from turn", nullptr, 200},
      {"select * from turn", 5, 5},
      {"select * from turn", 0, 1},
      {"select * from turn", -7, 1},
      {"select * from turn", 5000, 300},
      {"  select * from turn limit 3  ", 100, 3},
      {"select * from turn LIMIT 3", nullptr, 3},
      // The text says " limit " but means a string: rows are still capped by the limit.
      {"select * from turn where user_gist <> ' limit '", nullptr, 200},
      {"select * from turn limit 500", 7, 7},
  };
  for (const auto& c : cases) {
    Json r = q(c.sql, c.limit);
    EXPECT_EQ(r["ok"], true) << c.sql << r.dump();
    EXPECT_EQ(r["rows"].size(), c.rows) << c.sql;
    EXPECT_EQ(r["count"], c.rows) << c.sql;
  }
  EXPECT_TRUE(error("select * from turn\nlimit 3").starts_with("prepare failed: "));
}

TEST_F(MemoryQueryTest, ColumnsRowsAndFailures) {
  Json r = q("select t.id, e.id, e.name, 1.5 as f, 1e999 as inf, x'00' as b from turn t, entity e where t.id = 2");
  EXPECT_EQ(r["columns"].dump(), R"(["id","id","name","f","inf","b"])");
  EXPECT_EQ(r["rows"].dump(), R"([{"b":null,"f":1.5,"id":1,"inf":null,"name":"Ada"}])");
  EXPECT_EQ(q("select * from entity where name = 'nobody'").dump(),
            R"({"columns":["id","name","kind","exposure","anomaly_score","first_seen_ms","last_seen_ms","project_id","embedding","pinned","archived"],"count":0,"ok":true,"rows":[]})");
  EXPECT_EQ(error("select * from turn where id = ?1"),
            "query failed: Wrong number of parameters passed to query. Got 0, needed 1");
  EXPECT_TRUE(error("select * from nowhere").starts_with("prepare failed: no such table: nowhere"));
  EXPECT_EQ(error("select abs(-9223372036854775807 - 1)"), "row read: integer overflow");
  Json with = q("with x(n) as (select 1 union all select n + 1 from x where n < 3) select n from x");
  EXPECT_EQ(with["count"], 3);
}

}  // namespace
}  // namespace velmo::testing
