#pragma once
// The world model: apps, files, web addresses and people seen in the foreground journal, their
// aliases and edges, kept in the perception store. Queries used by the planner context and the
// world_ commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace velmo::store {
class Store;
}  // namespace velmo::store

namespace velmo::world_model {

struct EntityDetail {
  int64_t id = 0;
  std::string kind;  // "app", "file", "url", "person" (queries also know "project")
  std::string canonical;
  std::optional<std::string> display;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  int64_t seen_count = 0;
  std::vector<std::string> top_aliases;  // at most 6, heaviest first
  int64_t neighbor_count = 0;            // outgoing edges
};
// {"id","kind","canonical","display","first_seen","last_seen","seen_count","top_aliases",
//  "neighbor_count"}
core::OJson to_json(const EntityDetail& d);

// Creates the four world tables once per process. Throws CommandError ("journal not ready",
// "sql: {}").
void ensure_world_schema(store::Store& store);

// Entities newest last_seen first: of one kind when given, matching the lower-cased query in
// canonical, display or an alias when given; 80 when limit is absent, at most 500.
// Throws CommandError ("journal not ready", "sql: {}").
std::vector<EntityDetail> search_world_entities(store::Store& store, const std::optional<std::string>& kind,
                                                std::optional<uint64_t> limit,
                                                const std::optional<std::string>& query);

// One entity on a connection whose mutex the caller holds; nullopt when it cannot be loaded.
std::optional<EntityDetail> load_entity_detail(core::sql::Db& db, int64_t id);

// {"entities_by_kind","total_edges","last_ingest_ts","oldest_event_ts"}. Throws CommandError.
core::OJson world_stats(store::Store& store);

struct NeighborHit {
  EntityDetail entity;
  std::string edge_kind;
  int64_t weight = 0;
};
core::OJson to_json(const NeighborHit& h);
// Outgoing edges of one entity, heaviest first; 20 when limit is absent, at most 100.
std::vector<NeighborHit> world_neighbors(store::Store& store, int64_t entity_id, std::optional<uint64_t> limit);

// ---- the resolver ------------------------------------------------------------------------------

struct ResolveCandidate {
  int64_t id = 0;
  double score = 0;  // summed term weights while searching, then the final score
  std::vector<std::string> reasons;
};
struct ResolveHit {
  EntityDetail entity;
  double score = 0;
  std::vector<std::string> reasons;
};
core::OJson to_json(const ResolveHit& h);

inline constexpr double kResolveCutoff = 0.15;
// The query's search terms: ASCII chunks of 3 bytes or more, CJK bigrams and whole CJK runs of
// three or more, stop words and repeats removed.
std::vector<std::string> resolve_terms(std::string_view query);
void push_query_terms(std::string_view run, bool is_cjk, std::vector<std::string>& terms);
void drop_weak_candidates(std::vector<ResolveCandidate>& c);
// Score of one entity: 0.45 match + 0.25 recency + 0.15 frequency + kind bonus + 0.05 connectedness;
// appends the recency and frequency reasons.
double resolve_score(double match, const EntityDetail& d, int64_t now, std::vector<std::string>& reasons);
// Best first, at most `limit` (8 when absent, at most 30). Throws CommandError.
std::vector<ResolveHit> world_resolve(store::Store& store, std::string_view query, std::optional<uint64_t> limit, int64_t now);


}  // namespace velmo::world_model
