#include "memory_cmd/ops.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/private_files.hpp"
#include "core/text.hpp"
#include "memory/graph.hpp"
#include "memory/lib.hpp"
#include "memory/recall.hpp"
#include "memory/rows.hpp"
#include "memory/sag.hpp"
#include "memory/views.hpp"

using namespace velmo::core;

namespace velmo::memory_cmd {
using namespace velmo::memory;

namespace {

constexpr int64_t kMonthMs = 30 * kDayMs;

}  // namespace

Status open_profile(Memory& mem, const std::string& app_data_dir, std::string_view user_id) {
  if (app_data_dir.empty()) return Status::error(kUnknownPath);
  std::filesystem::path dir = std::filesystem::path(app_data_dir) / "memory";
  if (auto ec = create_private_dirs(dir)) return Status::error(ec.message());
  return mem.open(dir.string(), user_id);
}

Result<int64_t> ingest_turn(Memory& mem, const TurnRecord& t, const DigestPayload& d) {
  return guarded([&]() -> int64_t {
    if (t.is_private) return -1;
    HeldConn h = mem.hold();
    MemoryConn& c = *h;
    int64_t time = parse_rfc3339_ms(t.ts).value_or(mem.now_ms());

    Tx tx(c.db);
    auto& ins = c.cached(
        "INSERT INTO turn (session_id, ts_ms, surface, user_gist, assistant_gist, turn_gist, intent, outcome, "
        "token_in, token_out, provider, model, private, project_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, ?13)");
    ins.bind(1, std::string_view(t.session_id)).bind(2, time).bind(3, std::string_view(t.surface));
    ins.bind(4, t.user_gist);
    ins.bind(5, t.assistant_gist);
    ins.bind(6, std::string_view(d.turn_gist));
    ins.bind(7, t.intent);
    ins.bind(8, t.outcome);
    ins.bind(9, t.token_in).bind(10, t.token_out);
    ins.bind(11, std::string_view(t.provider)).bind(12, std::string_view(t.model));
    ins.bind(13, t.project_id);
    ins.run();
    int64_t turn_id = c.db.last_insert_rowid();

    for (const Mention& m : d.mentions) {
      int64_t eid = memory_upsert_entity(c, m.name, m.kind, time, t.project_id);
      memory_upsert_edge(c, "turn", turn_id, "mentions", "entity", eid, m.role, std::nullopt, std::nullopt, time);
    }
    for (const Relation& r : d.relations) {
      if (!is_entity_relation(r.rel)) continue;
      auto from = memory_entity_id_by_name(c, r.from);
      auto to = memory_entity_id_by_name(c, r.to);
      if (!from || !to) continue;
      memory_upsert_edge(c, "entity", *from, r.rel, "entity", *to, std::nullopt, std::nullopt, std::nullopt, time);
    }
    for (const TopicAdvance& a : d.topic_advances) {
      int64_t tid = memory_upsert_topic(c, a.topic, time, t.project_id);
      memory_upsert_edge(c, "turn", turn_id, "advances", "topic", tid, std::nullopt, a.delta, std::nullopt, time);
      auto& up = c.cached(
          "UPDATE topic SET ambient_score = min(1.0, ambient_score + ?1), last_advance_ms = ?2 WHERE id = ?3");
      up.bind(1, std::fmin(std::fabs(a.delta), 0.3)).bind(2, time).bind(3, tid).run();
    }
    for (const StanceSignal& s : d.stance_signals) {
      int64_t tid = memory_upsert_topic(c, s.topic, time, t.project_id);
      auto& sel = c.cached("SELECT id FROM stance WHERE topic_id = ?1 AND position = ?2");
      sel.bind(1, tid).bind(2, std::string_view(s.position));
      std::optional<int64_t> sid;
      if (sel.step()) sid = col::i64(sel.get(), 0);
      sqlite3_reset(sel.get());
      if (!sid) {
        auto& si = c.cached(
            "INSERT INTO stance (topic_id, position, strength, evidence_count, last_evidence_ms) "
            "VALUES (?1, ?2, 0.5, 0, ?3)");
        si.bind(1, tid).bind(2, std::string_view(s.position)).bind(3, time).run();
        sid = c.db.last_insert_rowid();
      }
      memory_upsert_edge(c, "stance", *sid, "evidenced_by", "turn", turn_id, std::nullopt, std::nullopt, s.polarity,
                         time);
      double step = s.polarity == "supporting" ? 0.1 : -0.1;
      auto& up = c.cached(
          "UPDATE stance SET strength = max(0.0, min(1.0, strength + ?1)), evidence_count = evidence_count + 1, "
          "last_evidence_ms = ?2 WHERE id = ?3");
      up.bind(1, step).bind(2, time).bind(3, *sid).run();
    }
    if (const auto& hint = d.loose_end_hint) {
      int64_t tid = memory_upsert_topic(c, hint->topic, time, t.project_id);
      if (hint->action == "close" || hint->action == "supersede") {
        auto& up = c.cached("UPDATE loose_end SET status = ?1 WHERE topic_id = ?2 AND status = 'open'");
        up.bind(1, hint->action == "close" ? "user_closed" : "superseded").bind(2, tid).run();
      } else if (hint->action == "open") {
        auto& le = c.cached(
            "INSERT INTO loose_end (topic_id, last_turn_id, gist, dormant_from_ms, status) "
            "VALUES (?1, ?2, ?3, ?4, 'open')");
        le.bind(1, tid).bind(2, turn_id).bind(3, std::string_view(hint->gist ? *hint->gist : std::string()));
        le.bind(4, time).run();
      }
    }
    c.cached("UPDATE turn SET digest_at_ms = ?1 WHERE id = ?2").bind(1, time).bind(2, turn_id).run();
    tx.commit();
    return turn_id;
  });
}

Result<Json> note(Memory& mem, std::string_view topic_raw, std::string_view content_raw, const std::optional<std::string>& kind) {
  return guarded([&]() -> Json {
    std::string_view topic = text::trim(topic_raw), content = text::trim(content_raw);
    if (topic.empty() || content.empty()) {
      Json out;
      out["error"] = kTopicContentRequired;
      out["ok"] = false;
      return out;
    }
    HeldConn h = mem.hold();
    MemoryConn& c = *h;
    int64_t now = mem.now_ms();
    Tx tx(c.db);
    std::string full = fmt::format("{}: {}", topic, content);
    std::string_view gist = text::first_chars(full, 500);
    auto ins = c.db.prepare(
        "INSERT INTO turn (session_id, ts_ms, surface, user_gist, assistant_gist, turn_gist, intent, outcome, "
        "token_in, token_out, provider, model, private) "
        "VALUES ('memory_note', ?1, 'chat', NULL, ?2, ?2, 'learn', 'resolved', 0, 0, 'system', 'memory_note', 0)");
    ins.bind(1, now).bind(2, gist).run();
    int64_t turn_id = c.db.last_insert_rowid();
    int64_t entity_id = memory_upsert_entity(c, topic, kind ? std::string_view(*kind) : "note", now, std::nullopt);
    memory_upsert_edge(c, "turn", turn_id, "mentions", "entity", entity_id, std::string("note_subject"), std::nullopt,
                       std::nullopt, now);
    int64_t topic_id = memory_upsert_topic(c, topic, now, std::nullopt);
    memory_upsert_edge(c, "turn", turn_id, "advances", "topic", topic_id, std::nullopt, 0.05, std::nullopt, now);
    c.db.prepare("UPDATE topic SET ambient_score = min(1.0, ambient_score + 0.05), last_advance_ms = ?1 WHERE id = ?2")
        .bind(1, now)
        .bind(2, topic_id)
        .run();
    tx.commit();
    Json out;
    out["entity_id"] = entity_id;
    out["ok"] = true;
    out["turn_id"] = turn_id;
    return out;
  });
}

Result<Json> session_summary(Memory& mem, std::string_view session_id) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    Json out;
    out["summary"] = nullptr;
    auto st = h.db().prepare(
        "SELECT id, assistant_gist, ts_ms FROM turn WHERE session_id = ?1 AND provider = 'system' "
        "AND model = 'session_summary' ORDER BY ts_ms DESC LIMIT 1");
    st.bind(1, session_id);
    if (st.step()) {
      Json s;
      s["id"] = col::i64(st.get(), 0);
      s["summary"] = opt_str(col::opt_text(st.get(), 1));
      s["ts_ms"] = col::i64(st.get(), 2);
      out["summary"] = std::move(s);
    }
    out["total_turns"] = sql::count_or_zero(h.db(), "SELECT COUNT(*) FROM turn WHERE session_id = ?1", session_id);
    return out;
  });
}

