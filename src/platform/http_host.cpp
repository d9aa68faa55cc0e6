// The host part of an address, read with libcurl's own parser so that a check made on it sees the
// host the client will connect to.
#include <memory>

#include "platform/curl_lib.hpp"
#include "platform/http.hpp"

namespace velmo::platform {

std::optional<std::string> http_url_host(const std::string& url) {
  // Without the library no address can be read, and none can be fetched either.
  const CurlLib* lib = curl_lib();
  if (!lib) return std::nullopt;
  std::unique_ptr<CURLU, decltype(lib->url_cleanup)> u(lib->url(), lib->url_cleanup);
  if (!u || lib->url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (lib->url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, decltype(lib->free)> host(raw, lib->free);
  std::string out = host.get();
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> http_library_error() {
  if (curl_lib()) return std::nullopt;
  return curl_lib_error();
}

}  // namespace velmo::platform
