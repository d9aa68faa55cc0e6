#pragma once
// The conversation memory store: one SQLite database per user profile.
//
// Locking: a run's `Memory` has one mutex, held only to read or replace the active profile and the
// data folder. Each profile's connection (`MemoryConn`) has its own mutex, held by a command for all
// of its statements. The two are never held together: `Memory::conn()` copies the shared reference
// under the state mutex and returns, and the caller then locks the connection. Routines that take
// the connection themselves (recall, views, graph, edits, transfer, query) must never be called
// while the caller already holds that connection's mutex; the upserts of sag.hpp are the ones that
// run on a connection the caller holds.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/status.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::memory {

// Top-level failure texts (the caller prefixes "memory error: ").
inline constexpr const char* kNotOpened = "memory DB not opened";
inline constexpr const char* kOpenSqliteAt = "open sqlite at {}";
inline constexpr const char* kApplySchema = "apply schema";
inline constexpr const char* kApplyMigrations = "apply migrations";
inline constexpr const char* kNoDataDir = "no data_dir \u00b7 call memory_open first";

// A failure of the store carrying its top-level message only. Thrown inside the library only:
// the routines other modules call answer a Result (or Status) through `guarded`.
struct MemoryError : std::runtime_error {
  explicit MemoryError(std::string msg) : std::runtime_error(std::move(msg)) {}
};

template <class R>
using Answer = std::conditional_t<std::is_void_v<R>, core::Status, core::Result<R>>;

// The library's boundary: what fn answers, or the top-level text of the failure that ended it
// (a MemoryError's message, SQLite's error text). No exception leaves it.
template <class F>
auto guarded(F&& fn) -> Answer<std::invoke_result_t<F&>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      return core::Status::ok();
    } else {
      return fn();
    }
  } catch (const core::sql::SqlError& e) {
    // Damage found mid-command names the file; the connection refuses every later command.
    return core::Status::error(e.damage.empty() ? std::string(e.what()) : e.damage);
  } catch (const std::exception& e) {
    return core::Status::error(e.what());
  }
}

struct VectorCache;  // memory/embeddings.hpp

// One profile's shared connection. Everything inside is guarded by `mu`.
struct MemoryConn {
  MemoryConn();
  ~MemoryConn();
  MemoryConn(const MemoryConn&) = delete;
  MemoryConn& operator=(const MemoryConn&) = delete;

  // A plain std::mutex: HeldConn, returned by value from Memory::hold(), holds it, and the
  // thread-safety analysis of clang 14 cannot follow a capability through a returned holder.
  std::mutex mu;
  core::sql::Db db;
  std::unique_ptr<VectorCache> vectors;

  // Prepared statements reused across calls (reset before they are handed out again, and all
  // of them when the command lets the connection go, so no read stays open between commands).
  core::sql::Stmt& cached(const char* sql_text);
  void reset_cached();

 private:
  std::unordered_map<const char*, core::sql::Stmt> stmts_;
};

using ConnRef = std::shared_ptr<MemoryConn>;

// A held connection: the shared reference plus its lock, for the length of one command.
class HeldConn {
 public:
  explicit HeldConn(ConnRef c) : conn_(std::move(c)), lock_(conn_->mu) {}
  ~HeldConn() {
    if (conn_) conn_->reset_cached();
  }
  HeldConn(HeldConn&&) = default;
  HeldConn(const HeldConn&) = delete;
  HeldConn& operator=(const HeldConn&) = delete;
  core::sql::Db& db() const { return conn_->db; }
  MemoryConn& operator*() const { return *conn_; }
  MemoryConn* operator->() const { return conn_.get(); }

 private:
  ConnRef conn_;
  std::unique_lock<std::mutex> lock_;
};

// --- profiles and state ---------------------------------------------------------------------

// The user id with everything but Unicode letters/digits, "-" and "_" removed.
std::string profile_id_for(std::string_view user_id);
// "mem-{profile}.velmo.sqlite"
std::string profile_file_name(std::string_view profile_id);

