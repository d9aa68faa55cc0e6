#include "world_model/ingest.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "command/managed_state.hpp"
#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "store/store.hpp"
#include "perception/journal.hpp"
#include "world_model/world.hpp"

using namespace velmo::core;

namespace velmo::world_model {

namespace {

using perception::kJournalNotReady;

constexpr const char* kBrowserAppNames[] = {"chrome", "msedge", "firefox", "safari", "brave", "arc", "vivaldi"};
constexpr const char* kPersonMarkers[] = {"with ", "from ", "@"};
constexpr uint64_t kIngestEventWindow = 2000;

bool is_letter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_path_char(char32_t c) {
  return text::is_alnum(c) || c == U'-' || c == U'.' || c == U'/' || c == U':' || c == U'\\' || c == U'_';
}

bool is_segment_separator(char32_t c) {
  return text::is_white_space(c) || c == U'-' || c == U'|' || c == U'\u2014' || c == U'\u00B7';
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text after the last ".", when there is a "." at all.
std::optional<std::string_view> after_last_dot(std::string_view s) {
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return s.substr(dot + 1);
}

bool file_name_like(std::string_view seg) {
  if (seg.size() < 4 || seg.size() > 99) return false;
  auto ext = after_last_dot(seg);
  if (!ext || ext->size() < 2 || ext->size() > 6) return false;
  return std::all_of(ext->begin(), ext->end(), ascii_alnum);
}

// Strips trailing characters that are not letters or digits.
std::string_view trim_trailing_non_alnum(std::string_view s) {
  while (!s.empty()) {
    // Walk back to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    const char32_t c = text::next_code_point(s, i);
    if (text::is_alnum(c)) break;
    s = s.substr(0, start);
  }
  return s;
}

constexpr const char* kEntityRowMissing = "entity row missing after upsert";
constexpr const char* kUpsertEntitySql =
    "INSERT INTO world_entities (kind, canonical, display, first_seen, last_seen, seen_count) "
    "VALUES (?1, ?2, ?3, ?4, ?4, 1) ON CONFLICT(kind, canonical) DO UPDATE SET "
    "last_seen = excluded.last_seen, seen_count = world_entities.seen_count + 1, "
    "display = COALESCE(world_entities.display, excluded.display) RETURNING id";
constexpr const char* kUpsertAliasSql =
    "INSERT INTO world_aliases (entity_id, alias, weight) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(entity_id, alias) DO UPDATE SET weight = weight + excluded.weight";
constexpr const char* kUpsertEdgeSql =
    "INSERT INTO world_edges (src_id, dst_id, kind, weight, updated) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(src_id, dst_id, kind) DO UPDATE SET weight = weight + excluded.weight, "
    "updated = excluded.updated";

// An ingest run writes in short batches: one transaction under the store's mutex for at most this
// long (or this many upserts), then the mutex is let go so other commands get the store.
constexpr auto kBatchBudget = std::chrono::milliseconds(4);
constexpr size_t kBatchMaxUpserts = 4096;
// The mutex is not fair: without a pause the run would take it straight back from a waiting command.
constexpr auto kBatchPause = std::chrono::microseconds(100);

// The three upserts on one connection, each statement prepared on first use and kept for the
// connection's current holder of the mutex.
class Upserts {
 public:
  explicit Upserts(sql::Db& db) : db_(db) {}

  int64_t entity(std::string_view kind, std::string_view canonical, std::string_view display, int64_t ts) {
    if (!entity_.get()) entity_ = db_.prepare(kUpsertEntitySql);
    entity_.reset();
    entity_.bind_all(kind, canonical, display, ts);
    if (!entity_.step()) throw sql::SqlError(kEntityRowMissing, SQLITE_ERROR);
    const int64_t id = entity_.i64(0);
    entity_.run();  // step the RETURNING statement to its end so it is finished before the next use
    return id;
  }

  // The alias is already trimmed and within the length limit.
  void alias(int64_t entity_id, std::string_view alias) {
    if (!alias_.get()) alias_ = db_.prepare(kUpsertAliasSql);
    alias_.reset();
    alias_.bind_all(entity_id, alias, int64_t{1}).run();
  }

  void edge(int64_t src_id, int64_t dst_id, std::string_view kind, int64_t updated) {
    if (!edge_.get()) edge_ = db_.prepare(kUpsertEdgeSql);
    edge_.reset();
    edge_.bind_all(src_id, dst_id, kind, int64_t{1}, updated).run();
  }

 private:
  sql::Db& db_;
  sql::Stmt entity_, alias_, edge_;
};

// The alias as stored, or nothing when it is not stored at all.
std::optional<std::string_view> stored_alias(std::string_view alias) {
  const auto a = text::trim(alias);
  if (a.empty() || a.size() > kMaxAliasBytes) return std::nullopt;
  return a;
}

// One upsert of an event's plan. Entity ids are known only once written, so an operation refers to
// the entities of its own event by slot; applications of earlier events are referred to by id.
struct Ref {
  int slot = -1;  // the entity written by this event's operation that fills the slot
  int64_t id = 0;  // when slot < 0
};

struct Op {
  enum class Kind : uint8_t { Entity, Alias, Edge };
  Kind kind = Kind::Entity;
  const char* what = "";  // entity kind or edge kind
  std::string text;       // entity canonical or alias
  std::string display;    // entity display
  int slot = 0;           // entity: the slot it fills; alias: the entity it belongs to
  Ref src, dst;           // edge
};

struct RecentApp {
  int64_t id;
  std::string canonical;  // an app's entity is one per lower-cased name, so this tells ids apart
  int64_t ts;
};

// Everything one event writes, in the order the fold writes it.
struct EventPlan {
  std::vector<Op> ops;
  std::vector<int64_t> slot_ids;
  std::string app_canonical;
  int64_t ts = 0;
  bool has_app = false;
};

void add_entity(EventPlan& p, const char* kind, std::string canonical, std::string display) {
  Op op;
  op.kind = Op::Kind::Entity;
  op.what = kind;
  op.text = std::move(canonical);
  op.display = std::move(display);
  op.slot = static_cast<int>(p.slot_ids.size());
  p.slot_ids.push_back(0);
  p.ops.push_back(std::move(op));
}

void add_alias(EventPlan& p, int slot, std::string_view alias) {
  const auto a = stored_alias(alias);
  if (!a) return;
  Op op;
  op.kind = Op::Kind::Alias;
  op.text = std::string(*a);
  op.slot = slot;
  p.ops.push_back(std::move(op));
}

void add_edge(EventPlan& p, Ref src, Ref dst, const char* kind) {
  Op op;
  op.kind = Op::Kind::Edge;
  op.what = kind;
  op.src = src;
  op.dst = dst;
  p.ops.push_back(std::move(op));
}

// The upserts of one event. `recent` is the run's list of applications, already holding the ids
// of every earlier event's application.
EventPlan plan_event(const perception::JournalEvent& e, std::vector<RecentApp>& recent) {
  EventPlan p;
  p.ts = e.ts;
  const std::string app = e.app.value_or("");
  const std::string title = e.window_title.value_or("");
  if (app.empty()) return p;
  const std::string lapp = text::lower(app);
  if (lapp.empty()) return p;  // an entity with no canonical name is never written
  p.has_app = true;
  p.app_canonical = lapp;
  const Ref a{0, 0};
  add_entity(p, "app", lapp, app);
  add_alias(p, 0, lapp);
  add_alias(p, 0, text::lower(title));

  for (const auto& f : file_candidates(title)) {
    std::string lf = text::lower(f);
    if (lf.empty()) continue;
    const int slot = static_cast<int>(p.slot_ids.size());
    add_entity(p, "file", lf, f);
    add_alias(p, slot, lf);
    add_edge(p, Ref{slot, 0}, a, "is_child_of");
  }
  if (is_browser_app(lapp)) {
    for (const auto& u : address_candidates(title)) {
      if (u.empty()) continue;
      const int slot = static_cast<int>(p.slot_ids.size());
      add_entity(p, "url", u, u);
      add_alias(p, slot, u);
      add_edge(p, Ref{slot, 0}, a, "opened_in");
    }
  }
  for (const auto& name : person_names(title)) {
    std::string lp = text::lower(name);
    if (lp.empty()) continue;
    const int slot = static_cast<int>(p.slot_ids.size());
    add_entity(p, "person", lp, name);
    add_alias(p, slot, lp);
  }

  std::erase_if(recent, [&](const RecentApp& r) { return r.ts < e.ts - kCoOccurrenceWindowMs; });
  for (const auto& r : recent) {
    if (r.canonical == lapp) continue;
    add_edge(p, a, Ref{-1, r.id}, "opened_together");
    add_edge(p, Ref{-1, r.id}, a, "opened_together");
  }
  return p;
}

// Walks the run's events and their plans; the position survives between batches.
class RunCursor {
 public:
  RunCursor(const std::vector<perception::JournalEvent>& events, int64_t run_start)
      : events_(events), run_start_(run_start) {}

  bool done() const { return next_event_ >= events_.size() && op_ >= plan_.ops.size(); }

  // True between events: every upsert of the events planned so far has run, and the next event
  // (if any) is newer than the last one, so a watermark at the last one's time names exactly the
  // events folded in.
  bool at_boundary() const {
    if (op_ < plan_.ops.size()) return false;
    auto folded = folded_ts();
    if (!folded || next_event_ >= events_.size()) return true;
    return events_[next_event_].ts > *folded;
  }
  // The time of the last event whose upserts have all run, if one has.
  std::optional<int64_t> folded_ts() const {
    if (current_ts_ && op_ >= plan_.ops.size()) return current_ts_;
    return finished_ts_;
  }

  // Runs the next upsert (planning the next event when the current one is through). Answers
  // whether an upsert ran.
  bool step(Upserts& up) {
    if (op_ >= plan_.ops.size()) {
      finish_event();
      if (next_event_ >= events_.size()) return false;
      current_ts_ = events_[next_event_].ts;
      plan_ = plan_event(events_[next_event_++], recent_);
      op_ = 0;
      return false;
    }
    const Op& op = plan_.ops[op_];
    auto id_of = [&](const Ref& r) { return r.slot >= 0 ? plan_.slot_ids[static_cast<size_t>(r.slot)] : r.id; };
    switch (op.kind) {
      case Op::Kind::Entity:
        plan_.slot_ids[static_cast<size_t>(op.slot)] =
            up.entity(op.what, op.text, op.display, plan_.ts);
        break;
      case Op::Kind::Alias:
        up.alias(plan_.slot_ids[static_cast<size_t>(op.slot)], op.text);
        break;
      case Op::Kind::Edge:
        up.edge(id_of(op.src), id_of(op.dst), op.what, run_start_);
        break;
    }
    ++op_;
    return true;
  }

 private:
  void finish_event() {
    if (planned_ && plan_.has_app) recent_.push_back({plan_.slot_ids[0], plan_.app_canonical, plan_.ts});
    if (current_ts_) finished_ts_ = current_ts_;
    current_ts_.reset();
    planned_ = true;
    plan_ = EventPlan{};
  }

  const std::vector<perception::JournalEvent>& events_;
  const int64_t run_start_;
  std::vector<RecentApp> recent_;
  EventPlan plan_;
  size_t op_ = 0;
  size_t next_event_ = 0;
  bool planned_ = false;
  std::optional<int64_t> current_ts_;   // the event whose plan is under way
  std::optional<int64_t> finished_ts_;  // the last event finished before it
};

constexpr const char* kStoreWatermarkSql =
    "INSERT OR REPLACE INTO world_meta (key, value) VALUES ('last_ingest_ts', ?1)";

// One batch: a transaction of upserts for at most kBatchBudget (or a little longer, to end between
// two events), committed together with the watermark of the events it completed, so a run cut short
// by anything (a crash, a kill) never folds the same events again and never skips one. A failing
// upsert rolls the batch back and ends the run. Answers the watermark the batch stored, if any.
std::optional<int64_t> run_batch(store::Store& store, RunCursor& cursor, int64_t since) {
  return store::with_store_or_throw(store,
      [&](sql::Db& db) -> std::optional<int64_t> {
        Upserts up(db);
        db.exec("BEGIN IMMEDIATE");
        const auto deadline = std::chrono::steady_clock::now() + kBatchBudget;
        size_t n = 0;
        try {
          while (!cursor.done()) {
            const bool over = n >= kBatchMaxUpserts || ((n & 15) == 0 && std::chrono::steady_clock::now() >= deadline);
            if (over && cursor.at_boundary()) break;
            if (cursor.step(up)) ++n;
          }
          std::optional<int64_t> mark;
          if (auto folded = cursor.folded_ts()) {
            mark = std::max(since, *folded);
            db.prepare(kStoreWatermarkSql).bind_all(std::to_string(*mark)).run();
          }
          db.exec("COMMIT");
          return mark;
        } catch (...) {
          if (!sqlite3_get_autocommit(db.get())) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
          throw;
        }
      },
      kJournalNotReady);
}

int64_t read_stored_watermark(store::Store& store) {
  ensure_world_schema(store);
  return store::with_store_or_throw(store,
      [](sql::Db& db) -> int64_t {
        auto s = db.prepare("SELECT CAST(value AS INTEGER) FROM world_meta WHERE key = 'last_ingest_ts'");
        if (!s.step() || s.is_null(0)) return 0;
        return s.i64(0);
      },
      kJournalNotReady);
}

}  // namespace

// The run itself; the caller holds mu_.
int64_t WorldIngest::run_locked(int64_t since) {
  ensure_world_schema(store_);
  auto events = perception::journal_recent_events(store_, kIngestEventWindow, std::string("foreground"));
  size_t keep = 0;
  while (keep < events.size() && events[keep].ts > since) ++keep;
  events.resize(keep);
  if (events.empty()) return since;
  std::reverse(events.begin(), events.end());

  const int64_t run_start = now_ms();
  int64_t watermark = since;
  RunCursor cursor(events, run_start);
  while (true) {
    if (auto mark = run_batch(store_, cursor, since)) {
      watermark = *mark;
      // The stored watermark and this one move together, batch by batch.
      watermark_.store(watermark);
      watermark_loaded_ = true;
    }
    if (cursor.done()) break;
    std::this_thread::sleep_for(kBatchPause);
  }
  return watermark;
}

// ---- recognisers --------------------------------------------------------------------------------

bool looks_like_path(std::string_view token) {
  if (token.size() <= 3) return false;
  if (token.find('/') == std::string_view::npos && token.find('\\') == std::string_view::npos) return false;
  return !(token.starts_with("http://") || token.starts_with("https://"));
}

std::vector<std::string> title_segments(std::string_view title) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t start = 0;
  while (i < title.size()) {
    const size_t at = i;
    const char32_t c = text::next_code_point(title, i);
    if (is_segment_separator(c)) {
      out.emplace_back(text::trim(title.substr(start, at - start)));
      start = i;
    }
  }
  out.emplace_back(text::trim(title.substr(start)));
  return out;
}

std::vector<std::string> file_candidates(std::string_view title) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  auto close = [&](size_t end) {
    if (start == std::string_view::npos) return;
    const auto tok = title.substr(start, end - start);
    if (looks_like_path(tok)) out.emplace_back(tok);
    start = std::string_view::npos;
  };
  while (i < title.size()) {
    const size_t at = i;
    const char32_t c = text::next_code_point(title, i);
    if (is_path_char(c)) {
      if (start == std::string_view::npos) start = at;
    } else {
      close(at);
    }
  }
  close(title.size());
  for (const auto& seg : title_segments(title)) {
    if (!file_name_like(seg)) continue;
    if (std::find(out.begin(), out.end(), seg) != out.end()) continue;
    out.push_back(seg);
  }
  return out;
}

