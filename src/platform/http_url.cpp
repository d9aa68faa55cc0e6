#include "platform/http_url.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/text.hpp"

namespace velmo::platform {

Status check_wire_text(std::string_view field, std::string_view value) {
  if (has_nul(value)) return Status::error(nul_field_text(field));
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return Status::error(velmo::format(kLineBreakFieldText, field));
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

}  // namespace velmo::platform
