#pragma once
// The generated table behind config/assets.hpp: written by ui/scripts/pack-assets.mjs (or empty when
// the interface was not built). Entries are sorted by key in byte order; each names one brotli
// stream inside the blob.
#include <cstddef>
#include <string_view>

namespace velmo::config::assets::gen {

struct Entry {
  std::string_view path;  // key, e.g. "/index.html"
  size_t offset;          // of the compressed stream in the blob
  size_t size;            // compressed bytes
  size_t usize;           // the file's own size
};

extern const Entry* const kEntries;
extern const size_t kCount;
extern const unsigned char* const kBlob;  // null when the table is empty
extern const size_t kBlobSize;
extern const std::string_view* const kScriptHashes;
extern const size_t kScriptHashCount;

}  // namespace velmo::config::assets::gen