std::vector<std::string> address_candidates(std::string_view title) {
  std::vector<std::string> out;
  for (const auto& seg : title_segments(title)) {
    if (seg.empty()) continue;
    const auto rest = trim_trailing_non_alnum(seg);
    if (rest.empty()) continue;
    if (rest.size() < 5 || rest.size() > 199) continue;
    if (rest.find('.') == std::string_view::npos || rest.find(' ') != std::string_view::npos) continue;
    auto tld = after_last_dot(rest);
    if (!tld || tld->size() < 2 || tld->size() > 8 || !std::all_of(tld->begin(), tld->end(), ascii_alpha)) continue;
    out.push_back(text::lower(rest));
  }
  return out;
}

std::vector<std::string> person_names(std::string_view title) {
  const std::string lt = text::lower(title);
  const std::string_view s = lt;
  std::vector<std::string> out;
  for (const std::string_view marker : kPersonMarkers) {
    size_t pos = s.find(marker);
    while (pos != std::string_view::npos) {
      const size_t begin = pos + marker.size();
      size_t i = begin;
      size_t end = begin;
      while (i < s.size()) {
        const char32_t c = text::next_code_point(s, i);
        if (!(is_letter(c) || c == U'-' || c == U'_')) break;
        end = i;
      }
      const size_t len = end - begin;
      if (len >= 2 && len <= 30) out.emplace_back(s.substr(begin, len));
      pos = s.find(marker, begin);
    }
  }
  return out;
}