Status sweep(Memory& mem) {
  return guarded([&]() -> void {
    HeldConn h = mem.hold();
    int64_t now = mem.now_ms();
    int64_t dormant_cut = now - kMonthMs, cold_cut = now - 3 * kMonthMs;
    sql::Db& db = h.db();
    db.prepare(
          "UPDATE topic SET state = 'dormant', dormant_from_ms = ?1 "
          "WHERE state = 'open' AND COALESCE(last_advance_ms, 0) < ?1")
        .bind(1, dormant_cut)
        .run();
    db.prepare(
          "UPDATE topic SET state = 'cold' WHERE state IN ('open', 'dormant') AND COALESCE(last_advance_ms, 0) < ?1")
        .bind(1, cold_cut)
        .run();
    db.exec(
        "UPDATE entity SET exposure = max(0.0, exposure - 0.01), anomaly_score = max(0.0, anomaly_score - 0.01)");
    db.exec("UPDATE topic SET ambient_score = max(0.0, ambient_score - 0.01) WHERE state = 'open'");
  });
}

Json context_for(Memory& mem, std::string_view query, std::optional<int64_t> k) {
  int64_t kk = clamp_count(k, 1, 20, 5);
  Json out;
  out["recall"] = recall_fts(mem, query, kk, 180).value_or(Json::object());
  auto list_of = [](const Result<Json>& r, const char* key) -> Json {
    if (r) {
      auto it = r->find(key);
      if (it != r->end() && it->is_array()) return *it;
    }
    return Json::array();
  };
  out["anomalies"] = list_of(anomaly_report(mem, 0.5, 5), "anomalies");
  out["warm_topics"] = list_of(warm_topics(mem, 3), "topics");
  std::string match(query);
  out["loose_ends"] = list_of(open_loose_ends(mem, match, 3), "loose_ends");
  return out;
}

