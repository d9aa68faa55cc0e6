#pragma once
// A read-only SELECT / WITH query of the caller's own over the memory tables.
//
// The SQL comes from a model, so the textual checks (kept for their messages) are backed by what
// SQLite itself enforces while the statement is prepared and run: an authorizer that admits only
// reads of the store's own tables, a deadline that interrupts a runaway statement, and a row cap
// applied while stepping whatever the text says about LIMIT. Values and the answer are bounded in
// bytes as well, so that the deadline also holds for a few huge values.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace velmo::memory {

class Memory;  // memory/lib.hpp

inline constexpr const char* kOnlySelect = "only SELECT / WITH queries are allowed";
inline constexpr const char* kBannedToken = "banned token in query: {}";
inline constexpr const char* kTableNotAllowed = "table '{}' not allowed";
inline constexpr const char* kPrepareFailed = "prepare failed: {}";
inline constexpr const char* kQueryFailed = "query failed: {}";
inline constexpr const char* kRowRead = "row read: {}";
inline constexpr const char* kQueryStopped = "query stopped after {} ms";
inline constexpr const char* kWrongParamCount = "Wrong number of parameters passed to query. Got 0, needed {}";
inline constexpr const char* kAnswerTooLarge = "answer larger than {} bytes";

struct QueryOptions {
  int64_t deadline_ms = 2000;
  // The longest text or blob the statement may make (longer ones fail with SQLite's "string or
  // blob too big"): one huge value would otherwise run past the deadline within a single step.
  int value_limit = 4 << 20;
  // The most bytes of text the answer may carry in all.
  size_t answer_limit = size_t{16} << 20;
};

// The textual guard alone: the refusal answer, or nullopt when the text passes.
std::optional<Json> query_guard(std::string_view sql);

Json memory_query(Memory& mem, std::string_view sql, std::optional<int64_t> limit, const QueryOptions& opts = {});

}  // namespace velmo::memory