struct StateSnapshot {
  std::optional<std::string> profile;
  std::optional<std::string> data_dir;
};

// The memory store of one run: the active profile, its data folder and the clock that dates what
// the store writes and counts back from. The run builds one (a test builds its own, with its own
// clock) and hands it to every routine of the memory library that reads or writes a profile.
class Memory {
 public:
  // Signed UTC milliseconds since the epoch (negative before it).
  using ClockFn = std::function<int64_t()>;

  Memory() : Memory(nullptr) {}
  explicit Memory(ClockFn clock);  // empty: the wall clock
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Opens (creating when missing) the profile's database in `data_dir`, prepares it and makes it
  // the active profile. Errors: "open sqlite at {}", the file's damage (a damaged file is
  // refused before anything is written to it), "apply schema", "apply migrations"; the state is
  // unchanged on failure.
  core::Status open(const std::string& data_dir, std::string_view user_id) EXCLUDES(mu_);

  // The active profile's connection; throws MemoryError("memory DB not opened"), or the file's
  // damage once SQLite has reported it, which the library's routines answer through `guarded`.
  ConnRef conn() const EXCLUDES(mu_);
  // conn() and then its lock.
  HeldConn hold() const { return HeldConn(conn()); }

  StateSnapshot snapshot() const EXCLUDES(mu_);

  int64_t now_ms() const { return clock_(); }

 private:
  mutable core::Mutex mu_;
  std::optional<std::pair<std::string, ConnRef>> active_ GUARDED_BY(mu_);
  std::optional<std::string> data_dir_ GUARDED_BY(mu_);
  const ClockFn clock_;
};

// Runs the pragmas, the schema and the migrations on a fresh connection (used by open).
void prepare_memory_schema(core::sql::Db& db);
// Runs one migration statement, tolerating "duplicate column" failures.
void apply_migration(core::sql::Db& db, std::string_view statement);

// Profile commands.
core::Json list_profiles(const Memory& mem);
core::Json current_profile(const Memory& mem);
core::Result<core::Json> switch_profile(Memory& mem, std::string_view user_id);

// --- shared helpers -------------------------------------------------------------------------

// A write transaction that rolls back unless committed. It takes the write lock at its start
// (BEGIN IMMEDIATE), while the connection's busy wait still applies: a deferred transaction that
// has read anything first (the full-text tables read their settings on first use) is refused the
// lock at once when another connection writes.
class Tx {
 public:
  explicit Tx(core::sql::Db& db);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void commit();

 private:
  core::sql::Db& db_;
  bool open_ = true;
};

// A finite double as a number, anything else as null.
core::Json num(double v);
inline core::Json opt_num(const std::optional<int64_t>& v) { return v ? core::Json(*v) : core::Json(nullptr); }
inline core::Json opt_str(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

// Typed column reads by storage class; a value of another class fails like the row reader does.
namespace col {
int64_t i64(sqlite3_stmt* s, int c);
std::optional<int64_t> opt_i64(sqlite3_stmt* s, int c);
double f64(sqlite3_stmt* s, int c);  // REAL or INTEGER
std::optional<double> opt_f64(sqlite3_stmt* s, int c);
std::string text(sqlite3_stmt* s, int c);
std::optional<std::string> opt_text(sqlite3_stmt* s, int c);
// The storage-class rule of the export: INTEGER/finite REAL numbers, TEXT strings, else null.
core::Json value(sqlite3_stmt* s, int c);
core::OJson ovalue(sqlite3_stmt* s, int c);
}  // namespace col

// Clamps a given optional count into lo..hi, or answers the default.
int64_t clamp_count(const std::optional<int64_t>& v, int64_t lo, int64_t hi, int64_t dflt);
// now - days * 86,400,000 with max(days, 1), saturating instead of overflowing.
int64_t days_back_from(int64_t now, int64_t days);

}  // namespace velmo::memory
