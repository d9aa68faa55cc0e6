// The SQLite wrapper on real database files: binding and reading back every storage class,
// statement reuse, errors with SQLite's own texts and codes, transactions and a locked database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using namespace std::string_literals;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    db = sql::Db::open(file());
    db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v, u TEXT UNIQUE NOT NULL)");
  }
  std::string file() const { return dir.str("t.sqlite"); }
  int64_t rows() {
    auto s = db.prepare("SELECT count(*) FROM t");
    return s.step() ? s.i64(0) : -1;
  }

  testing::TempDir dir{"velmo-sql"};
  sql::Db db;
};

TEST_F(SqliteTest, BindsAndReadsEveryStorageClass) {
  const std::string with_nul = "a\0b"s;
  const uint8_t bytes[] = {0, 1, 255};
  auto ins = db.prepare("INSERT INTO t (v, u) VALUES (?1, ?2)");
  int n = 0;
  auto add = [&](auto value) {
    ins.reset();
    ins.bind(1, value).bind(2, std::to_string(++n)).run();
    return db.last_insert_rowid();
  };
  int64_t big = add(std::numeric_limits<int64_t>::min());
  int64_t real = add(2.5);
  int64_t txt = add(std::string_view(with_nul));
  int64_t empty = add(std::string_view());  // empty text, not NULL
  int64_t null = add(nullptr);
  int64_t none = add(std::optional<int64_t>());
  int64_t some = add(std::optional<std::string>("x"));
  ins.reset();
  ins.bind_blob(1, bytes, sizeof bytes).bind(2, "blob").run();
  int64_t blob = db.last_insert_rowid();
  EXPECT_EQ(db.changes(), 1);

  auto get = db.prepare("SELECT v FROM t WHERE id = ?1");
  auto at = [&](int64_t id) -> sql::Stmt& {
    get.reset();
    get.bind(1, id);
    EXPECT_TRUE(get.step());
    return get;
  };
  EXPECT_EQ(at(big).type(0), SQLITE_INTEGER);
  EXPECT_EQ(at(big).i64(0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(at(real).f64(0), 2.5);
  EXPECT_EQ(at(txt).text(0), with_nul);
  EXPECT_EQ(at(empty).type(0), SQLITE_TEXT);
  EXPECT_EQ(at(empty).opt_text(0), std::optional<std::string>(""));
  EXPECT_TRUE(at(null).is_null(0));
  EXPECT_EQ(at(none).opt_i64(0), std::nullopt);
  EXPECT_EQ(at(some).text(0), "x");
  EXPECT_EQ(at(blob).blob(0), std::vector<uint8_t>(bytes, bytes + 3));
  EXPECT_EQ(at(blob).column_name(0), "v");
  EXPECT_FALSE(get.step());  // one row per id, then done

  auto all = db.prepare("SELECT id, v, u FROM t ORDER BY id");
  EXPECT_EQ(all.columns(), 3);
  int count = 0;
  while (all.step()) ++count;
  EXPECT_EQ(count, 8);
}

TEST_F(SqliteTest, CountOrZeroAnswersZeroForNullFailureAndNoRow) {
  db.prepare("INSERT INTO t (v, u) VALUES (?1, ?2)").bind_all(int64_t{7}, "a").run();
  EXPECT_EQ(sql::count_or_zero(db, "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(sql::count_or_zero(db, "SELECT v FROM t WHERE u = ?1", "a"), 7);
  EXPECT_EQ(sql::count_or_zero(db, "SELECT v FROM t WHERE u = ?1", "missing"), 0);
  EXPECT_EQ(sql::count_or_zero(db, "SELECT NULL"), 0);
  EXPECT_EQ(sql::count_or_zero(db, "SELECT COUNT(*) FROM no_such_table"), 0);
}

TEST_F(SqliteTest, ErrorsCarrySqlitesTextAndCode) {
  auto expect_error = [](auto&& fn, const std::string& text, int code) {
    try {
      fn();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const sql::SqlError& e) {
      EXPECT_EQ(e.what(), text);
      EXPECT_EQ(e.code, code) << text;
    }
  };
  expect_error([&] { db.prepare("SELEC 1"); }, "near \"SELEC\": syntax error", SQLITE_ERROR);
  expect_error([&] { db.exec("INSERT INTO nope VALUES (1)"); }, "no such table: nope", SQLITE_ERROR);
  db.exec("INSERT INTO t (u) VALUES ('a')");
  expect_error([&] { db.prepare("INSERT INTO t (u) VALUES ('a')").run(); }, "UNIQUE constraint failed: t.u",
               SQLITE_CONSTRAINT_UNIQUE);
  expect_error([&] { db.prepare("INSERT INTO t (u) VALUES (?1)").bind(1, nullptr).run(); },
               "NOT NULL constraint failed: t.u", SQLITE_CONSTRAINT_NOTNULL);
  expect_error([&] { db.prepare("SELECT ?1").bind(2, int64_t{1}); }, "column index out of range", SQLITE_RANGE);
  expect_error([&] { sql::Db::open(dir.str("missing/x.sqlite")); }, "unable to open database file", SQLITE_CANTOPEN);
  expect_error([&] { sql::Db::open(dir.str("absent.sqlite"), false); }, "unable to open database file",
               SQLITE_CANTOPEN);
  EXPECT_EQ(rows(), 1);
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  int64_t id = db.transaction([&] {
    db.exec("INSERT INTO t (u) VALUES ('kept')");
    return db.last_insert_rowid();
  });
  EXPECT_EQ(id, 1);
  EXPECT_THROW(db.transaction([&] {
    db.exec("INSERT INTO t (u) VALUES ('gone')");
    db.exec("INSERT INTO t (u) VALUES ('kept')");  // fails: unique
  }),
               sql::SqlError);
  EXPECT_TRUE(sqlite3_get_autocommit(db.get()));  // no transaction left open
  EXPECT_EQ(rows(), 1);
  EXPECT_THROW(db.transaction([] { throw std::runtime_error("not SQL"); }), std::runtime_error);
  EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
}

// A second connection holds the write lock: without a busy wait a write fails at once with
// "database is locked"; with one it waits for the lock and succeeds.
TEST_F(SqliteTest, LockedDatabaseFailsOrWaits) {
  std::promise<void> held, go;
  std::thread holder([&, go_f = go.get_future()] {
    auto other = sql::Db::open(file());
    other.exec("BEGIN IMMEDIATE; INSERT INTO t (u) VALUES ('other')");
    held.set_value();
    go_f.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer keeps the lock a while
    other.exec("COMMIT");
  });
  held.get_future().wait();
  std::string failure;
  try {
    db.transaction([&] { db.exec("INSERT INTO t (u) VALUES ('mine')"); });
  } catch (const sql::SqlError& e) {
    failure = e.what();
    EXPECT_EQ(e.code, SQLITE_BUSY);
  }
  EXPECT_EQ(failure, "database is locked");
  EXPECT_TRUE(sqlite3_get_autocommit(db.get()));

  sqlite3_busy_timeout(db.get(), 5000);
  go.set_value();
  EXPECT_NO_THROW(db.transaction([&] { db.exec("INSERT INTO t (u) VALUES ('mine')"); }));
  holder.join();
  EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace velmo
