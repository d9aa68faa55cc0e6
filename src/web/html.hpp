#pragma once
// Plain string work over raw HTML: no parser, no DOM. Every step is a forward pass with ASCII
// lower-case copies for case-insensitive search, so results are the same byte for byte wherever
// the markup is broken.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::web {

// The mark appended to a text cut short.
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // U+2026

// Drops every tag ("<" through the next ">"), then decodes the entities.
std::string strip_html_tags(std::string_view s);
// &amp; &lt; &gt; &quot; &#39; &#x27; &nbsp;, one after the other in that order; nothing else.
std::string decode_html_entities(std::string_view s);
// Each run of White_Space characters becomes one space; trimmed at both ends.
std::string collapse_whitespace(std::string_view s);
// Trimmed; when longer than max characters, its first max characters and the cut mark.
std::string truncate_chars(std::string_view s, size_t max);
// The value of name="..." (double quotes only) at its first case-insensitive occurrence.
std::optional<std::string> extract_attr(std::string_view s, std::string_view name);
// First offset (at or after `from`) where needle matches with A-Z folded; none for an empty needle.
std::optional<size_t> find_ascii_ci(std::string_view hay, std::string_view needle, size_t from = 0);
// Form-style: "+" is a space, %XX a byte; anything else as is. Invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view s);

std::string ascii_lower(std::string_view s);
// The text with the script, style, noscript, nav, footer, svg and template elements removed.
std::string remove_blocks(std::string_view s);

struct PageLink {
  std::string text;
  std::string href;
};
struct ReducedPage {
  std::string title;
  std::string text;
  std::vector<PageLink> links;
};
inline constexpr size_t kMaxTextChars = 12000;
inline constexpr size_t kMaxLinkTextChars = 120;
inline constexpr size_t kMaxLinks = 40;

// An href resolved against the page's final address.
std::string resolve_href(std::string_view final_url, std::string_view href);
// Title, readable text and links of a page (already decoded to UTF-8).
ReducedPage reduce_html(std::string_view html, std::string_view final_url);

}  // namespace velmo::web
