#include "memory/edit.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "memory/embeddings.hpp"
#include "memory/lib.hpp"
#include "memory/records.hpp"
#include "memory/rows.hpp"

using namespace velmo::core;

namespace velmo::memory {
namespace {

std::optional<int64_t> id_where(sql::Db& db, const char* q, std::string_view v) {
  auto st = db.prepare(q);
  st.bind(1, v);
  if (!st.step()) return std::nullopt;
  return col::i64(st.get(), 0);
}

Json refusal(const char* why) {
  Json out;
  out["error"] = why;
  out["ok"] = false;
  return out;
}

// Sets an entity's 0/1 column `flag` (answered under the same key); ok when a row changed.
Json set_flag(Memory& mem, std::string_view name, const char* flag, bool value) {
  HeldConn h = mem.hold();
  auto st = h.db().prepare(fmt::format("UPDATE entity SET {} = ?1 WHERE name = ?2", flag));
  st.bind(1, int64_t{value ? 1 : 0}).bind(2, name).run();
  Json out;
  out[flag] = value;
  out["ok"] = h.db().changes() > 0;
  return out;
}

}  // namespace

Result<Json> forget(Memory& mem, std::string_view name) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    sql::Db& db = h.db();
    Tx tx(db);
    auto entity = id_where(db, "SELECT id FROM entity WHERE name = ?1", name);
    auto topic = id_where(db, "SELECT id FROM topic WHERE label = ?1", name);
    int64_t edges = 0;
    if (entity) {
      auto st = db.prepare(
          "DELETE FROM edge WHERE (from_kind = 'entity' AND from_id = ?1) OR (to_kind = 'entity' AND to_id = ?1)");
      st.bind(1, *entity).run();
      edges += db.changes();
      db.prepare("DELETE FROM entity WHERE id = ?1").bind(1, *entity).run();
    }
    if (topic) {
      auto st = db.prepare(
          "DELETE FROM edge WHERE (from_kind = 'topic' AND from_id = ?1) OR (to_kind = 'topic' AND to_id = ?1)");
      st.bind(1, *topic).run();
      edges += db.changes();
      db.prepare("DELETE FROM stance WHERE topic_id = ?1").bind(1, *topic).run();
      db.prepare("DELETE FROM loose_end WHERE topic_id = ?1").bind(1, *topic).run();
      db.prepare("DELETE FROM topic WHERE id = ?1").bind(1, *topic).run();
    }
    int64_t turns = 0;
    if (entity)
      turns = sql::count_or_zero(
          db,
          "SELECT COUNT(*) FROM turn WHERE user_gist LIKE '%' || ?1 || '%' OR assistant_gist LIKE '%' || ?1 || '%' "
          "OR turn_gist LIKE '%' || ?1 || '%'",
          name);
    tx.commit();
    if (entity) h->vectors->entity.erase(*entity);

    Json out;
    out["edges_removed"] = edges;
    out["entity_removed"] = entity.has_value();
    out["ok"] = true;
    out["topic_removed"] = topic.has_value();
    out["turns_containing"] = turns;
    return out;
  });
}

Result<Json> forget_turn(Memory& mem, std::string_view session_id, std::string_view ts) {
  return guarded([&]() -> Json {
    // The same reading of the time as the ingest's, so the turn stored from this text is found.
    auto time = parse_rfc3339_ms(ts);
    if (!time) return refusal(kTurnTimeUnreadable);
    HeldConn h = mem.hold();
    sql::Db& db = h.db();
    Tx tx(db);
    std::vector<int64_t> ids;
    {
      auto st = db.prepare("SELECT id FROM turn WHERE session_id = ?1 AND ts_ms = ?2");
      st.bind(1, session_id).bind(2, *time);
      while (st.step()) ids.push_back(col::i64(st.get(), 0));
    }
    int64_t edges = 0;
    for (int64_t id : ids) {
      auto st = db.prepare(
          "DELETE FROM edge WHERE (from_kind = 'turn' AND from_id = ?1) OR (to_kind = 'turn' AND to_id = ?1)");
      st.bind(1, id).run();
      edges += db.changes();
      db.prepare("DELETE FROM turn WHERE id = ?1").bind(1, id).run();
    }
    tx.commit();
    for (int64_t id : ids) h->vectors->turn.erase(id);

    Json out;
    out["edges_removed"] = edges;
    out["ok"] = true;
    out["turns_removed"] = static_cast<int64_t>(ids.size());
    return out;
  });
}

