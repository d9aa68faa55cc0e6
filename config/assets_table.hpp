#pragma once
// The generated table behind config/assets.hpp (entries sorted by path).
#include <cstddef>

#include "config/assets.hpp"

namespace velmo::assets::gen {
extern const Asset* const kEntries;
extern const size_t kCount;
extern const std::string_view* const kScriptHashes;
extern const size_t kScriptHashCount;
}  // namespace velmo::assets::gen
