#pragma once
// Full-text recall over the turn, entity and topic indexes of the active profile.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/status.hpp"

namespace velmo::memory {

class Memory;  // memory/lib.hpp

// Letters, digits (Unicode), space, "-" and "_" pass; every other character becomes one space.
std::string fts_clean_query(std::string_view query);
// Splits at white space and writes each piece as an FTS5 string, joined with " OR ".
std::string fts_quote_tokens(std::string_view cleaned);

// {turns, entities, topics}; takes and releases the active connection itself.
core::Result<core::Json> recall_fts(Memory& mem, std::string_view query, std::optional<int64_t> k, std::optional<int64_t> since_days);

}  // namespace velmo::memory
