#pragma once
// The memory commands' own work on the active profile: turn ingest, notes, sweep, and the views
// that carry their own statements. Each takes the active connection and holds it throughout.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/status.hpp"
#include "memory/lib.hpp"
#include "memory/records.hpp"

namespace velmo::memory_cmd {

inline constexpr const char* kMemoryError = "memory error: {}";
inline constexpr const char* kUnknownPath = "unknown path";
inline constexpr const char* kTopicContentRequired = "topic and content are required";

// Creates the memory folder under `app_data_dir` and opens the profile there.
core::Status open_profile(memory::Memory& mem, const std::string& app_data_dir, std::string_view user_id);

// The new turn's id; -1 for a private turn (nothing touched).
core::Result<int64_t> ingest_turn(memory::Memory& mem, const memory::TurnRecord& turn, const memory::DigestPayload& digest);
core::Result<core::Json> note(memory::Memory& mem, std::string_view topic, std::string_view content, const std::optional<std::string>& kind);
core::Result<core::Json> session_summary(memory::Memory& mem, std::string_view session_id);
core::Status sweep(memory::Memory& mem);

core::Json context_for(memory::Memory& mem, std::string_view query, std::optional<int64_t> k);
core::Result<core::Json> find_related(memory::Memory& mem, std::string_view name, std::optional<int64_t> hops);
core::Result<core::Json> stance(memory::Memory& mem, std::string_view topic_label);
core::Result<core::Json> recent(memory::Memory& mem, std::string_view range, const std::optional<std::string>& surface, std::optional<int64_t> k);
core::Result<core::Json> sessions_with_intent(memory::Memory& mem, std::string_view intent, const std::optional<std::string>& range);
core::Result<core::Json> by_project(memory::Memory& mem, std::string_view project_id, std::optional<int64_t> k);
core::Result<core::Json> stats(memory::Memory& mem);

}  // namespace velmo::memory_cmd
