// The host part of an address, read with libcurl's own parser so that a check made on it sees the
// host the client will connect to.
#include <curl/curl.h>

#include <memory>

#include "platform/http.hpp"

namespace velmo::platform {

std::optional<std::string> http_url_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, decltype(&curl_free)> host(raw, curl_free);
  std::string out = host.get();
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velmo::platform
