#pragma once
// Read-only views of the memory store: counts as of a moment, entities by kind, loose ends, warm
// topics, one entity in detail and the anomaly report. Each takes the active connection itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"

namespace velmo::memory {

class Memory;  // memory/lib.hpp

inline constexpr int64_t kDayMs = 86'400'000;

// Start of a range code ("today", "1w", "1m", "3m"; anything else 30 days) counted back from now.
int64_t range_start_ms(const Memory& mem, std::string_view code);

core::Result<core::Json> stats_at(Memory& mem, int64_t as_of_ms);
core::Result<core::Json> by_kind(Memory& mem, std::string_view kind, const std::optional<std::string>& project_id, std::optional<int64_t> k);
core::Result<core::Json> open_loose_ends(Memory& mem, const std::optional<std::string>& match_text, std::optional<int64_t> limit);
core::Result<core::Json> warm_topics(Memory& mem, std::optional<int64_t> k);

core::Result<core::Json> entity_detail(Memory& mem, std::string_view name, std::optional<int64_t> since_days);

// The `explain` statistics of window counts, or null with fewer than two entries.
core::Json window_explain(const std::vector<int64_t>& counts);
core::Result<core::Json> anomaly_report(Memory& mem, std::optional<double> threshold, std::optional<int64_t> limit);

}  // namespace velmo::memory