Result<Json> find_related(Memory& mem, std::string_view name, std::optional<int64_t> hops) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    int64_t passes = clamp_count(hops, 1, 3, 1);
    Json out;
    out["edges"] = Json::array();
    out["nodes"] = Json::array();
    out["root"] = name;
    int64_t root = 0;
    {
      auto st = h.db().prepare("SELECT id FROM entity WHERE name = ?1");
      st.bind(1, name);
      if (!st.step()) return out;
      root = col::i64(st.get(), 0);
    }
    std::vector<int64_t> order{root}, frontier{root};
    std::unordered_set<int64_t> visited{root};
    // Each qualifying edge with the entity at either end once, as two index lookups.
    auto& eq = h->cached(
        "SELECT from_id, to_id, rel, bayes_posterior FROM edge "
        "WHERE rel IN ('uses','conflicts_with','depends_on','replaced_by','involves','linked') "
        "AND from_kind = 'entity' AND from_id = ?1 AND +to_kind = 'entity' "
        "UNION ALL "
        "SELECT from_id, to_id, rel, bayes_posterior FROM edge "
        "WHERE rel IN ('uses','conflicts_with','depends_on','replaced_by','involves','linked') "
        "AND to_kind = 'entity' AND to_id = ?1 AND +from_kind = 'entity' AND from_id <> ?1");
    Json& edges = out["edges"];
    for (int64_t p = 0; p < passes; ++p) {
      std::vector<int64_t> next;
      for (int64_t id : frontier) {
        sqlite3_reset(eq.get());
        eq.bind(1, id);
        while (eq.step()) {
          int64_t from = col::i64(eq.get(), 0), to = col::i64(eq.get(), 1);
          Json e;
          e["from"] = from;
          e["to"] = to;
          e["rel"] = col::text(eq.get(), 2);
          e["bayes_posterior"] = num(col::f64(eq.get(), 3));
          edges.push_back(std::move(e));
          int64_t far = from == id ? to : from;
          if (visited.insert(far).second) {
            order.push_back(far);
            next.push_back(far);
          }
        }
      }
      frontier = std::move(next);
    }
    auto& nq = h->cached("SELECT id, name, kind FROM entity WHERE id = ?1");
    Json& nodes = out["nodes"];
    for (int64_t id : order) {
      sqlite3_reset(nq.get());
      nq.bind(1, id);
      if (!nq.step()) continue;
      Json n;
      n["id"] = col::i64(nq.get(), 0);
      n["name"] = col::text(nq.get(), 1);
      n["kind"] = col::text(nq.get(), 2);
      nodes.push_back(std::move(n));
    }
    return out;
  });
}

