#include "memory/views.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "memory/lib.hpp"
#include "memory/rows.hpp"
#include "memory/sag.hpp"

using namespace velmo::core;

namespace velmo::memory {

int64_t range_start_ms(const Memory& mem, std::string_view code) {
  int64_t days = 30;
  if (code == "today")
    days = 1;
  else if (code == "1w")
    days = 7;
  else if (code == "1m")
    days = 30;
  else if (code == "3m")
    days = 90;
  return mem.now_ms() - days * kDayMs;
}

Result<Json> stats_at(Memory& mem, int64_t as_of_ms) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    auto count = [&](const char* q) { return sql::count_or_zero(h.db(), q, as_of_ms); };
    Json out;
    out["as_of_ms"] = as_of_ms;
    out["turns"] = count("SELECT COUNT(*) FROM turn   WHERE ts_ms <= ?1");
    out["entities"] = count("SELECT COUNT(*) FROM entity WHERE COALESCE(first_seen_ms, 0) <= ?1");
    out["topics"] = count("SELECT COUNT(*) FROM topic  WHERE COALESCE(last_advance_ms, 0) <= ?1");
    Json top = Json::array();
    auto st = h.db().prepare(
        "SELECT name, kind, first_seen_ms FROM entity WHERE COALESCE(first_seen_ms, 0) <= ?1 "
        "ORDER BY first_seen_ms DESC LIMIT 10");
    st.bind(1, as_of_ms);
    while (st.step()) {
      Json e;
      e["name"] = col::text(st.get(), 0);
      e["kind"] = col::text(st.get(), 1);
      e["first_seen_ms"] = opt_num(col::opt_i64(st.get(), 2));
      top.push_back(std::move(e));
    }
    out["top_entities_at_time"] = std::move(top);
    return out;
  });
}

Result<Json> by_kind(Memory& mem, std::string_view kind, const std::optional<std::string>& project_id, std::optional<int64_t> k) {
  return guarded([&]() -> Json {
    int64_t limit = clamp_count(k, 1, 200, 30);
    HeldConn h = mem.hold();
    sql::Stmt st;
    if (project_id) {
      st = h.db().prepare(
          "SELECT id, name, kind, exposure, first_seen_ms, last_seen_ms, project_id FROM entity "
          "WHERE kind = ?1 AND project_id = ?2 ORDER BY exposure DESC, last_seen_ms DESC LIMIT ?3");
      st.bind(1, kind).bind(2, std::string_view(*project_id)).bind(3, limit);
    } else {
      st = h.db().prepare(
          "SELECT id, name, kind, exposure, first_seen_ms, last_seen_ms, project_id FROM entity "
          "WHERE kind = ?1 ORDER BY exposure DESC, last_seen_ms DESC LIMIT ?2");
      st.bind(1, kind).bind(2, limit);
    }
    Json list = Json::array();
    while (st.step()) list.push_back(entity_json(st.get()));
    Json out;
    out["entities"] = std::move(list);
    out["kind"] = kind;
    return out;
  });
}

Result<Json> open_loose_ends(Memory& mem, const std::optional<std::string>& match_text, std::optional<int64_t> limit) {
  return guarded([&]() -> Json {
    int64_t lim = clamp_count(limit, 1, 100, 20);
    HeldConn h = mem.hold();
    auto st = h.db().prepare(
        match_text
            ? "SELECT le.id, t.label, le.gist, le.dormant_from_ms, le.status FROM loose_end le "
              "JOIN topic t ON t.id = le.topic_id WHERE le.status = 'open' "
              "AND (t.label LIKE '%' || ?1 || '%' OR le.gist LIKE '%' || ?1 || '%') "
              "ORDER BY le.dormant_from_ms DESC LIMIT ?2"
            : "SELECT le.id, t.label, le.gist, le.dormant_from_ms, le.status FROM loose_end le "
              "JOIN topic t ON t.id = le.topic_id WHERE le.status = 'open' "
              "ORDER BY le.dormant_from_ms DESC LIMIT ?2");
    std::string_view m = match_text ? std::string_view(*match_text) : std::string_view();
    st.bind(1, m).bind(2, lim);
    Json list = Json::array();
    while (st.step()) {
      sqlite3_stmt* r = st.get();
      Json e;
      e["id"] = col::i64(r, 0);
      e["topic"] = col::text(r, 1);
      e["gist"] = opt_str(col::opt_text(r, 2));
      e["dormant_from_ms"] = col::i64(r, 3);
      e["status"] = col::text(r, 4);
      list.push_back(std::move(e));
    }
    Json out;
    out["loose_ends"] = std::move(list);
    return out;
  });
}

