#pragma once
// A small RAII layer over the SQLite C API. Every failure throws SqlError whose what() is SQLite's
// own error text, so callers can answer "sql: {}" with it.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::core::sql {

// A database file SQLite found damaged: the file, then SQLite's finding. The file is never
// repaired, deleted or rewritten by the program: it is the user's to replace or restore.
inline constexpr const char* kDamagedDatabaseText =
    "database {} is damaged ({}); it is left as it is and takes no changes until it is replaced";

// True for the failures that mean the file itself is damaged: SQLite's corruption and
// not-a-database codes, and a full-text table whose stored settings cannot be read.
bool is_damage(int code, std::string_view message);

struct SqlError : std::runtime_error {
  SqlError(std::string msg, int code) : std::runtime_error(std::move(msg)), code(code) {}
  int code;
  // kDamagedDatabaseText for a failure that means the file is damaged, else empty.
  std::string damage;
};

// For readers that keep what they read when a row fails: a damaged file is not such a row.
inline void rethrow_damage(const SqlError& e) {
  if (!e.damage.empty()) throw e;
}

class Stmt;

class Db {
 public:
  Db() = default;
  // Opens (creating when `create`) the file; throws SqlError.
  static Db open(const std::string& path, bool create = true, bool read_only = false);
  static Db open_memory();

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_.get(); }

  void exec(std::string_view sql);  // one or more statements, no results
  Stmt prepare(std::string_view sql) const;
  int64_t last_insert_rowid() const;
  int changes() const;
  std::string errmsg() const;

  // The file's damage once SQLite has reported it on this connection (kDamagedDatabaseText), and
  // from then on for as long as the connection lives; nullopt while none was seen.
  std::optional<std::string> damage() const;
  // Reads the whole file (PRAGMA quick_check) and answers its damage, which the connection then
  // remembers, or nullopt when the file reads as sound.
  std::optional<std::string> check_damage();
  // The same for the file at `path`, read on a connection of its own that neither writes to it
  // nor makes a -wal or -shm file beside it, so a file found damaged is left exactly as it was.
  // nullopt for a missing or empty file too; throws SqlError when the file cannot be read.
  static std::optional<std::string> damage_of_file(const std::string& path);

  // What a connection and its statements share: the damage seen so far.
  struct Health;

  // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT; rolls back when it throws (and rethrows).
  template <class F>
  auto transaction(F&& fn) -> decltype(fn()) {
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        exec("COMMIT");
      } else {
        auto r = fn();
        exec("COMMIT");
        return r;
      }
    } catch (...) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  struct Closer {
    void operator()(sqlite3* d) const { sqlite3_close_v2(d); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
  std::shared_ptr<Health> health_;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s, std::shared_ptr<Db::Health> health = nullptr)
      : db_(db), health_(std::move(health)), s_(s) {}

  // Binding, 1-based like SQLite. Returns *this for chaining.
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind_blob(int i, const void* data, size_t n);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    if (v) return bind(i, *v);
    return bind(i, nullptr);
  }
  // Binds every argument in order from index 1.
  template <class... A>
  Stmt& bind_all(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  bool step();  // true: a row is ready; false: done. Throws SqlError.
  void run() {  // steps to the end
    while (step()) {
    }
  }
  void reset();

  int columns() const;
  bool is_null(int c) const;
  int64_t i64(int c) const;
  double f64(int c) const;
  std::string text(int c) const;
  std::optional<std::string> opt_text(int c) const;
  std::optional<int64_t> opt_i64(int c) const;
  std::vector<uint8_t> blob(int c) const;
  const void* blob_ptr(int c, size_t* n) const;
  int type(int c) const;  // SQLITE_INTEGER, ...
  std::string column_name(int c) const;
  sqlite3_stmt* get() const { return s_.get(); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  sqlite3* db_ = nullptr;
  std::shared_ptr<Db::Health> health_;
  std::unique_ptr<sqlite3_stmt, Finalizer> s_;
};

// A one-row integer query (a count) with `params` bound from index 1; 0 when the statement fails,
// returns no row, or reads NULL.
template <class... A>
int64_t count_or_zero(const Db& db, std::string_view q, const A&... params) {
  try {
    Stmt st = db.prepare(q);
    if constexpr (sizeof...(A) > 0) st.bind_all(params...);
    return st.step() && st.type(0) == SQLITE_INTEGER ? st.i64(0) : 0;
  } catch (const SqlError&) {
    return 0;
  }
}

}  // namespace velmo::core::sql
