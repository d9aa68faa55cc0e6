#pragma once
// How the memory graph grows: entity, topic and edge upserts, and each edge's activity statistics
// over its eight most recent one-hour windows with a Bayes posterior for a sharp break.
//
// The upserts run on the caller's held connection and inside the caller's transaction; they start
// none of their own and hand SQLite failures back unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/lib.hpp"

namespace velmo::memory {

inline constexpr int kWindowSlots = 8;
inline constexpr int64_t kWindowMs = 3'600'000;
inline constexpr double kRatioSmoothing = 0.5;
inline constexpr double kRatioLow = 0.4;
inline constexpr double kRatioHigh = 2.5;
inline constexpr double kPriorAnomalous = 0.05;
inline constexpr double kFlagIfAnomalous = 0.85;
inline constexpr double kFlagIfNormal = 0.15;
// Posterior after a flagged / a normal window, computed from the fixed prior every time.
inline constexpr double kPosteriorFlagged =
    kPriorAnomalous * kFlagIfAnomalous /
    (kPriorAnomalous * kFlagIfAnomalous + (1 - kPriorAnomalous) * kFlagIfNormal);
inline constexpr double kPosteriorNormal =
    kPriorAnomalous * (1 - kFlagIfAnomalous) /
    (kPriorAnomalous * (1 - kFlagIfAnomalous) + (1 - kPriorAnomalous) * (1 - kFlagIfNormal));
inline constexpr double kExposureDecayPerHour = 0.02;

struct SagState {
  std::optional<int64_t> first_seen_ms;
  std::vector<int64_t> window_counts;  // oldest first; the last slot is the current window
  int64_t current_window_start_ms = 0;
  double bayes_posterior = 0.0;
  int64_t interaction_count = 0;
  int64_t last_seen_ms = 0;
};

// One interaction at `now`. Counts of any other length than eight are first brought to eight
// slots (zeros in front, or the newest eight kept).
SagState update_edge_window(SagState s, int64_t now);

// "[a,b,...]" without spaces.
std::string window_counts_text(const std::vector<int64_t>& counts);
// A JSON array of signed 64-bit integers, or nullopt.
std::optional<std::vector<int64_t>> parse_window_counts(std::string_view text);

int64_t memory_upsert_entity(MemoryConn& c, std::string_view name, std::string_view kind, int64_t time,
                             const std::optional<std::string>& project_id);
int64_t memory_upsert_topic(MemoryConn& c, std::string_view label, int64_t time,
                            const std::optional<std::string>& project_id);
std::optional<int64_t> memory_entity_id_by_name(MemoryConn& c, std::string_view name);
void memory_upsert_edge(MemoryConn& c, std::string_view from_kind, int64_t from_id, std::string_view rel,
                        std::string_view to_kind, int64_t to_id, const std::optional<std::string>& role,
                        std::optional<double> delta_score, const std::optional<std::string>& polarity,
                        int64_t time);

}  // namespace velmo::memory
