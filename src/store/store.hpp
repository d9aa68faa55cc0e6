#pragma once
// The store file perception.db: one process-wide SQLite connection behind one mutex, its pragmas
// and its place on disk. The tables belong to the subsystems that use them: each declares its own
// schema here and runs its own SQL through with_store.
//
// with_store takes the mutex for the function's statements only and releases it before
// returning; a function must not call with_store again while it runs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/environment.hpp"
#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "core/status.hpp"

namespace velmo::store {

// "sql: {}" with SQLite's error text.
std::string sql_error_text(std::string_view sqlite_message);

// ---- the file ------------------------------------------------------------------------------

// <base>/orvu/perception.db, the base being the application data folder `env` names or "." when
// that cannot be resolved.
std::string store_path(const Environment& env);
std::string store_path_in(const std::string& base_dir);

// Opens the file (creating its folder), applies the pragmas and every declared schema, and
// publishes it. Errors: "mkdir {}: {}", "open {}: {}", "wal: {}", "synchronous: {}", "schema: {}".
// Publishing happens once: while a store is open, a later successful open leaves it in place.
Status open(const Environment& env);
Status open_in(const std::string& base_dir);
// The same for the file at `file` itself.
Status open_file(const std::string& file);

// Makes the store absent; the next open publishes a new one. A statement already running on the
// closed store finishes first: its connection closes when the last such statement is done.
void close();

// True while a store is published.
bool is_open();

// The hold of a run that opened the store: the store closes when the run's state lets it go, after
// the run's threads have stopped.
struct Owner {
  Owner() = default;
  ~Owner() { close(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
};

// ---- schemas -------------------------------------------------------------------------------

// Declares the tables of `owner` (idempotent DDL). Every store opened afterwards creates them
// while opening; when a store is already open the DDL runs on it now ("sql: {}" on failure, and
// a declaration that fails is withdrawn: the owner's earlier one, if any, stands). Declaring the same DDL again does nothing, so
// owners may declare on every use.
Status declare_schema(std::string_view owner, std::string ddl);

// ---- running SQL ---------------------------------------------------------------------------

namespace detail {
// Runs fn(db) under the store's mutex; false when no store is open (fn not called). Exceptions
// thrown by fn pass through: callers use with_store, which turns SQL errors into its outcome.
bool run_locked(const std::function<void(sql::Db&)>& fn);
}  // namespace detail

template <class R>
using Outcome = std::conditional_t<std::is_void_v<R>, Status, Result<R>>;

// Runs fn(db) with the connection under the mutex. No store: the error `absent_text`. A SqlError
// thrown by fn becomes "sql: {}"; any other exception passes through.
template <class F>
auto with_store(F&& fn, std::string_view absent_text) -> Outcome<std::invoke_result_t<F&, sql::Db&>> {
  using R = std::invoke_result_t<F&, sql::Db&>;
  try {
    if constexpr (std::is_void_v<R>) {
      if (!detail::run_locked([&](sql::Db& db) { fn(db); })) return Status::error(std::string(absent_text));
      return Status::ok();
    } else {
      std::optional<R> out;
      if (!detail::run_locked([&](sql::Db& db) { out.emplace(fn(db)); })) return Result<R>::error(std::string(absent_text));
      return Result<R>(std::move(*out));
    }
  } catch (const sql::SqlError& e) {
    return Status::error(sql_error_text(e.what()));
  }
}

// For command-facing callers: the error of a store outcome as CommandError with its text.
inline void or_throw(const Status& s) {
  if (!s) throw CommandError(s.error());
}
template <class T>
T or_throw(Result<T> r) {
  if (!r) throw CommandError(r.error());
  return std::move(r).value();
}

// with_store whose error is thrown as CommandError.
template <class F>
auto with_store_or_throw(F&& fn, std::string_view absent_text) -> std::invoke_result_t<F&, sql::Db&> {
  return or_throw(with_store(std::forward<F>(fn), absent_text));
}

}  // namespace velmo::store
