// The store file: its connection, the schemas its owners declare, and the outcomes of running SQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambient/ambient.hpp"
#include "store/store.hpp"
#include "perception/journal.hpp"
#include "support/temp_dir.hpp"

namespace velmo::testing {
namespace {

using ::testing::StartsWith;

bool has_table(const std::string& name) {
  auto found = store::with_store(
      [&](sql::Db& db) {
        auto s = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
        s.bind_all(name);
        return s.step() && s.i64(0) == 1;
      },
      "absent");
  return found && *found;
}

// Leaves the process with no store and no declared schemas; owners declare again on use.
struct StoreReset {
  StoreReset() { clean(); }
  ~StoreReset() { clean(); }
  static void clean() {
    store::testing::drop();
    store::testing::forget_schemas();
  }
};

TEST(StoreSchemas, OwnersCreateTheirTablesIndependently) {
  StoreReset reset;
  TempDir d;
  // The journal alone: its tables and nothing of ambient's.
  ASSERT_TRUE(perception::testing::replace_store(d.str("one.db")));
  for (const char* t : {"events", "actions", "scopes"}) EXPECT_TRUE(has_table(t)) << t;
  EXPECT_FALSE(has_table("ambient_tasks"));
  EXPECT_FALSE(has_table("watch_roots"));

  // Ambient declares its own on the open store; nothing is seeded by that.
  ASSERT_TRUE(ambient::declare_ambient_schema());
  EXPECT_TRUE(has_table("ambient_tasks"));
  EXPECT_TRUE(has_table("watch_roots"));
  EXPECT_TRUE(ambient::list_ambient_tasks().empty());

  // A store opened afterwards has every declared owner's tables from the start.
  ASSERT_TRUE(store::testing::replace(d.str("two.db")));
  for (const char* t : {"events", "actions", "scopes", "ambient_tasks", "watch_roots"})
    EXPECT_TRUE(has_table(t)) << t;
}

TEST(StoreSchemas, FailingSchemaIsReportedAndWithdrawn) {
  StoreReset reset;
  TempDir d;
  ASSERT_TRUE(store::testing::replace(d.str("one.db")));
  auto st = store::declare_schema("broken", "CREATE TABLE broken (");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), StartsWith("sql: "));
  // Withdrawn: later stores open fine.
  EXPECT_TRUE(store::testing::replace(d.str("two.db")));

  // Declared while no store is open, it fails the next open as a step of opening.
  store::testing::drop();
  ASSERT_TRUE(store::declare_schema("broken", "CREATE TABLE broken ("));
  auto opened = store::testing::replace(d.str("three.db"));
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), StartsWith("schema: "));
  EXPECT_FALSE(store::is_open());
}

TEST(StoreRun, OutcomesOfRunningSql) {
  StoreReset reset;
  TempDir d;
  // No store: the caller's own text, fn never runs.
  bool ran = false;
  auto absent = store::with_store([&](sql::Db&) { ran = true; }, "journal not ready");
  EXPECT_EQ(absent.error(), "journal not ready");
  EXPECT_FALSE(ran);

  ASSERT_TRUE(store::testing::replace(d.str("s.db")));
  auto value = store::with_store([](sql::Db& db) {
    auto s = db.prepare("SELECT 41 + 1");
    s.step();
    return s.i64(0);
  }, "absent");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto bad = store::with_store([](sql::Db& db) { db.exec("SELECT * FROM nowhere"); }, "absent");
  EXPECT_EQ(bad.error(), "sql: no such table: nowhere");
  try {
    store::with_store_or_throw([](sql::Db& db) { return db.prepare("SELEC").step(); }, "absent");
    ADD_FAILURE() << "no throw";
  } catch (const CommandError& e) {
    EXPECT_THAT(e.what(), StartsWith("sql: "));
  }
  // The mutex is released after a failure: the store is usable again.
  EXPECT_TRUE(store::with_store([](sql::Db& db) { db.exec("CREATE TABLE t (x)"); }, "absent"));
}

}  // namespace
}  // namespace velmo::testing
