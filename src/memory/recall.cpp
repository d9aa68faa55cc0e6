#include "memory/recall.hpp"

#include "core/text.hpp"
#include "memory/lib.hpp"
#include "memory/rows.hpp"

using namespace velmo::core;

namespace velmo::memory {

std::string fts_clean_query(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t i = 0;
  while (i < query.size()) {
    size_t start = i;
    char32_t c = text::next_code_point(query, i);
    if (c == U' ' || c == U'-' || c == U'_' || text::is_alnum(c))
      out.append(query.substr(start, i - start));
    else
      out.push_back(' ');
  }
  return out;
}

std::string fts_quote_tokens(std::string_view cleaned) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char ch : piece) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
    piece.clear();
  };
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t start = i;
    char32_t c = text::next_code_point(cleaned, i);
    if (text::is_white_space(c))
      flush();
    else
      piece.append(cleaned.substr(start, i - start));
  }
  flush();
  return out;
}

Result<Json> recall_fts(Memory& mem, std::string_view query, std::optional<int64_t> k, std::optional<int64_t> since_days) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    int64_t limit = clamp_count(k, 1, 50, 5);
    // One clock for the date floor and the recency ranking.
    const int64_t now = mem.now_ms();
    std::optional<int64_t> floor;
    if (since_days) floor = days_back_from(now, *since_days);
    std::string match = fts_quote_tokens(fts_clean_query(query));

    Json out;
    out["entities"] = Json::array();
    out["topics"] = Json::array();
    out["turns"] = Json::array();
    if (match.empty()) return out;

    {
      auto st = h.db().prepare(
          "SELECT t.id, t.ts_ms, t.surface, t.user_gist, t.assistant_gist, bm25(turn_fts) AS rank "
          "FROM turn_fts JOIN turn t ON t.id = turn_fts.rowid "
          "WHERE turn_fts MATCH ?1 AND (?2 IS NULL OR t.ts_ms >= ?2) "
          "ORDER BY (rank * (1.0 + max(0, 30.0 - (?4 - t.ts_ms) / 86400000.0) / 30.0)) "
          "LIMIT ?3");
      st.bind(1, std::string_view(match)).bind(2, floor).bind(3, limit).bind(4, now);
      while (st.step()) {
        Json item = turn_json(st.get());
        item["kind"] = "turn";
        item["relevance"] = num(-col::f64(st.get(), 5));
        out["turns"].push_back(std::move(item));
      }
    }
    {
      auto st = h.db().prepare(
          "SELECT e.id, e.name, e.kind, e.exposure, bm25(entity_fts) AS rank "
          "FROM entity_fts JOIN entity e ON e.id = entity_fts.rowid "
          "WHERE entity_fts MATCH ?1 AND e.archived = 0 "
          "ORDER BY (rank * (CASE WHEN e.pinned = 1 THEN 0.5 ELSE 1.0 END)) LIMIT ?2");
      st.bind(1, std::string_view(match)).bind(2, limit);
      while (st.step()) {
        Json item = entity_hit_json(st.get());
        item["relevance"] = num(-col::f64(st.get(), 4));
        out["entities"].push_back(std::move(item));
      }
    }
    {
      auto st = h.db().prepare(
          "SELECT t.id, t.label, t.state, t.ambient_score, bm25(topic_fts) AS rank "
          "FROM topic_fts JOIN topic t ON t.id = topic_fts.rowid "
          "WHERE topic_fts MATCH ?1 ORDER BY rank LIMIT ?2");
      st.bind(1, std::string_view(match)).bind(2, limit);
      while (st.step()) {
        sqlite3_stmt* s = st.get();
        Json item;
        item["kind"] = "topic";
        item["id"] = col::i64(s, 0);
        item["label"] = col::text(s, 1);
        item["state"] = col::text(s, 2);
        item["ambient_score"] = num(col::f64(s, 3));
        item["relevance"] = num(-col::f64(s, 4));
        out["topics"].push_back(std::move(item));
      }
    }
    return out;
  });
}

}  // namespace velmo::memory
