#include "world_model/world.hpp"

#include <atomic>

#include "core/text.hpp"
#include "store/store.hpp"
#include "perception/journal.hpp"

using namespace velmo::core;

namespace velmo::world_model {

namespace {

using perception::kJournalNotReady;

// Created on first use (start-up does it early), not with the store: until then the world
// commands answer that the tables are missing.
constexpr const char* kWorldSchema = R"SQL(
CREATE TABLE IF NOT EXISTS world_entities (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  canonical TEXT NOT NULL,
  display TEXT,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  seen_count INTEGER NOT NULL DEFAULT 1,
  UNIQUE(kind, canonical)
);
CREATE INDEX IF NOT EXISTS idx_world_entities_kind ON world_entities(kind);
CREATE INDEX IF NOT EXISTS idx_world_entities_last ON world_entities(last_seen DESC);
CREATE TABLE IF NOT EXISTS world_aliases (
  entity_id INTEGER NOT NULL,
  alias TEXT NOT NULL,
  weight INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (entity_id, alias),
  FOREIGN KEY(entity_id) REFERENCES world_entities(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_world_aliases_alias ON world_aliases(alias);
CREATE TABLE IF NOT EXISTS world_edges (
  src_id INTEGER NOT NULL,
  dst_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  weight INTEGER NOT NULL DEFAULT 1,
  updated INTEGER NOT NULL,
  PRIMARY KEY (src_id, dst_id, kind)
);
CREATE INDEX IF NOT EXISTS idx_world_edges_src ON world_edges(src_id);
CREATE INDEX IF NOT EXISTS idx_world_edges_dst ON world_edges(dst_id);
CREATE TABLE IF NOT EXISTS world_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)SQL";

constexpr uint64_t kDefaultList = 80;
constexpr uint64_t kMaxList = 500;
constexpr uint64_t kDefaultNeighbors = 20;
constexpr uint64_t kMaxNeighbors = 100;

constexpr const char* kWorldSchemaOwner = "world_model";

uint64_t capped(std::optional<uint64_t> v, uint64_t dflt, uint64_t max) {
  if (!v) return dflt;
  return *v < max ? *v : max;
}

}  // namespace

OJson to_json(const EntityDetail& d) {
  OJson j = OJson::object();
  j["id"] = d.id;
  j["kind"] = d.kind;
  j["canonical"] = d.canonical;
  j["display"] = d.display ? OJson(*d.display) : OJson(nullptr);
  j["first_seen"] = d.first_seen;
  j["last_seen"] = d.last_seen;
  j["seen_count"] = d.seen_count;
  j["top_aliases"] = d.top_aliases;
  j["neighbor_count"] = d.neighbor_count;
  return j;
}

OJson to_json(const NeighborHit& h) {
  OJson j = OJson::object();
  j["entity"] = to_json(h.entity);
  j["edge_kind"] = h.edge_kind;
  j["weight"] = h.weight;
  return j;
}

// Declared with the store, so the open store and every store opened later hold the tables.
void ensure_world_schema(store::Store& store) {
  store::or_throw(store.declare_schema(kWorldSchemaOwner, kWorldSchema));
  // Absent: the store's own answer, which names why opening it failed.
  if (!store.is_open()) store::or_throw(store::with_store(store, [](sql::Db&) {}, kJournalNotReady));
}

std::optional<EntityDetail> load_entity_detail(sql::Db& db, int64_t id) {
  try {
    EntityDetail d;
    d.id = id;
    {
      auto s = db.prepare(
          "SELECT kind, canonical, display, first_seen, last_seen, seen_count FROM world_entities WHERE id = ?1");
      s.bind_all(id);
      if (!s.step()) return std::nullopt;
      d.kind = s.text(0);
      d.canonical = s.text(1);
      d.display = s.opt_text(2);
      d.first_seen = s.i64(3);
      d.last_seen = s.i64(4);
      d.seen_count = s.i64(5);
    }
    {
      auto s = db.prepare("SELECT alias FROM world_aliases WHERE entity_id = ?1 ORDER BY weight DESC LIMIT 6");
      s.bind_all(id);
      try {
        while (s.step()) d.top_aliases.push_back(s.text(0));
      } catch (const sql::SqlError&) {
      }
    }
    try {
      auto s = db.prepare("SELECT COUNT(*) FROM world_edges WHERE src_id = ?1");
      s.bind_all(id);
      d.neighbor_count = s.step() ? s.i64(0) : 0;
    } catch (const sql::SqlError&) {
      d.neighbor_count = 0;
    }
    return d;
  } catch (const sql::SqlError&) {
    return std::nullopt;
  }
}

std::vector<EntityDetail> search_world_entities(store::Store& store, const std::optional<std::string>& kind, std::optional<uint64_t> limit,
                                                const std::optional<std::string>& query) {
  ensure_world_schema(store);
  const std::string q = text::lower(query.value_or(""));
  return store::with_store_or_throw(store,
      [&](sql::Db& db) {
        const auto n = static_cast<int64_t>(capped(limit, kDefaultList, kMaxList));
        sql::Stmt s;
        if (q.empty()) {
          if (kind) {
            s = db.prepare("SELECT id FROM world_entities WHERE kind = ?1 ORDER BY last_seen DESC LIMIT ?2");
            s.bind_all(*kind, n);
          } else {
            s = db.prepare("SELECT id FROM world_entities ORDER BY last_seen DESC LIMIT ?1");
            s.bind_all(n);
          }
        } else {
          const std::string p = "%" + q + "%";
          if (kind) {
            s = db.prepare(
                "SELECT DISTINCT e.id FROM world_entities e LEFT JOIN world_aliases a ON a.entity_id = e.id "
                "WHERE e.kind = ?1 AND (LOWER(e.canonical) LIKE ?2 OR LOWER(e.display) LIKE ?2 OR a.alias LIKE ?2) "
                "ORDER BY e.last_seen DESC LIMIT ?3");
            s.bind_all(*kind, p, n);
          } else {
            s = db.prepare(
                "SELECT DISTINCT e.id FROM world_entities e LEFT JOIN world_aliases a ON a.entity_id = e.id "
                "WHERE (LOWER(e.canonical) LIKE ?1 OR LOWER(e.display) LIKE ?1 OR a.alias LIKE ?1) "
                "ORDER BY e.last_seen DESC LIMIT ?2");
            s.bind_all(p, n);
          }
        }
        std::vector<int64_t> ids;
        try {
          while (s.step()) ids.push_back(s.i64(0));
        } catch (const sql::SqlError&) {
        }
        std::vector<EntityDetail> out;
        for (int64_t id : ids) {
          if (auto d = load_entity_detail(db, id)) out.push_back(std::move(*d));
        }
        return out;
      },
      kJournalNotReady);
}

OJson world_stats(store::Store& store) {
  ensure_world_schema(store);
  OJson j = store::with_store_or_throw(store,
      [](sql::Db& db) {
        Json by_kind = Json::object();
        auto s = db.prepare("SELECT kind, COUNT(*) FROM world_entities GROUP BY kind");
        while (s.step()) by_kind[s.text(0)] = s.i64(1);
        OJson j = OJson::object();
        j["entities_by_kind"] = by_kind;
        j["total_edges"] = sql::count_or_zero(db, "SELECT COUNT(*) FROM world_edges");
        j["last_ingest_ts"] =
            sql::count_or_zero(db, "SELECT CAST(value AS INTEGER) FROM world_meta WHERE key = 'last_ingest_ts'");
        return j;
      },
      kJournalNotReady);
  j["oldest_event_ts"] = perception::journal_oldest_event_ts(store, "foreground");
  return j;
}

std::vector<NeighborHit> world_neighbors(store::Store& store, int64_t entity_id, std::optional<uint64_t> limit) {
  ensure_world_schema(store);
  const auto n = static_cast<int64_t>(capped(limit, kDefaultNeighbors, kMaxNeighbors));
  return store::with_store_or_throw(store,
      [&](sql::Db& db) {
        auto s = db.prepare("SELECT dst_id, kind, weight FROM world_edges WHERE src_id = ?1 ORDER BY weight DESC LIMIT ?2");
        s.bind_all(entity_id, n);
        struct Row {
          int64_t dst;
          std::string kind;
          int64_t weight;
        };
        std::vector<Row> rows;
        try {
          while (s.step()) rows.push_back({s.i64(0), s.text(1), s.i64(2)});
        } catch (const sql::SqlError&) {
        }
        std::vector<NeighborHit> out;
        for (auto& r : rows) {
          if (auto d = load_entity_detail(db, r.dst)) out.push_back({std::move(*d), std::move(r.kind), r.weight});
        }
        return out;
      },
      kJournalNotReady);
}

}  // namespace velmo::world_model
