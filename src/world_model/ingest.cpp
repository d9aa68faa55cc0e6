#include "world_model/ingest.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "perception/journal.hpp"
#include "world_model/world.hpp"

namespace velmo::world {

namespace {

using perception::kJournalNotReady;
using perception::with_journal;

constexpr const char* kBrowserAppNames[] = {"chrome", "msedge", "firefox", "safari", "brave", "arc", "vivaldi"};
constexpr const char* kPersonMarkers[] = {"with ", "from ", "@"};
constexpr uint64_t kIngestEventWindow = 2000;

std::atomic<bool> g_world_enabled{true};
std::atomic<int64_t> g_watermark{0};
// One run at a time, and a reset never interleaves with a run.
std::mutex g_ingest_mu;
bool g_watermark_loaded = false;  // guarded by g_ingest_mu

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

struct RecentApp {
  int64_t id;
  int64_t ts;
};

int64_t read_stored_watermark() {
  ensure_world_schema();
  return with_journal(
      [](sql::Db& db) -> int64_t {
        auto s = db.prepare("SELECT CAST(value AS INTEGER) FROM world_meta WHERE key = 'last_ingest_ts'");
        if (!s.step() || s.is_null(0)) return 0;
        return s.i64(0);
      },
      kJournalNotReady);
}

void fold_event(const perception::JournalEvent& e, int64_t run_start, std::vector<RecentApp>& recent) {
  const std::string app = e.app.value_or("");
  const std::string title = e.window_title.value_or("");
  const int64_t ts = e.ts;
  if (app.empty()) return;
  const std::string lapp = text::lower(app);
  const auto a = upsert_entity("app", lapp, app, ts);
  if (!a) return;
  const std::string ltitle = text::lower(title);
  upsert_alias(*a, lapp);
  upsert_alias(*a, ltitle);

  for (const auto& f : file_candidates(title)) {
    const std::string lf = text::lower(f);
    if (auto fid = upsert_entity("file", lf, f, ts)) {
      upsert_alias(*fid, lf);
      upsert_edge(*fid, *a, "is_child_of", run_start);
    }
  }
  if (is_browser_app(lapp)) {
    for (const auto& u : address_candidates(title)) {
      if (auto uid = upsert_entity("url", u, u, ts)) {
        upsert_alias(*uid, u);
        upsert_edge(*uid, *a, "opened_in", run_start);
      }
    }
  }
  for (const auto& p : person_names(title)) {
    const std::string lp = text::lower(p);
    if (auto pid = upsert_entity("person", lp, p, ts)) upsert_alias(*pid, lp);
  }

  std::erase_if(recent, [&](const RecentApp& r) { return r.ts < ts - kCoOccurrenceWindowMs; });
  for (const auto& r : recent) {
    if (r.id == *a) continue;
    upsert_edge(*a, r.id, "opened_together", run_start);
    upsert_edge(r.id, *a, "opened_together", run_start);
  }
  recent.push_back({*a, ts});
}

// The run itself; the caller holds g_ingest_mu.
int64_t ingest_locked(int64_t since) {
  ensure_world_schema();
  auto events = perception::journal_recent_events(kIngestEventWindow, std::string("foreground"));
  size_t keep = 0;
  while (keep < events.size() && events[keep].ts > since) ++keep;
  events.resize(keep);
  if (events.empty()) return since;
  std::reverse(events.begin(), events.end());

  const int64_t run_start = now_ms();
  int64_t watermark = since;
  std::vector<RecentApp> recent;
  for (const auto& e : events) {
    watermark = std::max(watermark, e.ts);
    fold_event(e, run_start, recent);
  }
  g_watermark.store(watermark);
  g_watermark_loaded = true;
  with_journal(
      [&](sql::Db& db) {
        db.prepare("INSERT OR REPLACE INTO world_meta (key, value) VALUES ('last_ingest_ts', ?1)")
            .bind_all(std::to_string(watermark))
            .run();
      },
      kJournalNotReady);
  return watermark;
}

}  // namespace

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

std::optional<int64_t> upsert_entity(std::string_view kind, std::string_view canonical, std::string_view display,
                                     int64_t ts) {
  if (canonical.empty()) return std::nullopt;
  return with_journal(
      [&](sql::Db& db) -> std::optional<int64_t> {
        db.prepare(
              "INSERT INTO world_entities (kind, canonical, display, first_seen, last_seen, seen_count) "
              "VALUES (?1, ?2, ?3, ?4, ?4, 1) ON CONFLICT(kind, canonical) DO UPDATE SET "
              "last_seen = excluded.last_seen, seen_count = world_entities.seen_count + 1, "
              "display = COALESCE(world_entities.display, excluded.display)")
            .bind_all(kind, canonical, display, ts)
            .run();
        auto s = db.prepare("SELECT id FROM world_entities WHERE kind = ?1 AND canonical = ?2");
        s.bind_all(kind, canonical);
        if (!s.step()) throw sql::SqlError("entity row missing after upsert", SQLITE_ERROR);
        return s.i64(0);
      },
      kJournalNotReady);
}

void upsert_alias(int64_t entity_id, std::string_view alias) {
  const auto a = text::trim(alias);
  if (a.empty() || a.size() > kMaxAliasBytes) return;
  with_journal(
      [&](sql::Db& db) {
        db.prepare(
              "INSERT INTO world_aliases (entity_id, alias, weight) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(entity_id, alias) DO UPDATE SET weight = weight + excluded.weight")
            .bind_all(entity_id, a, int64_t{1})
            .run();
      },
      kJournalNotReady);
}

void upsert_edge(int64_t src_id, int64_t dst_id, std::string_view kind, int64_t updated) {
  with_journal(
      [&](sql::Db& db) {
        db.prepare(
              "INSERT INTO world_edges (src_id, dst_id, kind, weight, updated) VALUES (?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(src_id, dst_id, kind) DO UPDATE SET weight = weight + excluded.weight, "
              "updated = excluded.updated")
            .bind_all(src_id, dst_id, kind, int64_t{1}, updated)
            .run();
      },
      kJournalNotReady);
}

// ---- ingest -------------------------------------------------------------------------------------

int64_t world_ingest(int64_t since) {
  std::lock_guard lk(g_ingest_mu);
  return ingest_locked(since);
}

int64_t world_ingest_from_watermark() {
  std::lock_guard lk(g_ingest_mu);
  if (!g_watermark_loaded) {
    g_watermark.store(read_stored_watermark());
    g_watermark_loaded = true;
  }
  return ingest_locked(g_watermark.load());
}

void world_reset() {
  std::lock_guard lk(g_ingest_mu);
  with_journal(
      [](sql::Db& db) {
        db.exec(
            "DELETE FROM world_edges; DELETE FROM world_aliases; DELETE FROM world_entities; "
            "DELETE FROM world_meta;");
      },
      kJournalNotReady);
  g_watermark.store(0);
  g_watermark_loaded = true;
}

bool world_enabled() { return g_world_enabled.load(std::memory_order_relaxed); }
void set_world_enabled(bool on) { g_world_enabled.store(on, std::memory_order_relaxed); }
int64_t ingest_watermark() { return g_watermark.load(); }

void world_ingest_loop(Clock& clock, const std::function<bool()>& keep_going) {
  while (!keep_going || keep_going()) {
    clock.sleep_ms(kIngestIntervalMs);
    if (!world_enabled()) continue;
    try {
      world_ingest_from_watermark();
    } catch (const std::exception& e) {
      stderr_line(fmt::format(kIngestFailed, e.what()));
    }
  }
}

void world_ingest_at_start(Clock& clock) {
  clock.sleep_ms(kFirstPassDelayMs);
  try {
    world_ingest_from_watermark();
  } catch (const std::exception&) {
    // The periodic runs report failures; the first pass stays quiet.
  }
}

bool start_world_ingest_thread() {
  return spawn_detached(kIngestThreadName, [] { world_ingest_loop(system_clock()); });
}

bool start_world_firstpass_thread() {
  return spawn_detached(kFirstPassThreadName, [] { world_ingest_at_start(system_clock()); });
}

namespace testing {
void reset_process_state() {
  std::lock_guard lk(g_ingest_mu);
  g_watermark.store(0);
  g_watermark_loaded = false;
  g_world_enabled.store(true);
  world::testing::forget_schema();
}
}  // namespace testing

}  // namespace velmo::world
