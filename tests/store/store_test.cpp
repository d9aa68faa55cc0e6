// The store file: its connection, the schemas its owners declare, and the outcomes of running SQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambient/ambient.hpp"
#include "store/store.hpp"
#include "perception/journal.hpp"
#include "support/journal_store.hpp"
#include "support/temp_dir.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

using ::testing::StartsWith;

bool has_table(store::Store& s, const std::string& name) {
  auto found = store::with_store(s,
      [&](sql::Db& db) {
        auto q = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
        q.bind_all(name);
        return q.step() && q.i64(0) == 1;
      },
      "absent");
  return found && *found;
}

TEST(StoreSchemas, OwnersCreateTheirTablesIndependently) {
  store::Store s;
  TempDir d;
  // One owner declares before the store opens: its tables are made while opening, the other's not.
  ASSERT_TRUE(s.declare_schema("test-owner-a", "CREATE TABLE IF NOT EXISTS owner_a (x)"));
  ASSERT_TRUE(s.open_file(d.str("one.db")));
  EXPECT_TRUE(has_table(s, "owner_a"));
  EXPECT_FALSE(has_table(s, "owner_b"));
  // The journal's own tables, whoever else declared before.
  ASSERT_TRUE(perception::testing::replace_store(s, d.str("one.db")));
  for (const char* t : {"events", "actions", "scopes", "owner_a"}) EXPECT_TRUE(has_table(s, t)) << t;

  // The other declares on the open store; declaring again changes nothing.
  ASSERT_TRUE(s.declare_schema("test-owner-b", "CREATE TABLE IF NOT EXISTS owner_b (y)"));
  EXPECT_TRUE(has_table(s, "owner_b"));
  ASSERT_TRUE(s.declare_schema("test-owner-b", "CREATE TABLE IF NOT EXISTS owner_b (y)"));

  // Ambient declares its own on the open store; nothing is seeded by that.
  ASSERT_TRUE(ambient::declare_ambient_schema(s));
  EXPECT_TRUE(has_table(s, "ambient_tasks"));
  EXPECT_TRUE(has_table(s, "watch_roots"));
  EXPECT_TRUE(ambient::list_ambient_tasks(s).empty());

  // A store opened afterwards has every declared owner's tables from the start.
  s.close();
  EXPECT_FALSE(s.is_open());
  ASSERT_TRUE(s.open_file(d.str("two.db")));
  for (const char* t : {"events", "actions", "scopes", "ambient_tasks", "watch_roots", "owner_a", "owner_b"})
    EXPECT_TRUE(has_table(s, t)) << t;
  // While a store is open, another open leaves it in place.
  ASSERT_TRUE(s.open_file(d.str("three.db")));
  EXPECT_TRUE(store::with_store(s, [](sql::Db& db) { db.exec("CREATE TABLE only_in_two (z)"); }, "absent"));
  s.close();
  ASSERT_TRUE(s.open_file(d.str("two.db")));
  EXPECT_TRUE(has_table(s, "only_in_two"));
}

TEST(StoreSchemas, FailingSchemaIsReportedAndWithdrawn) {
  store::Store s;
  TempDir d;
  ASSERT_TRUE(s.open_file(d.str("one.db")));
  ASSERT_TRUE(s.declare_schema("test-broken", "CREATE TABLE IF NOT EXISTS fine (x)"));
  auto st = s.declare_schema("test-broken", "CREATE TABLE broken (");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), StartsWith("sql: "));
  // Withdrawn: later stores open fine, with the owner's earlier tables.
  s.close();
  EXPECT_TRUE(s.open_file(d.str("two.db")));
  EXPECT_TRUE(has_table(s, "fine"));

  // Declared while no store is open, it fails the next open as a step of opening.
  s.close();
  ASSERT_TRUE(s.declare_schema("test-broken", "CREATE TABLE broken ("));
  auto opened = s.open_file(d.str("three.db"));
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), StartsWith("schema: "));
  EXPECT_FALSE(s.is_open());
}

// Two runs in one process each have a store of their own: a schema, a connection and a close of one
// leave the other as it is, even on the same file.
TEST(StoreOwnership, StoresOfTwoRunsShareNothing) {
  TempDir d;
  store::Store first;
  store::Store second;
  ASSERT_TRUE(first.declare_schema("test-owner-a", "CREATE TABLE IF NOT EXISTS owner_a (x)"));
  ASSERT_TRUE(first.open_file(d.str("one.db")));
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(store::with_store(second, [](sql::Db&) {}, "absent").error(), "absent");

  ASSERT_TRUE(second.open_file(d.str("two.db")));
  EXPECT_TRUE(has_table(first, "owner_a"));
  EXPECT_FALSE(has_table(second, "owner_a"));

  // The same file through both: closing one leaves the other's connection working.
  second.close();
  ASSERT_TRUE(second.open_file(d.str("one.db")));
  first.close();
  EXPECT_FALSE(first.is_open());
  EXPECT_TRUE(has_table(second, "owner_a"));
}

// A statement running while the store is closed finishes on its connection; later calls find no store.
TEST(StoreRun, CloseWaitsForTheStatementInFlight) {
  store::Store s;
  TempDir d;
  ASSERT_TRUE(s.open_file(d.str("s.db")));
  auto done = store::with_store(s, [&s](sql::Db& db) {
    s.close();
    db.exec("CREATE TABLE t (x)");
    auto count = db.prepare("SELECT COUNT(*) FROM t");
    return count.step() && count.i64(0) == 0;
  }, "absent");
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(store::with_store(s, [](sql::Db&) {}, "absent").error(), "absent");
}

TEST(StoreRun, OutcomesOfRunningSql) {
  store::Store s;
  TempDir d;
  // No store: the caller's own text, fn never runs.
  bool ran = false;
  auto absent = store::with_store(s, [&](sql::Db&) { ran = true; }, "journal not ready");
  EXPECT_EQ(absent.error(), "journal not ready");
  EXPECT_FALSE(ran);

  ASSERT_TRUE(s.open_file(d.str("s.db")));
  auto value = store::with_store(s, [](sql::Db& db) {
    auto q = db.prepare("SELECT 41 + 1");
    q.step();
    return q.i64(0);
  }, "absent");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto bad = store::with_store(s, [](sql::Db& db) { db.exec("SELECT * FROM nowhere"); }, "absent");
  EXPECT_EQ(bad.error(), "sql: no such table: nowhere");
  try {
    store::with_store_or_throw(s, [](sql::Db& db) { return db.prepare("SELEC").step(); }, "absent");
    ADD_FAILURE() << "no throw";
  } catch (const CommandError& e) {
    EXPECT_THAT(e.what(), StartsWith("sql: "));
  }
  // The mutex is released after a failure: the store is usable again.
  EXPECT_TRUE(store::with_store(s, [](sql::Db& db) { db.exec("CREATE TABLE t (x)"); }, "absent"));
}

}  // namespace
}  // namespace velmo::testing