Result<Json> rename_entity(Memory& mem, std::string_view from_raw, std::string_view to_raw) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    std::string from(text::trim(from_raw)), to(text::trim(to_raw));
    if (from.empty() || to.empty()) return refusal(kFromToRequired);
    if (from == to) return refusal(kFromEqualsTo);

    sql::Db& db = h.db();
    Tx tx(db);
    struct Found {
      int64_t id;
      double exposure;
    };
    auto find = [&](const std::string& name) -> std::optional<Found> {
      auto st = db.prepare("SELECT id, kind, exposure FROM entity WHERE name = ?1");
      st.bind(1, std::string_view(name));
      if (!st.step()) return std::nullopt;
      return Found{col::i64(st.get(), 0), col::f64(st.get(), 2)};
    };
    auto source = find(from);
    if (!source) return refusal(kFromNotFound);  // the transaction rolls back on the way out
    auto target = find(to);

    Json out;
    if (!target) {
      db.prepare("UPDATE entity SET name = ?1 WHERE id = ?2").bind(1, std::string_view(to)).bind(2, source->id).run();
      tx.commit();
      out["action"] = "renamed";
      out["from"] = from;
      out["ok"] = true;
      out["to"] = to;
      return out;
    }
    db.prepare("UPDATE edge SET from_id = ?1 WHERE from_kind = 'entity' AND from_id = ?2")
        .bind(1, target->id)
        .bind(2, source->id)
        .run();
    int64_t moved = db.changes();
    db.prepare("UPDATE edge SET to_id = ?1 WHERE to_kind = 'entity' AND to_id = ?2")
        .bind(1, target->id)
        .bind(2, source->id)
        .run();
    moved += db.changes();
    double sum = source->exposure + target->exposure;
    double exposure = std::isnan(sum) ? 1.0 : std::fmin(1.0, sum);
    db.prepare("UPDATE entity SET exposure = ?1 WHERE id = ?2").bind(1, exposure).bind(2, target->id).run();
    db.prepare("DELETE FROM entity WHERE id = ?1").bind(1, source->id).run();
    tx.commit();
    h->vectors->entity.erase(source->id);

    out["action"] = "merged";
    out["edges_redirected"] = moved;
    out["from"] = from;
    out["ok"] = true;
    out["to"] = to;
    return out;
  });
}

Result<Json> set_pin(Memory& mem, std::string_view name, bool pinned) {
  return guarded([&] { return set_flag(mem, name, "pinned", pinned); });
}

Result<Json> set_archived(Memory& mem, std::string_view name, bool archived) {
  return guarded([&] { return set_flag(mem, name, "archived", archived); });
}

Result<Json> list_archived(Memory& mem, std::optional<int64_t> k) {
  return guarded([&]() -> Json {
    int64_t lim = clamp_count(k, 1, 500, 50);
    HeldConn h = mem.hold();
    auto st = h.db().prepare(
        "SELECT id, name, kind, exposure, first_seen_ms, last_seen_ms FROM entity WHERE archived = 1 "
        "ORDER BY last_seen_ms DESC LIMIT ?1");
    st.bind(1, lim);
    Json list = Json::array();
    while (st.step()) list.push_back(entity_dated_json(st.get()));
    Json out;
    out["archived"] = std::move(list);
    return out;
  });
}

}  // namespace velmo::memory
