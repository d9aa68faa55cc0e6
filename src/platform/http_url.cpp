#include "platform/http_url.hpp"

#include "core/text.hpp"

namespace velmo::platform {

Result<std::string> checked_http_url(std::string_view url) {
  std::string u(text::trim(url));
  if (u.empty()) return Result<std::string>::error(kEmptyUrl);
  if (!u.starts_with("http://") && !u.starts_with("https://")) return Result<std::string>::error(kOnlyHttpUrls);
  return u;
}

}  // namespace velmo::platform
