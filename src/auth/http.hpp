#pragma once
// The account service's one request shape: a JSON body, a whole-exchange time limit, no
// authorisation header. A small libcurl client private to this library.
#include <optional>
#include <string>

#include "core/json.hpp"

namespace velmo::auth {

struct AccountReply {
  std::optional<std::string> transport_error;  // set when no final status arrived
  long status = 0;
  std::string body;
};

// Sends `body` (written compact with keys in byte order) with content-type application/json.
AccountReply account_request(const std::string& method, const std::string& url, const core::Json& body, long timeout_ms,
                             const std::optional<std::string>& user_agent = std::nullopt);

}  // namespace velmo::auth
