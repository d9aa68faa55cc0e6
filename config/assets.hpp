#pragma once
// The embedded web interface: every file of ui/dist, each one brotli stream, keyed by its absolute
// path ("/index.html", "/assets/x.js"). Generated at build time (cmake/ui_assets.cmake).
#include <span>
#include <string>
#include <string_view>

namespace velmo::assets {

struct Asset {
  std::string_view path;          // key, e.g. "/index.html"
  std::string_view brotli;        // compressed bytes
  std::string_view content_type;  // "text/html", "text/javascript", ...
};

// Exact-key lookup; null when the key is not in the table.
const Asset* find(std::string_view key);
// Every entry, in key order.
std::span<const Asset> all();
// "'sha256-...'" of every script module, for the pages' script-src.
std::span<const std::string_view> script_hashes();

// The page-protocol fallback chain: one trailing "/" dropped, "" -> index.html, then the path,
// path + ".html", path + "/index.html", finally "/index.html". Null only when the table is empty.
const Asset* resolve(std::string_view request_path);

// The file's bytes; throws std::runtime_error when the stream is corrupt.
std::string decompress(const Asset& a);

}  // namespace velmo::assets
