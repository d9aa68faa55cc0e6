#include "memory/rows.hpp"

#include <utility>

#include "memory/lib.hpp"

using namespace velmo::core;

namespace velmo::memory {

Json turn_json(sqlite3_stmt* r) {
  Json t;
  t["id"] = col::i64(r, 0);
  t["ts_ms"] = col::i64(r, 1);
  t["surface"] = col::text(r, 2);
  t["user_gist"] = opt_str(col::opt_text(r, 3));
  t["assistant_gist"] = opt_str(col::opt_text(r, 4));
  return t;
}

Json entity_brief_json(sqlite3_stmt* r) {
  Json e;
  e["id"] = col::i64(r, 0);
  e["name"] = col::text(r, 1);
  e["kind"] = col::text(r, 2);
  e["exposure"] = num(col::f64(r, 3));
  return e;
}

Json entity_dated_json(sqlite3_stmt* r) {
  Json e = entity_brief_json(r);
  e["first_seen_ms"] = opt_num(col::opt_i64(r, 4));
  e["last_seen_ms"] = opt_num(col::opt_i64(r, 5));
  return e;
}

Json entity_json(sqlite3_stmt* r) {
  Json e = entity_dated_json(r);
  e["project_id"] = opt_str(col::opt_text(r, 6));
  return e;
}

Json entity_hit_json(sqlite3_stmt* r) {
  Json e = entity_brief_json(r);
  e["entity_kind"] = std::move(e["kind"]);
  e["kind"] = "entity";
  return e;
}

}  // namespace velmo::memory
