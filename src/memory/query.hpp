#pragma once
// A read-only SELECT / WITH query of the caller's own over the memory tables.
//
// The SQL comes from a model, so the textual checks (kept for their messages) are backed by what
// SQLite itself enforces while the statement is prepared and run: an authorizer that admits only
// reads of the store's own tables, a deadline that interrupts a runaway statement, and a row cap
// applied while stepping whatever the text says about LIMIT. The statement runs on a read-only
// connection of its own on a worker, so its caller answers by the deadline even while one call
// inside SQLite runs on (the connection is interrupted and closed by the worker once that call
// returns), and the profile's shared connection stays free for the other commands meanwhile.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"
#include "core/thread_annotations.hpp"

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
inline constexpr const char* kQueryKilled = "query stopped by the kill switch";

// memory_query calls in progress in this process (tests wait for one to be running).
size_t queries_in_flight();

struct QueryOptions {
  int64_t deadline_ms = 2000;
  // The longest text or blob the statement may build is the larger of this and the size of the
  // store's files (longer ones fail with SQLite's "string or blob too big"): no value the store
  // holds is longer than its files, so every one can be read, while a value built out of nothing
  // (printf with a width of two billion) stays bounded by what the store could hold.
  int value_limit = 4 << 20;
  // The most bytes of text the answer may carry in all.
  size_t answer_limit = size_t{16} << 20;
  // Stops the query at once (the kill switch, quitting): it answers "row read: query stopped by
  // the kill switch", or quitting's text when `quitting` says so, and its statement is interrupted.
  // None: only the deadline stops it.
  std::stop_token stop;
  std::function<bool()> quitting;
};

// The textual guard alone: the refusal answer, or nullopt when the text passes.
std::optional<core::Json> query_guard(std::string_view sql);

core::Result<core::Json> memory_query(Memory& mem, std::string_view sql, std::optional<int64_t> limit, const QueryOptions& opts = {});

}  // namespace velmo::memory
