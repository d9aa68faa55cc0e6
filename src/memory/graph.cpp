#include "memory/graph.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "memory/lib.hpp"
#include "memory/rows.hpp"

using namespace velmo::core;

namespace velmo::memory {

bool is_entity_relation(std::string_view rel) {
  return std::find(std::begin(kEntityRelations), std::end(kEntityRelations), rel) != std::end(kEntityRelations);
}

Result<Json> entity_neighborhood(Memory& mem, std::string_view name, std::optional<int64_t> hops) {
  return guarded([&]() -> Json {
    int64_t max_hop = 2;
    if (hops) max_hop = *hops < 2 ? 1 : (*hops > 3 ? 3 : *hops);

    HeldConn h = mem.hold();
    Json out;
    out["edges"] = Json::array();
    out["nodes"] = Json::array();
    out["root"] = nullptr;

    auto node_json = [](sqlite3_stmt* r, int first, int64_t id, int64_t hop) {
      Json n;
      n["id"] = id;
      n["name"] = col::text(r, first);
      n["kind"] = col::text(r, first + 1);
      n["exposure"] = num(col::f64(r, first + 2));
      n["last_seen_ms"] = col::i64(r, first + 3);
      n["hop"] = hop;
      return n;
    };

    std::vector<Json> nodes;
    std::unordered_set<int64_t> seen;
    std::vector<int64_t> frontier;
    {
      auto st = h.db().prepare(
          "SELECT id, name, kind, exposure, COALESCE(last_seen_ms, 0) FROM entity WHERE name = ?1");
      st.bind(1, name);
      if (!st.step()) return out;
      int64_t id = col::i64(st.get(), 0);
      nodes.push_back(node_json(st.get(), 1, id, 0));
      seen.insert(id);
      frontier.push_back(id);
    }

    // Every entity-to-entity edge with the entity at either end, each once. Written as two index
    // lookups: without table statistics SQLite would otherwise scan every edge of one kind per node.
    auto& edges_q = h->cached(
        "SELECT from_id, to_id, rel, bayes_posterior, interaction_count, last_seen_ms FROM edge "
        "WHERE from_kind = 'entity' AND from_id = ?1 AND +to_kind = 'entity' "
        "UNION ALL "
        "SELECT from_id, to_id, rel, bayes_posterior, interaction_count, last_seen_ms FROM edge "
        "WHERE to_kind = 'entity' AND to_id = ?1 AND +from_kind = 'entity' AND from_id <> ?1");
    auto& node_q = h->cached("SELECT name, kind, exposure, COALESCE(last_seen_ms, 0) FROM entity WHERE id = ?1");
    Json& edges = out["edges"];
    for (int64_t step = 1; step <= max_hop; ++step) {
      std::vector<int64_t> next;
      for (int64_t id : frontier) {
        sqlite3_reset(edges_q.get());
        edges_q.bind(1, id);
        while (edges_q.step()) {
          sqlite3_stmt* r = edges_q.get();
          int64_t from = col::i64(r, 0), to = col::i64(r, 1);
          Json e;
          e["from"] = from;
          e["to"] = to;
          e["rel"] = col::text(r, 2);
          e["bayes_posterior"] = num(col::f64(r, 3));
          e["interaction_count"] = col::i64(r, 4);
          e["last_seen_ms"] = opt_num(col::opt_i64(r, 5));
          edges.push_back(std::move(e));
          int64_t other = from == id ? to : from;
          if (seen.count(other)) continue;
          sqlite3_reset(node_q.get());
          node_q.bind(1, other);
          if (!node_q.step()) continue;
          nodes.push_back(node_json(node_q.get(), 0, other, step));
          seen.insert(other);
          next.push_back(other);
        }
      }
      frontier = std::move(next);
    }
    out["nodes"] = std::move(nodes);
    out["root"] = name;
    return out;
  });
}

Result<Json> clusters(Memory& mem, std::optional<int64_t> min_size) {
  return guarded([&]() -> Json {
    int64_t min = 2;
    if (min_size) min = *min_size < 2 ? 1 : (*min_size > 100 ? 100 : *min_size);

    HeldConn h = mem.hold();
    std::unordered_map<int64_t, std::vector<int64_t>> adj;
    {
      auto st = h.db().prepare(
          "SELECT from_id, to_id FROM edge WHERE from_kind = 'entity' AND to_kind = 'entity' "
          "AND rel IN ('uses','conflicts_with','depends_on','replaced_by','involves','linked')");
      while (st.step()) {
        int64_t a = col::i64(st.get(), 0), b = col::i64(st.get(), 1);
        adj[a].push_back(b);
        adj[b].push_back(a);
      }
    }
    std::vector<int64_t> ids;
    {
      auto st = h.db().prepare("SELECT id FROM entity");
      while (st.step()) ids.push_back(col::i64(st.get(), 0));
    }

    std::unordered_set<int64_t> visited;
    std::vector<std::vector<int64_t>> found;
    std::vector<int64_t> stack;
    for (int64_t start : ids) {
      auto it = adj.find(start);
      if (it == adj.end() || visited.count(start)) continue;
      std::vector<int64_t> cluster;
      stack.assign(1, start);
      while (!stack.empty()) {
        int64_t id = stack.back();
        stack.pop_back();
        if (!visited.insert(id).second) continue;
        cluster.push_back(id);
        for (int64_t n : adj[id])
          if (!visited.count(n)) stack.push_back(n);
      }
      if (static_cast<int64_t>(cluster.size()) >= min) found.push_back(std::move(cluster));
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });

    Json list = Json::array();
    auto& members_q = h->cached(
        "SELECT id, name, kind, exposure FROM entity WHERE id IN (SELECT value FROM json_each(?1)) "
        "ORDER BY exposure DESC");
    for (size_t i = 0; i < found.size() && i < 30; ++i) {
      Json id_list = found[i];
      std::string ids_text = id_list.dump();
      sqlite3_reset(members_q.get());
      members_q.bind(1, std::string_view(ids_text));
      Json members = Json::array();
      Json top = Json::array();
      while (members_q.step()) {
        Json m = entity_brief_json(members_q.get());
        if (top.size() < 3) top.push_back(m["name"]);
        members.push_back(std::move(m));
      }
      Json c;
      c["cluster_id"] = i;
      c["members"] = std::move(members);
      c["size"] = found[i].size();
      c["top_members"] = std::move(top);
      list.push_back(std::move(c));
    }

    // Entities that take part in no qualifying edge (edges naming missing rows do not count).
    int64_t isolated = 0;
    for (int64_t id : ids)
      if (!adj.count(id)) ++isolated;

    Json out;
    out["clusters"] = std::move(list);
    out["isolated_entities"] = isolated;
    out["total_clusters"] = found.size();
    return out;
  });
}

}  // namespace velmo::memory
