// The store file: its connection, the schemas its owners declare, and the outcomes of running SQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambient/ambient.hpp"
#include "store/store.hpp"
#include "perception/journal.hpp"
#include "support/journal_store.hpp"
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

// The owners these tests declare, withdrawn again (an empty declaration creates nothing) so later
// stores in the process are as the real owners make them; no store is open on either side.
constexpr const char* kOwners[] = {"test-owner-a", "test-owner-b", "test-broken"};
struct StoreReset {
  StoreReset() { store::close(); }
  ~StoreReset() {
    store::close();
    for (const char* owner : kOwners) EXPECT_TRUE(store::declare_schema(owner, ""));
  }
};

TEST(StoreSchemas, OwnersCreateTheirTablesIndependently) {
  StoreReset reset;
  TempDir d;
  // One owner declares before the store opens: its tables are made while opening, the other's not.
  ASSERT_TRUE(store::declare_schema("test-owner-a", "CREATE TABLE IF NOT EXISTS owner_a (x)"));
  ASSERT_TRUE(store::open_file(d.str("one.db")));
  EXPECT_TRUE(has_table("owner_a"));
  EXPECT_FALSE(has_table("owner_b"));
  // The journal's own tables, whoever else declared before.
  ASSERT_TRUE(perception::testing::replace_store(d.str("one.db")));
  for (const char* t : {"events", "actions", "scopes", "owner_a"}) EXPECT_TRUE(has_table(t)) << t;

  // The other declares on the open store; declaring again changes nothing.
  ASSERT_TRUE(store::declare_schema("test-owner-b", "CREATE TABLE IF NOT EXISTS owner_b (y)"));
  EXPECT_TRUE(has_table("owner_b"));
  ASSERT_TRUE(store::declare_schema("test-owner-b", "CREATE TABLE IF NOT EXISTS owner_b (y)"));

  // Ambient declares its own on the open store; nothing is seeded by that.
  ASSERT_TRUE(ambient::declare_ambient_schema());
  EXPECT_TRUE(has_table("ambient_tasks"));
  EXPECT_TRUE(has_table("watch_roots"));
  EXPECT_TRUE(ambient::list_ambient_tasks().empty());

  // A store opened afterwards has every declared owner's tables from the start.
  store::close();
  EXPECT_FALSE(store::is_open());
  ASSERT_TRUE(store::open_file(d.str("two.db")));
  for (const char* t : {"events", "actions", "scopes", "ambient_tasks", "watch_roots", "owner_a", "owner_b"})
    EXPECT_TRUE(has_table(t)) << t;
  // While a store is open, another open leaves it in place.
  ASSERT_TRUE(store::open_file(d.str("three.db")));
  EXPECT_TRUE(store::with_store([](sql::Db& db) { db.exec("CREATE TABLE only_in_two (z)"); }, "absent"));
  store::close();
  ASSERT_TRUE(store::open_file(d.str("two.db")));
  EXPECT_TRUE(has_table("only_in_two"));
}

TEST(StoreSchemas, FailingSchemaIsReportedAndWithdrawn) {
  StoreReset reset;
  TempDir d;
  ASSERT_TRUE(store::open_file(d.str("one.db")));
  ASSERT_TRUE(store::declare_schema("test-broken", "CREATE TABLE IF NOT EXISTS fine (x)"));
  auto st = store::declare_schema("test-broken", "CREATE TABLE broken (");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), StartsWith("sql: "));
  // Withdrawn: later stores open fine, with the owner's earlier tables.
  store::close();
  EXPECT_TRUE(store::open_file(d.str("two.db")));
  EXPECT_TRUE(has_table("fine"));

  // Declared while no store is open, it fails the next open as a step of opening.
  store::close();
  ASSERT_TRUE(store::declare_schema("test-broken", "CREATE TABLE broken ("));
  auto opened = store::open_file(d.str("three.db"));
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), StartsWith("schema: "));
  EXPECT_FALSE(store::is_open());
}

// A statement running while the store is closed finishes on its connection; later calls find no store.
TEST(StoreRun, CloseWaitsForTheStatementInFlight) {
  StoreReset reset;
  TempDir d;
  ASSERT_TRUE(store::open_file(d.str("s.db")));
  auto done = store::with_store([](sql::Db& db) {
    store::close();
    db.exec("CREATE TABLE t (x)");
    auto s = db.prepare("SELECT COUNT(*) FROM t");
    return s.step() && s.i64(0) == 0;
  }, "absent");
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_FALSE(store::is_open());
  EXPECT_EQ(store::with_store([](sql::Db&) {}, "absent").error(), "absent");
}

TEST(StoreRun, OutcomesOfRunningSql) {
  StoreReset reset;
  TempDir d;
  // No store: the caller's own text, fn never runs.
  bool ran = false;
  auto absent = store::with_store([&](sql::Db&) { ran = true; }, "journal not ready");
  EXPECT_EQ(absent.error(), "journal not ready");
  EXPECT_FALSE(ran);

  ASSERT_TRUE(store::open_file(d.str("s.db")));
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
