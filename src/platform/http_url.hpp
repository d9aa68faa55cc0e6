#pragma once
// The address check every outgoing HTTP command makes before it sends anything.
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace velmo::platform {

inline constexpr const char* kEmptyUrl = "empty url";
inline constexpr const char* kOnlyHttpUrls = "only http(s) urls allowed";

// The address without surrounding white space when it starts with http:// or https://; otherwise
// one of the texts above.
Result<std::string> checked_http_url(std::string_view url);

}  // namespace velmo::platform
