#pragma once
// One conversation turn and its digest, as the interface sends them to the ingest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmo::memory {

struct TurnRecord {
  std::string session_id;
  std::string surface;
  std::string ts;
  std::optional<std::string> user_gist;
  std::optional<std::string> assistant_gist;
  std::optional<std::string> intent;
  std::optional<std::string> outcome;
  int64_t token_in = 0;
  int64_t token_out = 0;
  std::string provider;
  std::string model;
  bool is_private = false;
  std::optional<std::string> project_id;
};

struct Mention {
  std::string name;
  std::string kind;
  std::optional<std::string> role;
};

struct Relation {
  std::string from;
  std::string rel;
  std::string to;
};

struct StanceSignal {
  std::string topic;
  std::string position;
  std::string polarity;
};

struct TopicAdvance {
  std::string topic;
  double delta = 0.0;
};

struct LooseEndHint {
  std::string action;
  std::string topic;
  std::optional<std::string> gist;
};

struct DigestPayload {
  std::string turn_gist;
  std::vector<Mention> mentions;
  std::vector<Relation> relations;
  std::vector<StanceSignal> stance_signals;
  std::vector<TopicAdvance> topic_advances;
  std::optional<LooseEndHint> loose_end_hint;
};

// Value readers for the argument reader: throw ValueError with the JSON reader's reason.
TurnRecord read_turn_record(const core::Json& v);
DigestPayload read_digest_payload(const core::Json& v);

// An RFC 3339 date-time as epoch milliseconds (sub-millisecond digits dropped); nullopt when the
// text is not one.
std::optional<int64_t> parse_rfc3339_ms(std::string_view s);

}  // namespace velmo::memory
