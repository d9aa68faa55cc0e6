#pragma once
// The address check every outgoing HTTP command makes before it sends anything.
#include <optional>
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace velmo::platform {

inline constexpr const char* kEmptyUrl = "empty url";
inline constexpr const char* kOnlyHttpUrls = "only http(s) urls allowed";
// The field's name is inserted ("url", "header"); a NUL gets the shared NUL text instead.
inline constexpr const char* kLineBreakFieldText = "{} contains a CR or LF character";

// Whether `value` can go out in a request line or a header as it stands: a NUL would cut it where
// the transport reads a C string, a CR or LF would end the line early and start another. The error
// texts are "{field} contains a NUL character" and the one above.
Status check_wire_text(std::string_view field, std::string_view value);

// The address without surrounding white space when it starts with http:// or https:// and holds
// no NUL, CR or LF; otherwise one of the texts above.
Result<std::string> checked_http_url(std::string_view url);

}  // namespace velmo::platform
