#pragma once
// Folding the foreground journal into the world model: the title recognisers, the ingest run, the
// periodic and first-pass threads, reset, and the run's switch and watermark.
#include <cstdint>
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread_annotations.hpp"

namespace velmo::command {
class ManagedState;
}  // namespace velmo::command
namespace velmo::core {
struct Clock;
class ThreadGroup;
}  // namespace velmo::core
namespace velmo::store {
class Store;
}  // namespace velmo::store

namespace velmo::world_model {

inline constexpr const char* kIngestFailed = "[world_model] ingest failed: {}";
// Linux keeps the first 15 bytes of a thread name ("orvu-world-inge", "orvu-world-firs").
inline constexpr const char* kIngestThreadName = "orvu-world-ingest";
inline constexpr const char* kFirstPassThreadName = "orvu-world-firstpass";
inline constexpr int64_t kIngestIntervalMs = 300'000;
inline constexpr int64_t kFirstPassDelayMs = 15'000;
inline constexpr int64_t kCoOccurrenceWindowMs = 300'000;
inline constexpr size_t kMaxAliasBytes = 512;

// ---- recognisers (pure) ----------------------------------------------------------------------
bool looks_like_path(std::string_view token);
// The title split at white space, "-", "|", "—" and "·"; every piece (empty ones too), trimmed.
std::vector<std::string> title_segments(std::string_view title);
std::vector<std::string> file_candidates(std::string_view title);
std::vector<std::string> address_candidates(std::string_view title);  // lower-cased
std::vector<std::string> person_names(std::string_view title);        // from the lower-cased title
bool is_browser_app(std::string_view lower_app);

// ---- store operations (throw CommandError: "journal not ready", "sql: {}") ----------------------
std::optional<int64_t> upsert_entity(store::Store& store, std::string_view kind, std::string_view canonical, std::string_view display,
                                     int64_t ts);
void upsert_alias(store::Store& store, int64_t entity_id, std::string_view alias);
void upsert_edge(store::Store& store, int64_t src_id, int64_t dst_id, std::string_view kind, int64_t updated);

// ---- ingest ------------------------------------------------------------------------------------
// The ingest state of one run of the application (a service of its managed state): the enabled
// switch, the watermark and the lock that keeps runs and resets apart. A new one is what a restart
// starts with.
class WorldIngest {
 public:
  explicit WorldIngest(store::Store& store) : store_(store) {}
  // The run's own: on the run's perception store.
  explicit WorldIngest(command::ManagedState& state);

  // Folds the foreground events newer than `since` (at most the 2000 newest) and answers the new
  // watermark. Runs under the ingest lock, which reset shares. The upserts are committed in short
  // batches (a few milliseconds each, ending between two events) with the store's mutex let go in
  // between, so other commands interleave with a long run. Each batch stores the watermark of the
  // events it completed in its own transaction, so a run cut short anywhere (a kill, a crash) leaves
  // the graph and the stored watermark in step; a failing upsert rolls its batch back and ends the
  // run, keeping the batches before it.
  int64_t run(int64_t since);
  // Folds from the watermark, which starts from the last_ingest_ts stored by an earlier run, so a
  // restart never folds the same events twice.
  int64_t run_from_watermark();
  // Empties the four world tables and sets the watermark to 0 (the tables must exist).
  void reset();

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  int64_t watermark() const { return watermark_.load(); }

 private:
  int64_t run_locked(int64_t since) REQUIRES(mu_);

  store::Store& store_;

  std::atomic<bool> enabled_{true};
  std::atomic<int64_t> watermark_{0};
  core::Mutex mu_;
  bool watermark_loaded_ GUARDED_BY(mu_) = false;
};

// Thread bodies ("orvu-world-ingest" every 300 s while enabled, until `stop`; "orvu-world-firstpass"
// once after 15 s unless stopped first).
void world_ingest_loop(WorldIngest& ingest, core::Clock& clock, const std::stop_token& stop);
void world_ingest_at_start(WorldIngest& ingest, core::Clock& clock, int64_t delay_ms = kFirstPassDelayMs,
                           const std::stop_token& stop = {});
// Start them in `threads`, on an ingest state that outlives their stop.
bool start_world_ingest_thread(core::ThreadGroup& threads, WorldIngest& ingest);
bool start_world_firstpass_thread(core::ThreadGroup& threads, WorldIngest& ingest, int64_t delay_ms = kFirstPassDelayMs);

}  // namespace velmo::world_model
