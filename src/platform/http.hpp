#pragma once
// A blocking HTTP client: one exchange per send, redirects followed by the client itself so that
// it decides which headers travel to another origin.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Stops a transfer from another thread: once abort() is called, the send in progress (or the next
// one) closes its connection at once and ends with kHttpCancelled, as its failure before the
// response head or as the response's read_error after it.
class HttpAbort {
 public:
  void abort() {
    core::MutexLock lock(mu_);
    aborted_ = true;
    if (waker_) waker_();
  }
  bool aborted() const {
    core::MutexLock lock(mu_);
    return aborted_;
  }
  // The client's side: how to wake the running transfer (empty once it has ended). The waker is
  // called under the lock, so it is never called after it has been cleared.
  void set_waker(std::function<void()> wake) {
    core::MutexLock lock(mu_);
    waker_ = std::move(wake);
  }

 private:
  mutable core::Mutex mu_;
  bool aborted_ GUARDED_BY(mu_) = false;
  std::function<void()> waker_ GUARDED_BY(mu_);
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after the client's defaults.
  HttpHeaders headers;
  // A body to send (POST); absent for none.
  std::optional<std::string> body;
  // Added as Content-Type when the body is sent and `headers` has no Content-Type of their own.
  std::string default_content_type;
  std::chrono::milliseconds connect_timeout{10000};
  // Bounds each wait for data once connected; nothing bounds the whole exchange. Zero is refused.
  std::chrono::milliseconds read_timeout{20000};
  // Body bytes kept; the rest of the body is neither read nor reported.
  size_t body_cap = 3000001;
  // A chain of this many redirects is followed; one more redirect response fails the request.
  int max_redirects = 4;
  // Caller headers may carry keys: on a redirect to another origin (scheme, host, port) they are
  // dropped unless this is set.
  bool headers_cross_origin = false;
  // Consulted before each redirect is followed; false fails the request without contacting the
  // new address (callers that bound where requests may go).
  std::function<bool(const std::string& next_url)> allow_redirect;
  // Streaming: when set, the final response's status and headers are handed over as soon as they
  // arrive, and its body goes to `on_chunk` piece by piece instead of into `body` (still bounded
  // by body_cap). `on_chunk` answering false stops the transfer (read_error "cancelled").
  std::function<void(uint16_t status, const HttpHeaders& headers)> on_head;
  // Streaming: the final response's address (after redirects), handed over just before `on_head`.
  std::function<void(const std::string& final_url)> on_final_url;
  std::function<bool(std::string_view chunk)> on_chunk;
  // Set to stop the transfer from another thread (see HttpAbort).
  std::shared_ptr<HttpAbort> abort;
  // When set, the body is read into this string's memory (its text dropped, its room used), which
  // is left empty: a caller that reads big bodies again and again hands in the last one's.
  std::string* body_storage = nullptr;
};

struct HttpResponse {
  uint16_t status = 0;
  // The address of the final response, and the address first requested.
  std::string final_url;
  std::string first_url;
  int redirects = 0;
  HttpHeaders headers;  // of the final response
  std::string body;     // at most body_cap bytes
  bool body_capped = false;
  // Set when the response arrived but reading its body failed; `body` holds what was read.
  std::optional<std::string> read_error;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A response of any status (400 and above included), or the reason none was obtained.
  virtual core::Result<HttpResponse> send(const HttpRequest& req) = 0;
};

inline constexpr const char* kHttpCancelled = "cancelled";
inline constexpr const char* kRedirectRefused = "redirect refused: {}";

// The real client on libcurl (system trust store); each send uses a fresh connection.
std::shared_ptr<HttpClient> curl_http_client();
// The same, trusting only the certificates of this PEM file (a private certificate authority).
std::shared_ptr<HttpClient> curl_http_client_with_ca(std::string ca_file);

// The host an address names, as the client will connect to it (numeric IPv4 forms written as
// dotted quads, IPv6 addresses in brackets, names lower-cased), or nullopt when the address does
// not parse.
std::optional<std::string> http_url_host(const std::string& url);
// Why no address can be read nor request sent in this run (the HTTP library could not be loaded,
// the loader's reason); nullopt once it has loaded.
std::optional<std::string> http_library_error();

// ASCII case-insensitive equality (header names).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace velmo::platform
