#include "platform/http_url.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/text.hpp"

using namespace velmo::core;

namespace velmo::platform {

Status check_wire_text(std::string_view field, std::string_view value) {
  if (has_nul(value)) return Status::error(nul_field_text(field));
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return Status::error(core::format(kLineBreakFieldText, field));
  return Status::ok();
}

Result<std::string> checked_http_url(std::string_view url) {
  // A NUL first, so that nothing is judged on a text the transport would read differently.
  if (has_nul(url)) return Result<std::string>::error(nul_field_text("url"));
  std::string u(text::trim(url));
  if (u.empty()) return Result<std::string>::error(kEmptyUrl);
  if (!u.starts_with("http://") && !u.starts_with("https://")) return Result<std::string>::error(kOnlyHttpUrls);
  if (auto checked = check_wire_text("url", u); !checked) return checked;
  return u;
}

std::string address_without_secrets(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t host = scheme + 3;
  const size_t at = url.substr(host, url.find('/', host) - host).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

std::string without_url_secrets(std::string_view text) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '"' && text[end] != '\'')
      ++end;
    std::string_view addr = text.substr(start, end - start);
    // user:password@ before the host
    size_t slash = addr.find_first_of("/?#");
    size_t at = addr.substr(0, slash).rfind('@');
    if (at != std::string_view::npos) addr.remove_prefix(at + 1);
    size_t query = addr.find_first_of("?#");
    if (query != std::string_view::npos) addr = addr.substr(0, query);
    out.append(text.substr(i, start - i));
    out.append(addr);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace velmo::platform
