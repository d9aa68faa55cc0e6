#pragma once
// Graph views over the entities and their entity-to-entity edges.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/status.hpp"

namespace velmo::memory {

class Memory;  // memory/lib.hpp

// Relations that link two entities.
inline constexpr std::string_view kEntityRelations[] = {"uses",        "conflicts_with", "depends_on",
                                                        "replaced_by", "involves",       "linked"};
bool is_entity_relation(std::string_view rel);

// Breadth-first walk of up to three hops over every entity-to-entity edge.
core::Result<core::Json> entity_neighborhood(Memory& mem, std::string_view name, std::optional<int64_t> hops);
// Connected groups of entities over the six entity relations.
core::Result<core::Json> clusters(Memory& mem, std::optional<int64_t> min_size);

}  // namespace velmo::memory