Result<Json> stance(Memory& mem, std::string_view topic_label) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    Json out;
    out["positions"] = Json::array();
    out["topic"] = topic_label;
    auto st = h.db().prepare("SELECT id FROM topic WHERE label = ?1");
    st.bind(1, topic_label);
    if (!st.step()) return out;
    int64_t tid = col::i64(st.get(), 0);
    auto ps = h.db().prepare(
        "SELECT position, strength, evidence_count, last_evidence_ms FROM stance WHERE topic_id = ?1 "
        "ORDER BY strength DESC");
    ps.bind(1, tid);
    while (ps.step()) {
      Json p;
      p["position"] = col::text(ps.get(), 0);
      p["strength"] = num(col::f64(ps.get(), 1));
      p["evidence_count"] = col::i64(ps.get(), 2);
      p["last_evidence_ms"] = opt_num(col::opt_i64(ps.get(), 3));
      out["positions"].push_back(std::move(p));
    }
    return out;
  });
}

Result<Json> recent(Memory& mem, std::string_view range, const std::optional<std::string>& surface, std::optional<int64_t> k) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    int64_t start = range_start_ms(mem, range);
    int64_t limit = clamp_count(k, 1, 100, 20);
    sql::Stmt st;
    if (surface) {
      st = h.db().prepare(
          "SELECT id, ts_ms, surface, user_gist, assistant_gist FROM turn WHERE ts_ms >= ?1 AND surface = ?2 "
          "ORDER BY ts_ms DESC LIMIT ?3");
      st.bind(1, start).bind(2, std::string_view(*surface)).bind(3, limit);
    } else {
      st = h.db().prepare(
          "SELECT id, ts_ms, surface, user_gist, assistant_gist FROM turn WHERE ts_ms >= ?1 "
          "ORDER BY ts_ms DESC LIMIT ?2");
      st.bind(1, start).bind(2, limit);
    }
    Json turns = Json::array();
    while (st.step()) turns.push_back(turn_json(st.get()));
    Json out;
    out["turns"] = std::move(turns);
    return out;
  });
}

Result<Json> sessions_with_intent(Memory& mem, std::string_view intent, const std::optional<std::string>& range) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    int64_t start = range_start_ms(mem, range ? std::string_view(*range) : "1m");
    auto st = h.db().prepare(
        "SELECT session_id, COUNT(*) AS n, MAX(ts_ms) AS last_ms FROM turn WHERE intent = ?1 AND ts_ms >= ?2 "
        "GROUP BY session_id ORDER BY last_ms DESC LIMIT 20");
    st.bind(1, intent).bind(2, start);
    Json sessions = Json::array();
    while (st.step()) {
      Json s;
      s["session_id"] = col::text(st.get(), 0);
      s["turn_count"] = col::i64(st.get(), 1);
      s["last_ms"] = col::i64(st.get(), 2);
      sessions.push_back(std::move(s));
    }
    Json out;
    out["sessions"] = std::move(sessions);
    return out;
  });
}

