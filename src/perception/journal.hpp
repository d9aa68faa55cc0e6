#pragma once
// The perception store (perception.db): one process-wide SQLite connection behind one mutex, the
// journal of events and OS actions, the perception flags (kill switch and friends) and the scope
// grants the approval gates consult.
//
// Every store operation checks that the store is present, takes the mutex for its own statements
// only and releases it before returning; none of them calls another while holding it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace velmo::perception {

// Store texts. "not initialised" is the events/actions/scopes family, "not ready" the ambient
// tasks and the world model (and the learned-preference/pattern readers of the actions table).
inline constexpr const char* kJournalNotInitialised = "journal not initialised";
inline constexpr const char* kJournalNotReady = "journal not ready";
// "sql: {}" with SQLite's error text.
std::string sql_error_text(std::string_view sqlite_message);

// ---- the store -----------------------------------------------------------------------------

// Opens <app data>/orvu/perception.db (or ./orvu/perception.db when the data folder cannot be
// resolved), applies the pragmas and the schema, and publishes it. Answers the error text
// ("mkdir {}: {}", "open {}: {}", "wal: {}", "synchronous: {}", "schema: {}") or nullopt.
// Publishing happens at most once per process; a second successful call leaves the first store.
std::optional<std::string> open_perception_store();
// Where open_perception_store puts the file: <base>/orvu/perception.db, the base being the
// application data folder or "." when that cannot be resolved.
std::string perception_store_path();
// Same as open_perception_store, with an explicit base folder instead of the application data folder.
std::optional<std::string> open_perception_store_in(const std::string& base_dir);

// True once the store has been published.
bool journal_present();

namespace detail {
// Runs fn(db) under the store's mutex; false when the store is absent (fn not called).
bool run_locked(const std::function<void(sql::Db&)>& fn);
}  // namespace detail

// Runs fn(db) with the store's connection under its mutex and answers what fn answers.
// Store absent: throws CommandError(absent_text). A SqlError thrown by fn becomes
// CommandError("sql: {}"). CommandError thrown by fn passes through.
template <class F>
auto with_journal(F&& fn, std::string_view absent_text = kJournalNotInitialised)
    -> std::invoke_result_t<F&, sql::Db&> {
  using R = std::invoke_result_t<F&, sql::Db&>;
  try {
    if constexpr (std::is_void_v<R>) {
      if (!detail::run_locked([&](sql::Db& db) { fn(db); })) throw CommandError(std::string(absent_text));
    } else {
      std::optional<R> out;
      if (!detail::run_locked([&](sql::Db& db) { out.emplace(fn(db)); }))
        throw CommandError(std::string(absent_text));
      return std::move(*out);
    }
  } catch (const sql::SqlError& e) {
    throw CommandError(sql_error_text(e.what()));
  }
}

// ---- journal rows ----------------------------------------------------------------------------

struct JournalEvent {
  int64_t id = 0;
  int64_t ts = 0;
  std::string kind;  // "foreground", "kill_switch", "ambient_fire"
  std::optional<std::string> app;
  std::optional<std::string> window_title;
  std::optional<std::string> detail;
};
OJson to_json(const JournalEvent& e);

// One row of the actions table. id and ts are ignored by journal_insert_action (ts is taken at
// insertion); risk is "READ", "WRITE" or "ADMIN".
struct ActionRecord {
  int64_t id = 0;
  int64_t ts = 0;
  std::string category;
  std::string verb;
  std::optional<std::string> target;
  std::optional<std::string> command;
  std::string risk;
  bool approved = false;
  std::optional<std::string> scope_grant;
  std::optional<int32_t> exit_code;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> error;
  std::optional<std::string> rollback;
};
OJson to_json(const ActionRecord& a);

// Appends one event row (ts = now). Never fails its caller.
void journal_insert_event(std::string_view kind, const std::optional<std::string>& app,
                          const std::optional<std::string>& window_title,
                          const std::optional<std::string>& detail);
// Appends one action row (ts = now, the record's own id/ts ignored). Never fails its caller.
void journal_insert_action(const ActionRecord& a);

// Newest first by id: 200 rows when limit is absent, at most 2000; only `kind` when given.
// Throws CommandError ("journal not initialised", "sql: {}").
std::vector<JournalEvent> journal_recent_events(std::optional<uint64_t> limit,
                                                const std::optional<std::string>& kind);
// Same rules for the actions table.
std::vector<ActionRecord> journal_recent_actions(std::optional<uint64_t> limit);

// ---- perception flags (in memory, not persisted) ----------------------------------------------

bool is_killed();
void set_killed_flag(bool killed);  // the flag only; orvu_set_killed also journals the change
bool foreground_enabled();
void set_foreground_enabled(bool on);
bool watch_enabled();
void set_watch_enabled(bool on);
// Sets the kill switch and writes its "kill_switch" journal row ("paused" / "resumed").
void set_kill_switch(bool killed);

// ---- scope grants ------------------------------------------------------------------------------

struct ScopeGrant {
  std::string category;
  int64_t allow_until = 0;  // epoch ms; active while allow_until >= now
  std::optional<std::string> allow_paths;  // ";"-separated path prefixes
  std::optional<std::string> allow_pattern;  // stored, never consulted
  std::optional<std::string> note;
};
OJson to_json(const ScopeGrant& g);

// True when one of the grant's allow_paths pieces admits `path`: the piece and the lexically
// normalised path ("." and ".." resolved) are compared whole component by whole component, so
// "/home/u/proj" admits "/home/u/proj" and "/home/u/proj/a" but not "/home/u/project2" nor
// "/home/u/proj/../x". Empty pieces admit nothing. A grant without allow_paths admits every path.
bool scope_admits_path(const ScopeGrant& grant, std::string_view path);

// The unexpired grant of `category` whose allow_paths admit `path` (no path test when path is
// absent). Never fails: every failure is "no grant".
std::optional<ScopeGrant> active_scope_grant(std::string_view category,
                                             const std::optional<std::string>& path);
std::optional<ScopeGrant> active_scope_grant_at(std::string_view category,
                                                const std::optional<std::string>& path, int64_t now);

// Commands' store operations (throw CommandError with the store texts).
void grant_scope(const ScopeGrant& g);
void revoke_scope(std::string_view category);
std::vector<ScopeGrant> list_scopes(int64_t now);  // deletes expired grants first

// ---- tests -------------------------------------------------------------------------------------
namespace testing {
// Publishes a fresh store at `db_path` in place of the current one (the old connection is kept
// alive, never closed, so a thread still holding it stays safe). Answers the open error text.
std::optional<std::string> replace_store(const std::string& db_path);
// Makes the store absent and closes every store opened so far (only when no thread uses them).
void drop_store();
// Resets the three flags to their start values.
void reset_flags();
}  // namespace testing

}  // namespace velmo::perception
