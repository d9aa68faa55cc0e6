#pragma once
// The store file perception.db: one SQLite connection per run behind one mutex, its pragmas and
// its place on disk. The tables belong to the subsystems that use them: each declares its own
// schema here and runs its own SQL through with_store.
//
// with_store takes the mutex for the function's statements only and releases it before
// returning; a function must not call with_store again while it runs.
#include <functional>
#include <memory>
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
// The store is absent because opening it failed: the caller's absent text, then why.
inline constexpr const char* kAbsentBecauseText = "{}: the perception store could not be opened: {}";

// ---- the file ------------------------------------------------------------------------------

// <base>/orvu/perception.db, the base being the application data folder `env` names or "." when
// that cannot be resolved.
std::string store_path(const core::Environment& env);
std::string store_path_in(const std::string& base_dir);

// The perception store of one run (a service of its managed state, reached through the command
// context): the connection once opened, and the schemas the subsystems declared. Two runs in one
// process have a store each. Destroying it closes the connection (after the statements still
// running on it).
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the file (creating its folder), applies the pragmas and every declared schema, and
  // publishes it. Errors: "mkdir {}: {}", "open {}: {}", the file's damage (a damaged file is
  // refused before anything is written to it), "wal: {}", "synchronous: {}", "schema: {}".
  // Publishing happens once: while a store is open, a later successful open leaves it in place.
  // A failed open is remembered (open_failure) until one succeeds.
  core::Status open(const core::Environment& env);
  core::Status open_in(const std::string& base_dir);
  // The same for the file at `file` itself.
  core::Status open_file(const std::string& file);

  // Makes the store absent; the next open publishes a new one. A statement already running on the
  // closed connection finishes first: it closes when the last such statement is done.
  void close();

  // True while a connection is published.
  bool is_open() const;
  // Why the last open failed, while no store is published.
  std::optional<std::string> open_failure() const;
  // The damage SQLite has reported on the open connection, without waiting for a statement in
  // flight; nullopt while none was seen or no store is open.
  std::optional<std::string> known_damage() const;

  // Declares the tables of `owner` (idempotent DDL). Every connection opened afterwards creates
  // them while opening; when one is already open the DDL runs on it now ("sql: {}" on failure, and
  // a declaration that fails is withdrawn: the owner's earlier one, if any, stands). Declaring the
  // same DDL again does nothing, so owners may declare on every use.
  core::Status declare_schema(std::string_view owner, std::string ddl);

  // Runs fn(db) under the connection's mutex and answers nullopt; fn is not called when none is
  // open (the answer is then `absent_text`, with the failed open's cause beside it) or when SQLite
  // has found the file damaged (the answer is the damage). Exceptions thrown by fn pass through:
  // callers use with_store, which turns SQL errors into its outcome.
  std::optional<std::string> run_locked(const std::function<void(core::sql::Db&)>& fn,
                                        std::string_view absent_text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- running SQL ---------------------------------------------------------------------------

template <class R>
using Outcome = std::conditional_t<std::is_void_v<R>, core::Status, core::Result<R>>;

// Runs fn(db) with the connection under the mutex. No store: the error `absent_text` (with the
// failed open's cause beside it); a damaged file: its damage. A SqlError thrown by fn becomes
// "sql: {}", or the damage when it means the file is damaged; any other exception passes through.
template <class F>
auto with_store(Store& store, F&& fn, std::string_view absent_text) -> Outcome<std::invoke_result_t<F&, core::sql::Db&>> {
  using R = std::invoke_result_t<F&, core::sql::Db&>;
  try {
    if constexpr (std::is_void_v<R>) {
      if (auto refused = store.run_locked([&](core::sql::Db& db) { fn(db); }, absent_text))
        return core::Status::error(std::move(*refused));
      return core::Status::ok();
    } else {
      std::optional<R> out;
      if (auto refused = store.run_locked([&](core::sql::Db& db) { out.emplace(fn(db)); }, absent_text))
        return core::Result<R>::error(std::move(*refused));
      return core::Result<R>(std::move(*out));
    }
  } catch (const core::sql::SqlError& e) {
    return core::Status::error(e.damage.empty() ? sql_error_text(e.what()) : e.damage);
  }
}

// For command-facing callers: the error of a store outcome as CommandError with its text.
inline void or_throw(const core::Status& s) {
  if (!s) throw core::CommandError(s.error());
}
template <class T>
T or_throw(core::Result<T> r) {
  if (!r) throw core::CommandError(r.error());
  return std::move(r).value();
}

// with_store whose error is thrown as CommandError.
template <class F>
auto with_store_or_throw(Store& store, F&& fn, std::string_view absent_text) -> std::invoke_result_t<F&, core::sql::Db&> {
  return or_throw(with_store(store, std::forward<F>(fn), absent_text));
}

}  // namespace velmo::store