Result<Json> warm_topics(Memory& mem, std::optional<int64_t> k) {
  return guarded([&]() -> Json {
    int64_t lim = clamp_count(k, 1, 50, 10);
    HeldConn h = mem.hold();
    auto st = h.db().prepare(
        "SELECT id, label, ambient_score, state, last_advance_ms FROM topic WHERE state = 'open' "
        "ORDER BY ambient_score DESC LIMIT ?1");
    st.bind(1, lim);
    Json list = Json::array();
    while (st.step()) {
      sqlite3_stmt* r = st.get();
      Json e;
      e["id"] = col::i64(r, 0);
      e["label"] = col::text(r, 1);
      e["ambient_score"] = num(col::f64(r, 2));
      e["state"] = col::text(r, 3);
      e["last_advance_ms"] = opt_num(col::opt_i64(r, 4));
      list.push_back(std::move(e));
    }
    Json out;
    out["topics"] = std::move(list);
    return out;
  });
}

Result<Json> entity_detail(Memory& mem, std::string_view name, std::optional<int64_t> since_days) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    std::optional<int64_t> since;
    if (since_days) since = days_back_from(mem.now_ms(), *since_days);

    Json out;
    out["entity"] = nullptr;
    out["mentioned_in_turns"] = Json::array();
    out["related"] = Json::array();

    auto st = h.db().prepare(
        "SELECT id, name, kind, exposure, anomaly_score, first_seen_ms, last_seen_ms FROM entity WHERE name = ?1");
    st.bind(1, name);
    if (!st.step()) return out;
    sqlite3_stmt* r = st.get();
    Json e;
    int64_t id = col::i64(r, 0);
    e["id"] = id;
    e["name"] = col::text(r, 1);
    e["kind"] = col::text(r, 2);
    e["exposure"] = num(col::f64(r, 3));
    e["anomaly_score"] = num(col::f64(r, 4));
    e["first_seen_ms"] = opt_num(col::opt_i64(r, 5));
    e["last_seen_ms"] = opt_num(col::opt_i64(r, 6));
    out["entity"] = std::move(e);

    auto turns = h.db().prepare(
        "SELECT t.id, t.ts_ms, t.surface, t.user_gist, t.assistant_gist FROM edge e "
        "JOIN turn t ON t.id = e.from_id "
        // "+": look the edges up by their entity end, not by scanning every edge that starts at a turn.
        "WHERE e.rel = 'mentions' AND +e.from_kind = 'turn' AND e.to_kind = 'entity' AND e.to_id = ?1 "
        "AND (?2 IS NULL OR t.ts_ms >= ?2) ORDER BY t.ts_ms DESC LIMIT 20");
    turns.bind(1, id).bind(2, since);
    while (turns.step()) {
      Json item = turn_json(turns.get());
      item["kind"] = "turn";
      out["mentioned_in_turns"].push_back(std::move(item));
    }

    auto rel = h.db().prepare(
        "SELECT e2.name, e2.kind, ed.rel, ed.bayes_posterior FROM edge ed "
        "JOIN entity e2 ON e2.id = CASE "
        "  WHEN ed.from_kind = 'entity' AND ed.from_id = ?1 THEN ed.to_id "
        "  WHEN ed.to_kind = 'entity' AND ed.to_id = ?1 THEN ed.from_id END "
        "WHERE ed.rel IN ('uses','conflicts_with','depends_on','replaced_by','involves','linked') "
        "AND (ed.from_id = ?1 OR ed.to_id = ?1) "
        // Implied by the join (an edge without a partner drops out); lets both edge indexes serve.
        "AND ((ed.from_kind = 'entity' AND ed.from_id = ?1) OR (ed.to_kind = 'entity' AND ed.to_id = ?1)) "
        "ORDER BY ed.bayes_posterior DESC LIMIT 20");
    rel.bind(1, id);
    while (rel.step()) {
      sqlite3_stmt* t = rel.get();
      Json item;
      item["name"] = col::text(t, 0);
      item["kind"] = col::text(t, 1);
      item["rel"] = col::text(t, 2);
      item["bayes_posterior"] = num(col::f64(t, 3));
      out["related"].push_back(std::move(item));
    }
    return out;
  });
}

