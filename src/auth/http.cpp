#include "auth/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace velmo::auth {

namespace {
constexpr const char* kUnsendableUrl = "invalid url: contains a NUL, CR or LF character";
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}
}  // namespace

AccountReply account_request(const std::string& method, const std::string& url, const Json& body, long timeout_ms,
                             const std::optional<std::string>& user_agent) {
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  AccountReply out;
  // libcurl reads the address as a C string: one with a NUL would be sent cut, one with a line
  // break would split the request line.
  if (url.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    out.transport_error = kUnsendableUrl;
    return out;
  }
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) {
    out.transport_error = "could not create an HTTP request";
    return out;
  }
  std::string payload = dump_json(body);  // Json keeps its keys sorted
  curl_slist* raw = curl_slist_append(nullptr, "content-type: application/json");
  if (user_agent) raw = curl_slist_append(raw, ("user-agent: " + *user_agent).c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &out.body);
  CURLcode rc = curl_easy_perform(c.get());
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &out.status);
  if (rc != CURLE_OK) {
    out.transport_error = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    if (out.status == 0) return out;
    // A status arrived but the body did not finish (e.g. the time limit while reading).
  }
  return out;
}

}  // namespace velmo::auth
