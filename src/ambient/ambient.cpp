#include "ambient/ambient.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <memory>

#include "command/app_handle.hpp"
#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "store/store.hpp"
#include "perception/journal.hpp"

using namespace velmo::core;

namespace velmo::ambient {

namespace {

using perception::kJournalNotReady;

constexpr const char* kSchemaOwner = "ambient";
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS ambient_tasks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  trigger_kind TEXT NOT NULL,
  trigger_spec TEXT NOT NULL,
  action_spec TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_ts INTEGER,
  runs_total INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS watch_roots (
  path TEXT PRIMARY KEY,
  added_ts INTEGER NOT NULL
);
)SQL";

// Runs the ambient tables' SQL; the texts are those of the store operations.
template <class F>
auto with_tasks(store::Store& store, F&& fn) -> std::invoke_result_t<F&, sql::Db&> {
  store::or_throw(declare_ambient_schema(store));
  return store::with_store_or_throw(store, std::forward<F>(fn), kJournalNotReady);
}

constexpr int64_t kMinuteMs = 60'000;
// How far back a tick looks for cron minutes (a suspended machine must not make it test years).
constexpr int64_t kMaxCatchUpMinutes = 24 * 60;
constexpr uint64_t kFocusEventWindow = 500;

AmbientTask read_task(const sql::Stmt& s) {
  AmbientTask t;
  t.id = s.text(0);
  t.name = s.text(1);
  t.trigger_kind = s.text(2);
  t.trigger_spec = s.text(3);
  t.action_spec = s.text(4);
  t.enabled = s.i64(5) != 0;
  t.last_run_ts = s.opt_i64(6);
  t.runs_total = s.i64(7);
  return t;
}

// Decimal with an optional leading sign, fitting a signed 64-bit number; nothing else.
std::optional<int64_t> parse_int(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool element_matches(std::string_view e, int64_t value, int64_t low, int64_t high) {
  if (const size_t dash = e.find('-'); dash != std::string_view::npos) {
    auto start = parse_int(e.substr(0, dash));
    auto end = parse_int(e.substr(dash + 1));
    if (!start || !end) return false;
    return std::max(low, *start) <= value && value <= std::min(high, *end);
  }
  auto n = parse_int(e);
  return n && *n == value;
}

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t c = text::next_code_point(s, i);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool same_local_minute(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min;
}

int64_t floor_minute(int64_t ms) {
  int64_t r = ms % kMinuteMs;
  if (r < 0) r += kMinuteMs;
  return ms - r;
}

int64_t to_epoch_ms(int64_t sec, int64_t nsec) {
  if (sec < 0 || sec > (INT64_MAX - 999) / 1000) return 0;
  return sec * 1000 + nsec / 1'000'000;
}

bool focus_due(store::Store& store, const AmbientTask& t) {
  const int64_t since = t.last_run_ts.value_or(0);
  std::vector<perception::JournalEvent> events;
  try {
    events = perception::journal_recent_events(store, kFocusEventWindow, std::string("foreground"));
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& e : events) {
    if (e.ts > since && e.app && text::lower(*e.app).find(t.trigger_spec) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// ---- records and store ----------------------------------------------------------------------------

OJson to_json(const AmbientTask& t) {
  OJson j = OJson::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["trigger_kind"] = t.trigger_kind;
  j["trigger_spec"] = t.trigger_spec;
  j["action_spec"] = t.action_spec;
  j["enabled"] = t.enabled;
  j["last_run_ts"] = t.last_run_ts ? OJson(*t.last_run_ts) : OJson(nullptr);
  j["runs_total"] = t.runs_total;
  return j;
}

AmbientTask ambient_task_from_json(const Json& v) {
  AmbientTask t;
  read_record(v, "AmbientTask",
              {
                  Field{"id", Presence::Required, [&](const Json& x) { t.id = val::text(x); }},
                  Field{"name", Presence::Required, [&](const Json& x) { t.name = val::text(x); }},
                  Field{"trigger_kind", Presence::Required, [&](const Json& x) { t.trigger_kind = val::text(x); }},
                  Field{"trigger_spec", Presence::Required, [&](const Json& x) { t.trigger_spec = val::text(x); }},
                  Field{"action_spec", Presence::Required, [&](const Json& x) { t.action_spec = val::text(x); }},
                  Field{"enabled", Presence::Required, [&](const Json& x) { t.enabled = val::boolean(x); }},
                  Field{"last_run_ts", Presence::Optional, [&](const Json& x) { t.last_run_ts = val::i64(x); }},
                  Field{"runs_total", Presence::Required, [&](const Json& x) { t.runs_total = val::i64(x); }},
              });
  return t;
}

std::vector<AmbientTask> default_ambient_tasks() {
  return {
      AmbientTask{"downloads_daily_summary", "Daily Downloads summary", "cron", "0 17 * * *",
                  R"({"kind":"chat","prompt":"Summarize files added or modified in my Downloads folder today. Group by type. Flag anything >100 MB."})",
                  false, std::nullopt, 0},
      AmbientTask{"disk_full_guard", "Disk-full guard", "cron", "*/30 * * * *",
                  R"({"kind":"disk_check","threshold_gb":10})", false, std::nullopt, 0},
      AmbientTask{"hydrate_editor_context", "Hydrate context on Cursor/Code open", "focus", "cursor",
                  R"({"kind":"hydrate_project"})", false, std::nullopt, 0},
  };
}

Status declare_ambient_schema(store::Store& store) { return store.declare_schema(kSchemaOwner, kSchema); }

std::vector<AmbientTask> list_ambient_tasks(store::Store& store) {
  return with_tasks(store,
      [](sql::Db& db) {
        auto s = db.prepare(
            "SELECT id, name, trigger_kind, trigger_spec, action_spec, enabled, last_run_ts, runs_total "
            "FROM ambient_tasks ORDER BY name ASC");
        std::vector<AmbientTask> out;
        while (s.step()) out.push_back(read_task(s));
        return out;
      });
}

void upsert_ambient_task(store::Store& store, const AmbientTask& t) {
  with_tasks(store,
      [&](sql::Db& db) {
        db.prepare(
              "INSERT INTO ambient_tasks (id, name, trigger_kind, trigger_spec, action_spec, enabled, last_run_ts, "
              "runs_total) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
              "name = excluded.name, trigger_kind = excluded.trigger_kind, trigger_spec = excluded.trigger_spec, "
              "action_spec = excluded.action_spec, enabled = excluded.enabled")
            .bind_all(t.id, t.name, t.trigger_kind, t.trigger_spec, t.action_spec, int64_t{t.enabled ? 1 : 0},
                      t.last_run_ts, t.runs_total)
            .run();
      });
}

void toggle_ambient_task(store::Store& store, std::string_view id, bool enabled) {
  with_tasks(store,
      [&](sql::Db& db) {
        db.prepare("UPDATE ambient_tasks SET enabled = ?1 WHERE id = ?2")
            .bind_all(int64_t{enabled ? 1 : 0}, id)
            .run();
      });
}

void delete_ambient_task(store::Store& store, std::string_view id) {
  with_tasks(store, [&](sql::Db& db) { db.prepare("DELETE FROM ambient_tasks WHERE id = ?1").bind_all(id).run(); });
}

void seed_default_tasks(store::Store& store) {
  try {
    if (!list_ambient_tasks(store).empty()) return;
    for (const auto& t : default_ambient_tasks()) upsert_ambient_task(store, t);
  } catch (const std::exception&) {
    // Seeding is silent: a failed listing or write just leaves the rest unwritten.
  }
}

// ---- triggers ---------------------------------------------------------------------------------

bool cron_field_matches(std::string_view field, int64_t value, int64_t low, int64_t high) {
  if (field == "*") return true;
  if (field.substr(0, 2) == "*/") {
    auto n = parse_int(field.substr(2));
    if (!n || *n <= 0) return false;
    return (value - low) % *n == 0;
  }
  while (true) {
    const size_t comma = field.find(',');
    if (element_matches(field.substr(0, comma), value, low, high)) return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

bool cron_matches(std::string_view spec, const std::tm& local) {
  const auto f = split_white(spec);
  if (f.size() != 5) return false;
  return cron_field_matches(f[0], local.tm_min, 0, 59) && cron_field_matches(f[1], local.tm_hour, 0, 23) &&
         cron_field_matches(f[2], local.tm_mday, 1, 31) && cron_field_matches(f[3], local.tm_mon + 1, 1, 12) &&
         cron_field_matches(f[4], local.tm_wday, 0, 6);
}

std::optional<std::tm> local_time(int64_t ms) {
  int64_t sec = ms / 1000;
  if (ms % 1000 < 0) --sec;
  const auto t = static_cast<std::time_t>(sec);
  std::tm out{};
  if (!localtime_r(&t, &out)) return std::nullopt;
  return out;
}

std::optional<int64_t> entry_birth_ms(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx) != 0) return std::nullopt;
  if (sx.stx_mask & STATX_BTIME) return to_epoch_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  if (sx.stx_mask & STATX_CTIME) return to_epoch_ms(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
  return std::nullopt;
}

bool folder_has_entry_newer_than(const std::string& folder, int64_t since) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return false;
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  while (const dirent* e = readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    auto born = entry_birth_ms(base + std::string(name));
    if (born && *born > since) return true;
  }
  return false;
}

// ---- the scheduler ---------------------------------------------------------------------------

bool AmbientScheduler::cron_due(const AmbientTask& t, int64_t now) const {
  const int64_t last = floor_minute(now);
  int64_t first = prev_tick_ms_ ? floor_minute(*prev_tick_ms_) + kMinuteMs : last;
  if (first > last) first = last;  // ticks within one minute, or a clock that stepped back
  if (last - first > kMaxCatchUpMinutes * kMinuteMs) first = last - kMaxCatchUpMinutes * kMinuteMs;
  std::optional<std::tm> last_run;
  if (t.last_run_ts) last_run = local_time(*t.last_run_ts);
  for (int64_t m = first; m <= last; m += kMinuteMs) {
    auto local = local_time(m);
    if (!local || !cron_matches(t.trigger_spec, *local)) continue;
    if (last_run && same_local_minute(*last_run, *local)) continue;  // already fired in that minute
    return true;
  }
  return false;
}

void AmbientScheduler::fire(const AmbientTask& t, int64_t now) {
  // The firing goes on without its bookkeeping when the row cannot be updated.
  (void)store::with_store(store_,
      [&](sql::Db& db) {
        db.prepare("UPDATE ambient_tasks SET last_run_ts = ?1, runs_total = runs_total + 1 WHERE id = ?2")
            .bind_all(now, t.id)
            .run();
      },
      kJournalNotReady);
  perception::journal_insert_event(store_, "ambient_fire", std::nullopt, t.name,
                                   core::format(kFireDetail, t.trigger_kind, t.trigger_spec));
  app_.emit_all(kAmbientFireEvent, to_json(t));
}

std::vector<std::string> AmbientScheduler::tick(int64_t now) {
  std::vector<std::string> fired;
  if (kill_.killed()) {
    // Minutes that pass while paused are not caught up afterwards.
    prev_tick_ms_ = now;
    return fired;
  }
  std::vector<AmbientTask> tasks;
  try {
    tasks = list_ambient_tasks(store_);
  } catch (const std::exception& e) {
    stderr_line(core::format(kTickError, e.what()));
    return fired;
  }
  for (const auto& t : tasks) {
    if (!t.enabled) continue;
    bool due = false;
    try {
      if (t.trigger_kind == "cron") due = cron_due(t, now);
      else if (t.trigger_kind == "focus") due = focus_due(store_, t);
      else if (t.trigger_kind == "file") due = folder_has_entry_newer_than(t.trigger_spec, t.last_run_ts.value_or(0));
    } catch (const std::exception&) {
      due = false;
    }
    if (!due) continue;
    fire(t, now);
    fired.push_back(t.id);
  }
  prev_tick_ms_ = now;
  return fired;
}

void ambient_scheduler_loop(store::Store& store, command::AppHandle& app, const perception::KillSwitch& kill, Clock& clock,
                            const std::stop_token& stop) {
  AmbientScheduler scheduler(store, app, kill);
  while (clock.sleep_until_stopped(kTickIntervalMs, stop)) scheduler.tick(clock.now_ms());
}

bool start_ambient_scheduler(ThreadGroup& threads, store::Store& store, command::AppHandle& app,
                             const perception::KillSwitch& kill) {
  return threads.start(kAmbientThreadName, [&store, &app, &kill](std::stop_token stop) {
    ambient_scheduler_loop(store, app, kill, system_clock(), stop);
  });
}

}  // namespace velmo::ambient