Json window_explain(const std::vector<int64_t>& counts) {
  if (counts.size() < 2) return nullptr;
  const size_t n = counts.size();
  double current = static_cast<double>(counts.back());
  double sum = 0.0;
  for (size_t i = 0; i + 1 < n; ++i) sum += static_cast<double>(counts[i]);
  double mean = sum / static_cast<double>(n - 1);
  double std_dev = 0.0;
  if (n - 1 > 1) {
    double sq = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
      double d = static_cast<double>(counts[i]) - mean;
      sq += d * d;
    }
    std_dev = std::sqrt(sq / static_cast<double>(n - 2));
  }
  double z = 0.0;
  if (std_dev > 0.000001)
    z = (current - mean) / std_dev;
  else if (current > mean)
    z = 3.0;
  else if (current < mean)
    z = -3.0;
  Json ex;
  ex["current_window"] = num(current);
  ex["historical_mean"] = num(mean);
  ex["historical_std"] = num(std_dev);
  ex["z_score"] = num(z);
  ex["window_counts"] = counts;
  return ex;
}

Result<Json> anomaly_report(Memory& mem, std::optional<double> threshold, std::optional<int64_t> limit) {
  return guarded([&]() -> Json {
    double t = threshold.value_or(0.5);
    t = std::min(std::max(t, 0.05), 0.99);
    if (std::isnan(t)) t = 0.05;
    int64_t lim = 10;
    if (limit) lim = *limit < 2 ? 1 : (*limit > 50 ? 50 : *limit);

    HeldConn h = mem.hold();
    struct Row {
      std::string rel;
      double posterior;
      int64_t count;
      std::optional<int64_t> last_seen;
      std::string from_kind;
      int64_t from_id;
      std::string to_kind;
      int64_t to_id;
    };
    std::vector<Row> rows;
    {
      auto st = h.db().prepare(
          "SELECT rel, bayes_posterior, interaction_count, last_seen_ms, from_kind, from_id, to_kind, to_id "
          "FROM edge WHERE bayes_posterior >= ?1 ORDER BY bayes_posterior DESC, last_seen_ms DESC LIMIT ?2");
      st.bind(1, t).bind(2, lim);
      while (st.step()) {
        sqlite3_stmt* r = st.get();
        rows.push_back({col::text(r, 0), col::f64(r, 1), col::i64(r, 2), col::opt_i64(r, 3), col::text(r, 4),
                        col::i64(r, 5), col::text(r, 6), col::i64(r, 7)});
      }
    }
    auto name_of = [&](const std::string& kind, int64_t id) -> std::optional<std::string> {
      const char* q = kind == "entity" ? "SELECT name FROM entity WHERE id = ?1"
                      : kind == "topic" ? "SELECT label FROM topic WHERE id = ?1"
                                        : nullptr;
      if (!q) return std::nullopt;
      try {
        auto st = h.db().prepare(q);
        st.bind(1, id);
        if (!st.step() || sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return std::nullopt;
        return col::text(st.get(), 0);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    auto counts_of = [&](const Row& row) -> std::optional<std::vector<int64_t>> {
      try {
        auto st = h.db().prepare(
            "SELECT window_counts FROM edge WHERE from_kind = ?1 AND from_id = ?2 AND rel = ?3 "
            "AND to_kind = ?4 AND to_id = ?5");
        st.bind(1, std::string_view(row.from_kind)).bind(2, row.from_id).bind(3, std::string_view(row.rel));
        st.bind(4, std::string_view(row.to_kind)).bind(5, row.to_id);
        if (!st.step() || sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return std::nullopt;
        return parse_window_counts(col::text(st.get(), 0));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };

    Json list = Json::array();
    for (const Row& row : rows) {
      Json e;
      e["rel"] = row.rel;
      e["bayes_posterior"] = num(row.posterior);
      e["interaction_count"] = row.count;
      e["last_seen_ms"] = opt_num(row.last_seen);
      e["from_kind"] = row.from_kind;
      e["from_id"] = row.from_id;
      e["to_kind"] = row.to_kind;
      e["to_id"] = row.to_id;
      if (auto n = name_of(row.from_kind, row.from_id)) e["from_name"] = *n;
      if (auto n = name_of(row.to_kind, row.to_id)) e["to_name"] = *n;
      if (auto c = counts_of(row)) {
        Json ex = window_explain(*c);
        if (!ex.is_null()) e["explain"] = std::move(ex);
      }
      list.push_back(std::move(e));
    }
    Json out;
    out["anomalies"] = std::move(list);
    out["threshold"] = t;
    return out;
  });
}

}  // namespace velmo::memory
