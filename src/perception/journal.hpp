#pragma once
// Perception's part of the store (perception.db): the journal of events and OS actions, the
// perception flags (kill switch and friends) and the scope grants the approval gates consult. The
// connection itself belongs to orvu_store; the events, actions and scopes tables are declared here.
//
// Every store operation checks that the store is present, takes the mutex for its own statements
// only and releases it before returning; none of them calls another while holding it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/status.hpp"
#include "core/thread_annotations.hpp"
#include "perception/kill_switch.hpp"
#include "store/store.hpp"

namespace velmo::perception {

// Store texts. "not initialised" is the events/actions/scopes family, "not ready" the ambient
// tasks and the world model (and the learned-preference/pattern readers of the actions table).
inline constexpr const char* kJournalNotInitialised = "journal not initialised";
inline constexpr const char* kJournalNotReady = "journal not ready";
// "sql: {}" with SQLite's error text.
using store::sql_error_text;

// ---- the store -----------------------------------------------------------------------------

// Opens <app data>/orvu/perception.db (or ./orvu/perception.db when the data folder cannot be
// resolved) with the journal's tables and every other declared schema. Errors: "mkdir {}: {}",
// "open {}: {}", "wal: {}", "synchronous: {}", "schema: {}". Publishing happens at most once per
// store; a second successful call leaves the first connection.
core::Status open_perception_store(store::Store& store, const core::Environment& env);
// Where open_perception_store puts the file.
std::string perception_store_path(const core::Environment& env);
// Same as open_perception_store, with an explicit base folder instead of the application data folder.
core::Status open_perception_store_in(store::Store& store, const std::string& base_dir);
// Declares the journal's tables: the open store and every store opened from now on hold them.
core::Status declare_journal_schema(store::Store& store);

// True once the store has been published.
bool journal_present(const store::Store& store);

// Runs fn(db) with the store's connection under its mutex and answers what fn answers, for the
// journal's own SQL (and tests looking at its tables). Store absent: throws
// CommandError(absent_text). A SqlError thrown by fn becomes CommandError("sql: {}").
// CommandError thrown by fn passes through.
template <class F>
auto with_journal(store::Store& store, F&& fn, std::string_view absent_text = kJournalNotInitialised)
    -> std::invoke_result_t<F&, core::sql::Db&> {
  return store::with_store_or_throw(store, std::forward<F>(fn), absent_text);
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
core::OJson to_json(const JournalEvent& e);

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
  // How the text columns were written: 0, hidden characters written out (rows of earlier versions);
  // kMarkedForm, as core::text::marked_text writes them (every row written now).
  int64_t form = 0;
};
inline constexpr int64_t kMarkedForm = 1;
core::OJson to_json(const ActionRecord& a);

// Appends one event row (ts = now) and answers whether it was written ("journal not ready" with
// the failed open's cause, the file's damage, "sql: {}").
core::Status journal_write_event(store::Store& store, std::string_view kind, const std::optional<std::string>& app,
                                 const std::optional<std::string>& window_title,
                                 const std::optional<std::string>& detail);
// Appends one event row (ts = now). Never fails its caller.
void journal_insert_event(store::Store& store, std::string_view kind, const std::optional<std::string>& app,
                          const std::optional<std::string>& window_title,
                          const std::optional<std::string>& detail);
// Appends one action row (ts = now, the record's own id/ts ignored). Never fails its caller.
void journal_insert_action(store::Store& store, const ActionRecord& a);

// Newest first by id: 200 rows when limit is absent, at most 2000; only `kind` when given.
// Throws CommandError ("journal not initialised", "sql: {}").
std::vector<JournalEvent> journal_recent_events(store::Store& store, std::optional<uint64_t> limit,
                                                const std::optional<std::string>& kind);
// Same rules for the actions table.
std::vector<ActionRecord> journal_recent_actions(store::Store& store, std::optional<uint64_t> limit);

// ---- readers of the actions and events tables for other subsystems ----------------------------
// Each throws CommandError ("journal not ready", "sql: {}"); a failure while stepping keeps the
// rows read so far, and rows whose columns have unexpected types are skipped.

struct ActionCategoryTotals {
  std::string category;
  int64_t total = 0, approved = 0, denied = 0;
  int64_t last_ts = 0;
};
// Actions other than READ, per category with at least `min_count` rows, most rows first.
std::vector<ActionCategoryTotals> journal_action_totals(store::Store& store, int64_t min_count);

struct ApprovedAction {
  std::string category, verb;
  std::optional<std::string> target;
  int64_t ts = 0;
};
// Approved actions other than READ of the last `window_seconds` (by the store's own clock), newest
// first.
std::vector<ApprovedAction> journal_recent_approved_actions(store::Store& store, int64_t window_seconds);

// The oldest ts among the events of `kind`; 0 when there is none or it cannot be read. Never fails.
int64_t journal_oldest_event_ts(store::Store& store, std::string_view kind);

// ---- perception flags (in memory, not persisted) ----------------------------------------------

// The foreground tracking and folder watching switches of one run (a service of its managed state).
class PerceptionSwitches {
 public:
  bool foreground_enabled() const { return foreground_.load(std::memory_order_relaxed); }
  void set_foreground_enabled(bool on) { foreground_.store(on, std::memory_order_relaxed); }
  bool watch_enabled() const { return watch_.load(std::memory_order_relaxed); }
  void set_watch_enabled(bool on) { watch_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> foreground_{true};
  std::atomic<bool> watch_{false};
};
// The switch is set, but its journal row could not be written: the state, then why.
inline constexpr const char* kKillSwitchNotJournalledText = "kill switch {}, but the change could not be journalled: {}";
// Sets the kill switch and trips it when turned on (KillSwitch::trip: the caller has its answer
// before the runs are woken). The "kill_switch" journal row ("paused" / "resumed") is written after
// the answer (readers of the journal wait for it, see KillSwitch::settle); with no store open the
// switch still holds and the answer says the row could not be written.
core::Status set_kill_switch(store::Store& store, KillSwitch& kill, bool killed);

// ---- scope grants ------------------------------------------------------------------------------

struct ScopeGrant {
  std::string category;
  int64_t allow_until = 0;  // epoch ms; active while allow_until >= now
  std::optional<std::string> allow_paths;  // ";"-separated path prefixes
  std::optional<std::string> allow_pattern;  // stored, never consulted
  std::optional<std::string> note;
};
core::OJson to_json(const ScopeGrant& g);

// True when one of the grant's allow_paths pieces admits `path`: the piece and the lexically
// normalised path ("." and ".." resolved) are compared whole component by whole component, so
// "/home/u/proj" admits "/home/u/proj" and "/home/u/proj/a" but not "/home/u/project2" nor
// "/home/u/proj/../x". Empty pieces admit nothing. A grant without allow_paths admits every path.
bool scope_admits_path(const ScopeGrant& grant, std::string_view path);

// The unexpired grant of `category` whose allow_paths admit `path` (no path test when path is
// absent). Never fails: every failure is "no grant".
std::optional<ScopeGrant> active_scope_grant(store::Store& store, std::string_view category,
                                             const std::optional<std::string>& path);
std::optional<ScopeGrant> active_scope_grant_at(store::Store& store, std::string_view category,
                                                const std::optional<std::string>& path, int64_t now);

// Commands' store operations (throw CommandError with the store texts).
void grant_scope(store::Store& store, const ScopeGrant& g);
void revoke_scope(store::Store& store, std::string_view category);
std::vector<ScopeGrant> list_scopes(store::Store& store, int64_t now);  // deletes expired grants first

}  // namespace velmo::perception
