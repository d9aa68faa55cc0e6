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
core::Status check_wire_text(std::string_view field, std::string_view value);

// The address without surrounding white space when it starts with http:// or https:// and holds
// no NUL, CR or LF; otherwise one of the texts above.
core::Result<std::string> checked_http_url(std::string_view url);

// One address without its user part, query and fragment.
std::string address_without_secrets(std::string_view url);

// `text` with the user part, the query and the fragment of every address in it removed: error texts
// name addresses, and these parts may hold keys.
std::string without_url_secrets(std::string_view text);

}  // namespace velmo::platform