bool is_browser_app(std::string_view lower_app) {
  return std::any_of(std::begin(kBrowserAppNames), std::end(kBrowserAppNames),
                     [&](const char* b) { return lower_app.find(b) != std::string_view::npos; });
}

// ---- upserts ------------------------------------------------------------------------------------

std::optional<int64_t> upsert_entity(store::Store& store, std::string_view kind, std::string_view canonical, std::string_view display,
                                     int64_t ts) {
  if (canonical.empty()) return std::nullopt;
  return store::with_store_or_throw(store, [&](sql::Db& db) -> std::optional<int64_t> { return Upserts(db).entity(kind, canonical, display, ts); },
                      kJournalNotReady);
}

void upsert_alias(store::Store& store, int64_t entity_id, std::string_view alias) {
  const auto a = stored_alias(alias);
  if (!a) return;
  store::with_store_or_throw(store, [&](sql::Db& db) { Upserts(db).alias(entity_id, *a); }, kJournalNotReady);
}

void upsert_edge(store::Store& store, int64_t src_id, int64_t dst_id, std::string_view kind, int64_t updated) {
  store::with_store_or_throw(store, [&](sql::Db& db) { Upserts(db).edge(src_id, dst_id, kind, updated); }, kJournalNotReady);
}

// ---- ingest -------------------------------------------------------------------------------------

