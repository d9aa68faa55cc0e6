#pragma once
// Embedding vectors of turns and entities (computed by the interface), and recall by cosine.
//
// Semantic recall compares the query with every stored vector of the chosen kinds. To keep that
// fast as the store grows, each connection keeps the decoded vectors in memory. The cache holds
// exactly what decoding the stored texts gives, in the order the table scan yields them, so it
// changes no answer; it is rebuilt when another connection committed (PRAGMA data_version) and
// dropped or patched by every write of this program that touches an embedding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"
#include "memory/lib.hpp"

namespace velmo::memory {

inline constexpr const char* kEmptyVector = "empty vector";
inline constexpr const char* kBadTargetKind = "target_kind must be 'turn' or 'entity'";
inline constexpr const char* kNonFiniteVector = "vector components must be finite numbers";

// Decoded vectors of one table, ascending by row id.
struct VectorSet {
  bool valid = false;
  std::vector<int64_t> ids;
  std::vector<size_t> offsets;  // into data
  std::vector<uint32_t> dims;   // 0: the stored text did not decode
  std::vector<float> norms;     // max(sqrt(sum of squares), 1e-6)
  std::vector<float> data;

  void clear();
  // Replaces or inserts one row's vector.
  void put(int64_t id, const std::vector<float>& v);
  void erase(int64_t id);
};

struct VectorCache {
  VectorSet turn;
  VectorSet entity;
  std::optional<int64_t> data_version;
  void clear() {
    turn.clear();
    entity.clear();
    data_version.reset();
  }
};

// Reads a JSON number as the nearest single-precision value (beyond the range: infinite).
float to_f32(double d);
// A vector as stored: "[c1,c2,...]" with each component's shortest single-precision text.
std::string vector_text(const std::vector<float>& v);
// A stored text back as a vector; nullopt when it does not decode (bad JSON, null or other values).
std::optional<std::vector<float>> parse_vector_text(std::string_view text);

core::Result<core::Json> store_embedding(Memory& mem, std::string_view target_kind, int64_t target_id, const std::vector<float>& vector);
core::Result<core::Json> semantic_recall(Memory& mem, const std::vector<float>& query, std::optional<int64_t> k,
                     const std::optional<std::string>& kind);
core::Result<core::Json> embedding_coverage(Memory& mem);
core::Result<core::Json> needs_embedding(Memory& mem, std::optional<int64_t> limit);

// Drops the decoded vectors of this connection (after writes that touch embeddings wholesale).
void invalidate_vectors(MemoryConn& c);

}  // namespace velmo::memory
