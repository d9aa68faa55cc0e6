#pragma once
// The account service's one request shape: a JSON body, a whole-exchange time limit, no
// authorisation header. A small libcurl client private to this library.
#include <optional>
#include <stop_token>
#include <string>

#include "core/json.hpp"

namespace velmo::auth {

struct AccountReply {
  std::optional<std::string> transport_error;  // set when no final status arrived
  long status = 0;
  std::string body;
  // `stop` ended the exchange (or kept it from starting): nothing else here counts.
  bool stopped = false;
};

// Sends `body` (written compact with keys in byte order) with content-type application/json. A
// stop of `stop` ends the exchange at once, whatever it waits on.
AccountReply account_request(const std::string& method, const std::string& url, const core::Json& body, long timeout_ms,
                             const std::optional<std::string>& user_agent = std::nullopt, std::stop_token stop = {});

}  // namespace velmo::auth
