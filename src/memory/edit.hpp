#pragma once
// Corrections by the user: forget a name, rename or merge an entity, pin and archive entities.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/status.hpp"

namespace velmo::memory {

class Memory;  // memory/lib.hpp

inline constexpr const char* kFromToRequired = "from and to required";
inline constexpr const char* kFromEqualsTo = "from == to";
inline constexpr const char* kFromNotFound = "from entity not found";
inline constexpr const char* kTurnTimeUnreadable = "ts is not an RFC 3339 time";

core::Result<core::Json> forget(Memory& mem, std::string_view name);
// Takes back the turns a session stored at `ts` (a question the user replaced in the chat): the
// turns and every edge that touches them. What they taught elsewhere (entities, topics) stays.
core::Result<core::Json> forget_turn(Memory& mem, std::string_view session_id, std::string_view ts);
core::Result<core::Json> rename_entity(Memory& mem, std::string_view from, std::string_view to);
core::Result<core::Json> set_pin(Memory& mem, std::string_view name, bool pinned);
core::Result<core::Json> set_archived(Memory& mem, std::string_view name, bool archived);
core::Result<core::Json> list_archived(Memory& mem, std::optional<int64_t> k);

}  // namespace velmo::memory