Result<Json> by_project(Memory& mem, std::string_view project_id, std::optional<int64_t> k) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    int64_t limit = clamp_count(k, 1, 100, 20);
    Json entities = Json::array(), topics = Json::array();
    {
      auto st = h.db().prepare(
          "SELECT id, name, kind, exposure, first_seen_ms, last_seen_ms FROM entity WHERE project_id = ?1 "
          "ORDER BY exposure DESC LIMIT ?2");
      st.bind(1, project_id).bind(2, limit);
      while (st.step()) entities.push_back(entity_dated_json(st.get()));
    }
    {
      auto st = h.db().prepare(
          "SELECT id, label, state, ambient_score, last_advance_ms FROM topic WHERE project_id = ?1 "
          "ORDER BY ambient_score DESC LIMIT ?2");
      st.bind(1, project_id).bind(2, limit);
      while (st.step()) {
        sqlite3_stmt* r = st.get();
        Json t;
        t["id"] = col::i64(r, 0);
        t["label"] = col::text(r, 1);
        t["state"] = col::text(r, 2);
        t["ambient_score"] = num(col::f64(r, 3));
        t["last_advance_ms"] = opt_num(col::opt_i64(r, 4));
        topics.push_back(std::move(t));
      }
    }
    int64_t count = sql::count_or_zero(h.db(), "SELECT COUNT(*) FROM turn WHERE project_id = ?1", project_id);
    Json out;
    out["entities"] = std::move(entities);
    out["project_id"] = project_id;
    out["topics"] = std::move(topics);
    out["turn_count"] = count;
    return out;
  });
}

Result<Json> stats(Memory& mem) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    auto count = [&](const char* q) { return sql::count_or_zero(h.db(), q); };
    Json out;
    out["turns"] = count("SELECT COUNT(*) FROM turn");
    out["entities"] = count("SELECT COUNT(*) FROM entity");
    out["topics"] = count("SELECT COUNT(*) FROM topic");
    out["edges"] = count("SELECT COUNT(*) FROM edge");
    out["stances"] = count("SELECT COUNT(*) FROM stance");
    out["loose_ends_open"] = count("SELECT COUNT(*) FROM loose_end WHERE status = 'open'");
    out["topics_cold"] = count("SELECT COUNT(*) FROM topic WHERE state = 'cold'");
    out["topics_warm"] = count("SELECT COUNT(*) FROM topic WHERE state = 'open'");
    Json daily = Json::array();
    {
      auto st = h.db().prepare(
          "SELECT strftime('%Y-%m-%d', ts_ms/1000, 'unixepoch') AS day, COUNT(*) FROM turn WHERE ts_ms >= ?1 "
          "GROUP BY day ORDER BY day DESC");
      st.bind(1, mem.now_ms() - kMonthMs);
      while (st.step()) {
        Json d;
        d["day"] = col::text(st.get(), 0);
        d["turns"] = col::i64(st.get(), 1);
        daily.push_back(std::move(d));
      }
    }
    Json projects = Json::array();
    {
      auto st = h.db().prepare(
          "SELECT project_id, COUNT(*) FROM turn WHERE project_id IS NOT NULL GROUP BY project_id "
          "ORDER BY COUNT(*) DESC LIMIT 20");
      while (st.step()) {
        Json p;
        p["project_id"] = col::text(st.get(), 0);
        p["turns"] = col::i64(st.get(), 1);
        projects.push_back(std::move(p));
      }
    }
    out["daily_last_30d"] = std::move(daily);
    out["projects"] = std::move(projects);
    return out;
  });
}

}  // namespace velmo::memory_cmd
