#pragma once
// Rows of the store as the objects the commands answer with. Each reads its columns from index 0
// in the order named, so a statement selects them first and may add its own after them.
#include <sqlite3.h>

#include "core/json.hpp"

namespace velmo::memory {

// (id, ts_ms, surface, user_gist, assistant_gist)
core::Json turn_json(sqlite3_stmt* row);

// (id, name, kind, exposure)
core::Json entity_brief_json(sqlite3_stmt* row);
// (id, name, kind, exposure, first_seen_ms, last_seen_ms)
core::Json entity_dated_json(sqlite3_stmt* row);
// (id, name, kind, exposure, first_seen_ms, last_seen_ms, project_id)
core::Json entity_json(sqlite3_stmt* row);

// (id, name, kind, exposure) as a search hit: "kind" is "entity" and the entity's own kind is
// "entity_kind".
core::Json entity_hit_json(sqlite3_stmt* row);

}  // namespace velmo::memory
