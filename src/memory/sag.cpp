#include "memory/sag.hpp"

#include <cmath>
#include <limits>

namespace velmo::memory {
namespace {

int64_t sat_add1(int64_t v) { return v == std::numeric_limits<int64_t>::max() ? v : v + 1; }

// a - b, saturating at the ends of the signed 64-bit range.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

SagState update_edge_window(SagState s, int64_t now) {
  auto& w = s.window_counts;
  // Imported rows may hold any length: eight slots, the newest kept, before anything is indexed.
  if (w.size() > static_cast<size_t>(kWindowSlots)) w.erase(w.begin(), w.end() - kWindowSlots);
  while (w.size() < static_cast<size_t>(kWindowSlots)) w.insert(w.begin(), 0);

  int64_t start = s.current_window_start_ms == 0 ? now : s.current_window_start_ms;
  if (sat_sub(now, start) <= kWindowMs - 1) {
    w.back() = sat_add1(w.back());
    s.current_window_start_ms = start;
  } else {
    w.erase(w.begin());
    w.push_back(1);
    double ratio = (static_cast<double>(w[7]) + kRatioSmoothing) / (static_cast<double>(w[6]) + kRatioSmoothing);
    bool flagged = ratio < kRatioLow || ratio > kRatioHigh;
    s.bayes_posterior = flagged ? kPosteriorFlagged : kPosteriorNormal;
    s.current_window_start_ms = now;
  }
  s.interaction_count = sat_add1(s.interaction_count);
  s.last_seen_ms = now;
  if (!s.first_seen_ms) s.first_seen_ms = now;
  return s;
}

std::string window_counts_text(const std::vector<int64_t>& counts) {
  std::string out = "[";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(counts[i]);
  }
  out += ']';
  return out;
}

std::optional<std::vector<int64_t>> parse_window_counts(std::string_view text) {
  core::Json j = core::Json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (e.is_number_integer() && !e.is_number_unsigned()) {
      out.push_back(e.get<int64_t>());
    } else if (e.is_number_unsigned()) {
      uint64_t u = e.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      out.push_back(static_cast<int64_t>(u));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

int64_t memory_upsert_entity(MemoryConn& c, std::string_view name, std::string_view kind, int64_t time,
                             const std::optional<std::string>& project_id) {
  auto& sel = c.cached("SELECT id, exposure, COALESCE(last_seen_ms, 0) FROM entity WHERE name = ?1");
  sel.bind(1, name);
  if (sel.step()) {
    int64_t id = col::i64(sel.get(), 0);
    double e = col::f64(sel.get(), 1);
    int64_t last = col::i64(sel.get(), 2);
    sqlite3_reset(sel.get());
    double decay = 1.0;
    if (last > 0) {
      double hours = static_cast<double>(std::max<int64_t>(0, sat_sub(time, last))) / 3'600'000.0;
      decay = std::exp(-kExposureDecayPerHour * hours);
    }
    double exposure = std::fmax(0.0, std::fmin(1.0, e * decay + 1.0));
    auto& up = c.cached(
        "UPDATE entity SET exposure = ?1, last_seen_ms = ?2, project_id = COALESCE(project_id, ?3) "
        "WHERE id = ?4");
    up.bind(1, exposure).bind(2, time);
    up.bind(3, project_id);
    up.bind(4, id).run();
    return id;
  }
  sqlite3_reset(sel.get());
  auto& ins = c.cached(
      "INSERT INTO entity (name, kind, exposure, first_seen_ms, last_seen_ms, project_id) "
      "VALUES (?1, ?2, 1.0, ?3, ?3, ?4)");
  ins.bind(1, name).bind(2, kind).bind(3, time);
  ins.bind(4, project_id);
  ins.run();
  return c.db.last_insert_rowid();
}

int64_t memory_upsert_topic(MemoryConn& c, std::string_view label, int64_t time,
                            const std::optional<std::string>& project_id) {
  auto& sel = c.cached("SELECT id FROM topic WHERE label = ?1");
  sel.bind(1, label);
  if (sel.step()) {
    int64_t id = col::i64(sel.get(), 0);
    sqlite3_reset(sel.get());
    auto& up = c.cached("UPDATE topic SET last_advance_ms = ?1, project_id = COALESCE(project_id, ?2) WHERE id = ?3");
    up.bind(1, time);
    up.bind(2, project_id);
    up.bind(3, id).run();
    return id;
  }
  sqlite3_reset(sel.get());
  auto& ins = c.cached(
      "INSERT INTO topic (label, state, ambient_score, last_advance_ms, project_id) "
      "VALUES (?1, 'open', 0.0, ?2, ?3)");
  ins.bind(1, label).bind(2, time);
  ins.bind(3, project_id);
  ins.run();
  return c.db.last_insert_rowid();
}

std::optional<int64_t> memory_entity_id_by_name(MemoryConn& c, std::string_view name) {
  auto& sel = c.cached("SELECT id FROM entity WHERE name = ?1");
  sel.bind(1, name);
  std::optional<int64_t> id;
  if (sel.step()) id = col::i64(sel.get(), 0);
  sqlite3_reset(sel.get());
  return id;
}

void memory_upsert_edge(MemoryConn& c, std::string_view from_kind, int64_t from_id, std::string_view rel,
                        std::string_view to_kind, int64_t to_id, const std::optional<std::string>& role,
                        std::optional<double> delta_score, const std::optional<std::string>& polarity,
                        int64_t time) {
  auto& sel = c.cached(
      "SELECT id, window_counts, current_window_start_ms, bayes_posterior, interaction_count FROM edge "
      "WHERE from_kind = ?1 AND from_id = ?2 AND rel = ?3 AND to_kind = ?4 AND to_id = ?5");
  sel.bind(1, from_kind).bind(2, from_id).bind(3, rel).bind(4, to_kind).bind(5, to_id);
  std::optional<int64_t> existing;
  SagState st;
  if (sel.step()) {
    sqlite3_stmt* s = sel.get();
    existing = col::i64(s, 0);
    std::optional<std::vector<int64_t>> counts;
    if (sqlite3_column_type(s, 1) == SQLITE_TEXT) counts = parse_window_counts(col::text(s, 1));
    st.window_counts = counts ? std::move(*counts) : std::vector<int64_t>(kWindowSlots, 0);
    st.current_window_start_ms = col::i64(s, 2);
    st.bayes_posterior = col::f64(s, 3);
    st.interaction_count = col::i64(s, 4);
  } else {
    st.window_counts.assign(kWindowSlots, 0);
    st.current_window_start_ms = time;
  }
  sqlite3_reset(sel.get());

  SagState next = update_edge_window(std::move(st), time);
  std::string counts = window_counts_text(next.window_counts);
  if (existing) {
    auto& up = c.cached(
        "UPDATE edge SET window_counts = ?1, current_window_start_ms = ?2, bayes_posterior = ?3, "
        "interaction_count = ?4, last_seen_ms = ?5, role = COALESCE(?6, role), "
        "delta_score = COALESCE(?7, delta_score), polarity = COALESCE(?8, polarity) WHERE id = ?9");
    up.bind(1, std::string_view(counts)).bind(2, next.current_window_start_ms).bind(3, next.bayes_posterior);
    up.bind(4, next.interaction_count).bind(5, time);
    up.bind(6, role);
    up.bind(7, delta_score);
    up.bind(8, polarity);
    up.bind(9, *existing).run();
    return;
  }
  auto& ins = c.cached(
      "INSERT INTO edge (from_kind, from_id, rel, to_kind, to_id, interaction_count, window_counts, "
      "current_window_start_ms, bayes_posterior, first_seen_ms, last_seen_ms, role, weight, delta_score, "
      "polarity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11, 1.0, ?12, ?13)");
  ins.bind(1, from_kind).bind(2, from_id).bind(3, rel).bind(4, to_kind).bind(5, to_id);
  ins.bind(6, next.interaction_count).bind(7, std::string_view(counts)).bind(8, next.current_window_start_ms);
  ins.bind(9, next.bayes_posterior).bind(10, time);
  ins.bind(11, role);
  ins.bind(12, delta_score);
  ins.bind(13, polarity);
  ins.run();
}

}  // namespace velmo::memory
