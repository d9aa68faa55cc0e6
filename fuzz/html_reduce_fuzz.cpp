// The reduction of fetched pages: any bytes give a title, a text of bounded length and at most
// kMaxLinks links; the string helpers it is built from are run on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo::web;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  // The first line, when short, is the page's address (links resolve against it).
  std::string_view url = "https://example.org/a/b?c";
  std::string_view body = html;
  if (const size_t nl = html.find('\n'); nl != std::string_view::npos && nl < 200) {
    url = html.substr(0, nl);
    body = html.substr(nl + 1);
  }
  const ReducedPage page = reduce_html(body, url);
  if (page.links.size() > kMaxLinks) std::abort();
  (void)strip_html_tags(body);
  (void)collapse_whitespace(body);
  (void)truncate_chars(body, 7);
  (void)extract_attr(body, "href");
  (void)find_ascii_ci(body, "</TITLE", size / 2);
  (void)percent_decode(body);
  (void)resolve_href(url, body.substr(0, 300));
  return 0;
}