WorldIngest::WorldIngest(command::ManagedState& state) : store_(state.service<store::Store>()) {}

int64_t WorldIngest::run(int64_t since) {
  MutexLock lk(mu_);
  return run_locked(since);
}

int64_t WorldIngest::run_from_watermark() {
  MutexLock lk(mu_);
  if (!watermark_loaded_) {
    watermark_.store(read_stored_watermark(store_));
    watermark_loaded_ = true;
  }
  return run_locked(watermark_.load());
}

void WorldIngest::reset() {
  MutexLock lk(mu_);
  store::with_store_or_throw(store_,
      [](sql::Db& db) {
        db.exec(
            "DELETE FROM world_edges; DELETE FROM world_aliases; DELETE FROM world_entities; "
            "DELETE FROM world_meta;");
      },
      kJournalNotReady);
  watermark_.store(0);
  watermark_loaded_ = true;
}

void world_ingest_loop(WorldIngest& ingest, Clock& clock, const std::stop_token& stop) {
  while (clock.sleep_until_stopped(kIngestIntervalMs, stop)) {
    if (!ingest.enabled()) continue;
    try {
      ingest.run_from_watermark();
    } catch (const std::exception& e) {
      stderr_line(core::format(kIngestFailed, e.what()));
    }
  }
}

void world_ingest_at_start(WorldIngest& ingest, Clock& clock, int64_t delay_ms, const std::stop_token& stop) {
  if (!clock.sleep_until_stopped(delay_ms, stop)) return;
  try {
    ingest.run_from_watermark();
  } catch (const std::exception&) {
    // The periodic runs report failures; the first pass stays quiet.
  }
}

bool start_world_ingest_thread(ThreadGroup& threads, WorldIngest& ingest) {
  return threads.start(kIngestThreadName,
                       [&ingest](std::stop_token stop) { world_ingest_loop(ingest, system_clock(), stop); });
}

bool start_world_firstpass_thread(ThreadGroup& threads, WorldIngest& ingest, int64_t delay_ms) {
  return threads.start(kFirstPassThreadName, [&ingest, delay_ms](std::stop_token stop) {
    world_ingest_at_start(ingest, system_clock(), delay_ms, stop);
  });
}

}  // namespace velmo::world_model
