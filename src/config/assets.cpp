#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "config/assets_table.hpp"
#include "core/format.hpp"

namespace velmo::config::assets {

namespace {

constexpr std::string_view kIndexKey = "/index.html";
constexpr const char* kCorruptAsset = "corrupt asset stream: {}";

bool key_less(const Asset& a, const Asset& b) { return a.path < b.path; }

std::string_view extension_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

}  // namespace

Table::Table(std::vector<Asset> entries, std::vector<std::string_view> script_hashes)
    : entries_(std::move(entries)), hashes_(std::move(script_hashes)) {
  std::sort(entries_.begin(), entries_.end(), key_less);
}

const Asset* Table::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Asset& a, std::string_view k) { return a.path < k; });
  if (it == entries_.end() || it->path != key) return nullptr;
  return &*it;
}

const Asset* Table::resolve(std::string_view request_path) const {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return find(kIndexKey);
  // Keys are absolute; a request path always is too, but be lenient with a bare name.
  std::string path = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  if (const Asset* a = find(path)) return a;
  if (const Asset* a = find(path + ".html")) return a;
  if (const Asset* a = find(path + "/index.html")) return a;
  return find(kIndexKey);
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  const std::string_view ext = extension_of(path);
  for (const auto& [e, type] : kTypes) {
    if (iequals(e, ext)) return type;
  }
  return "application/octet-stream";
}

core::Result<std::string> decompress(const Asset& a) {
  std::string out(a.size, '\0');
  size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(a.brotli.size(), reinterpret_cast<const uint8_t*>(a.brotli.data()),
                                              &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != a.size) {
    return core::Status::error(core::format(kCorruptAsset, std::string(a.path)));
  }
  return out;
}

const Table& embedded() {
  static const Table table = [] {
    std::vector<Asset> entries;
    entries.reserve(gen::kCount);
    for (size_t i = 0; i < gen::kCount; ++i) {
      const gen::Entry& e = gen::kEntries[i];
      const auto* base = reinterpret_cast<const char*>(gen::kBlob) + e.offset;
      entries.push_back(Asset{e.path, std::string_view(base, e.size), content_type_for(e.path), e.usize});
    }
    std::vector<std::string_view> hashes(gen::kScriptHashes, gen::kScriptHashes + gen::kScriptHashCount);
    return Table(std::move(entries), std::move(hashes));
  }();
  return table;
}

const Asset* find(std::string_view key) { return embedded().find(key); }
std::span<const Asset> all() { return embedded().all(); }
std::span<const std::string_view> script_hashes() { return embedded().script_hashes(); }
const Asset* resolve(std::string_view request_path) { return embedded().resolve(request_path); }

}  // namespace velmo::config::assets
