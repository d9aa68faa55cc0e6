#pragma once
// The embedded web interface: every file of ui/dist, each one brotli stream, keyed by its absolute
// path ("/index.html", "/assets/x.js"). Generated at build time (cmake/ui_assets.cmake).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"

namespace velmo::config::assets {

struct Asset {
  std::string_view path;          // key, e.g. "/index.html"
  std::string_view brotli;        // compressed bytes
  std::string_view content_type;  // "text/html", "text/javascript", ...
  size_t size = 0;                // uncompressed bytes
};

// Placeholder in a page's inline <style nonce="..."> that the server replaces per response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMO_STYLE_NONCE__";

// A read-only table of assets sorted by key (byte order). The program embeds one (embedded());
// tests build others from a packed folder.
class Table {
 public:
  Table() = default;
  // `entries` need not be sorted; their views must outlive the table.
  Table(std::vector<Asset> entries, std::vector<std::string_view> script_hashes);

  // Exact-key lookup; null when the key is not in the table.
  const Asset* find(std::string_view key) const;
  // The page-protocol fallback chain: one trailing "/" dropped, "" -> "/index.html", then the
  // path, path + ".html", path + "/index.html", finally "/index.html". Null only when the table
  // has no "/index.html".
  const Asset* resolve(std::string_view request_path) const;

  std::span<const Asset> all() const { return entries_; }
  std::span<const std::string_view> script_hashes() const { return hashes_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Asset> entries_;
  std::vector<std::string_view> hashes_;
};

// The table built into the program.
const Table& embedded();

// Shortcuts on embedded().
const Asset* find(std::string_view key);
std::span<const Asset> all();
std::span<const std::string_view> script_hashes();
const Asset* resolve(std::string_view request_path);

// The content type for a key, by its extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view path);

// The file's bytes; fails when the stream is corrupt or not the recorded size.
core::Result<std::string> decompress(const Asset& a);

}  // namespace velmo::config::assets
