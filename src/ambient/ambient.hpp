#pragma once
// Ambient tasks: the task table with its three default tasks, and the "orvu-ambient" scheduler that
// fires time ("cron"), focus and folder ("file") triggers. A firing is recorded and announced as
// "orvu:ambient-fire"; the interface carries out the task's action_spec.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"

namespace velmo::command {
class AppHandle;
}  // namespace velmo::command
namespace velmo::core {
struct Clock;
class ThreadGroup;
}  // namespace velmo::core
namespace velmo::perception {
class KillSwitch;  // perception/journal.hpp
}  // namespace velmo::perception
namespace velmo::store {
class Store;
}  // namespace velmo::store

namespace velmo::ambient {

inline constexpr const char* kAmbientFireEvent = "orvu:ambient-fire";
inline constexpr const char* kAmbientThreadName = "orvu-ambient";
inline constexpr const char* kTickError = "orvu-ambient tick error: {}";
// The journal's record of a firing: the trigger's kind and spec.
inline constexpr const char* kFireDetail = "kind={} spec={}";
inline constexpr int64_t kTickIntervalMs = 60'000;

struct AmbientTask {
  std::string id;
  std::string name;
  std::string trigger_kind;  // "cron", "file", "focus"; anything else never fires
  std::string trigger_spec;
  std::string action_spec;  // JSON text for the interface, never read here
  bool enabled = true;
  std::optional<int64_t> last_run_ts;
  int64_t runs_total = 0;
};
// {"id","name","trigger_kind","trigger_spec","action_spec","enabled","last_run_ts","runs_total"}
core::OJson to_json(const AmbientTask& t);
// Reads the record (object or array form); throws ValueError with the reader's reason.
AmbientTask ambient_task_from_json(const core::Json& v);

// The three default tasks, all disabled, in seeding order.
std::vector<AmbientTask> default_ambient_tasks();

// Declares the ambient_tasks and watch_roots tables with the store: every store opened afterwards
// has them, and an open one gets them now. The store operations below declare them on use;
// start-up declares them before the store opens.
core::Status declare_ambient_schema(store::Store& store);

// Store operations; throw CommandError ("journal not ready", "sql: {}").
std::vector<AmbientTask> list_ambient_tasks(store::Store& store);  // by name
void upsert_ambient_task(store::Store& store, const AmbientTask& t);  // an existing id keeps last_run_ts and runs_total
void toggle_ambient_task(store::Store& store, std::string_view id, bool enabled);
void delete_ambient_task(store::Store& store, std::string_view id);

// Writes the defaults only into an empty table; stops silently at the first failure.
void seed_default_tasks(store::Store& store);

// ---- triggers ------------------------------------------------------------------------------

// One field of a five-field time pattern: "*", "*/n", or a list of numbers and a-b ranges.
bool cron_field_matches(std::string_view field, int64_t value, int64_t low, int64_t high);
// All five fields against one local time (minute, hour, day of month, month 1-12, weekday 0-6).
bool cron_matches(std::string_view spec, const std::tm& local);
// Local wall-clock time of an epoch-ms instant in the system time zone; nullopt when it cannot
// be represented.
std::optional<std::tm> local_time(int64_t ms);

// The creation time of a folder entry in epoch ms (0 before the epoch); the inode change time
// stands in on file systems that keep no birth time. nullopt when its metadata cannot be read.
std::optional<int64_t> entry_birth_ms(const std::string& path);
// True when some entry directly in `folder` was created after `since` (false when the folder
// cannot be listed).
bool folder_has_entry_newer_than(const std::string& folder, int64_t since);

// ---- the scheduler -------------------------------------------------------------------------

class AmbientScheduler {
 public:
  // `kill` is the kill switch of the run the scheduler belongs to.
  AmbientScheduler(store::Store& store, command::AppHandle& app, const perception::KillSwitch& kill)
      : store_(store), app_(app), kill_(kill) {}

  // One tick at `now` (epoch ms). Does nothing while the kill switch is on. A cron task is tested
  // against every local minute since the previous tick (at most one day back), so a drifting sleep
  // never skips the minute a pattern names; each task fires at most once per tick.
  // Answers the ids fired in this tick.
  std::vector<std::string> tick(int64_t now);

 private:
  bool cron_due(const AmbientTask& t, int64_t now) const;
  void fire(const AmbientTask& t, int64_t now);

  store::Store& store_;
  command::AppHandle& app_;
  const perception::KillSwitch& kill_;
  std::optional<int64_t> prev_tick_ms_;
};

// Body of "orvu-ambient": sleep 60 s, tick, until `stop`.
void ambient_scheduler_loop(store::Store& store, command::AppHandle& app, const perception::KillSwitch& kill, core::Clock& clock,
                            const std::stop_token& stop);
// Starts "orvu-ambient" in `threads`, on a store, a handle and a kill switch that outlive its stop.
bool start_ambient_scheduler(core::ThreadGroup& threads, store::Store& store, command::AppHandle& app,
                             const perception::KillSwitch& kill);

}  // namespace velmo::ambient
