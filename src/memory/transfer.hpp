#pragma once
// The portable document of a memory store (`MemoryExport`) and reading one back.
//
// Into an empty store the rows keep the ids the document gives them. Into a store that already
// holds rows, ids would collide with unrelated local rows, so rows are matched by what they are
// instead: an entity by name, a topic by label, a stance by topic and position, an edge by its
// five-part key, a turn by session, time, surface and gists, a loose end by topic, gist and time.
// A matched row is kept as it is locally; any other row gets a fresh id, and every reference
// (topic_id, last_turn_id, from_id, to_id) follows the ids the import gave.
#include <string>

#include "core/json.hpp"
#include "core/status.hpp"
#include "memory/lib.hpp"

namespace velmo::memory {

inline constexpr const char* kUnsupportedVersion = "unsupported export version {}";
inline constexpr const char* kUnknownColumn = "table {} has no column named {}";

// Rows of one parameterless statement as objects of column name to value (keys ascending).
core::OJson export_rows(core::sql::Db& db, const std::string& statement);

core::Result<core::OJson> export_all(Memory& mem);
core::Result<core::Json> import_all(Memory& mem, const core::Json& payload);

}  // namespace velmo::memory
