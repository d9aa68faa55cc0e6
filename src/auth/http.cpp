#include "auth/http.hpp"

#include <memory>
#include <string_view>

#include "core/format.hpp"
#include "platform/curl_lib.hpp"

using namespace velmo::core;

namespace velmo::auth {

namespace {
constexpr const char* kUnsendableUrl = "invalid url: contains a NUL, CR or LF character";
// Handles are only made once the library has loaded.
const platform::CurlLib& lib() { return *platform::curl_lib(); }
struct CurlDeleter {
  void operator()(CURL* c) const { lib().easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { lib().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};
size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// How long one wait for the network lasts at most; a stop wakes it at once.
constexpr int kPollMs = 1000;

// Runs the exchange of `easy` to its end, or until `stop` is stopped (then `stopped` is set and
// the exchange is dropped). Answers what curl_easy_perform would.
CURLcode perform_until_stopped(CURL* easy, const std::stop_token& stop, bool& stopped) {
  std::unique_ptr<CURLM, MultiDeleter> multi(lib().multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (lib().multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    // Ends before the multi handle goes: a stop running it now is waited for.
    std::stop_callback on_stop(stop, [m = multi.get()] { lib().multi_wakeup(m); });
    for (;;) {
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      int running = 0;
      if (CURLMcode mc = lib().multi_perform(multi.get(), &running); mc != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        result = CURLE_RECV_ERROR;
        while (CURLMsg* msg = lib().multi_info_read(multi.get(), &left))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        break;
      }
      lib().multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
  }
  lib().multi_remove_handle(multi.get(), easy);
  return result;
}
}  // namespace

AccountReply account_request(const std::string& method, const std::string& url, const Json& body, long timeout_ms,
                             const std::optional<std::string>& user_agent, std::stop_token stop) {
  AccountReply out;
  if (stop.stop_requested()) {
    out.stopped = true;
    return out;
  }
  if (!platform::curl_lib()) {
    out.transport_error = platform::curl_lib_error();
    return out;
  }
  // libcurl reads the address as a C string: one with a NUL would be sent cut, one with a line
  // break would split the request line.
  if (url.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    out.transport_error = kUnsendableUrl;
    return out;
  }
  std::unique_ptr<CURL, CurlDeleter> c(lib().easy_init());
  if (!c) {
    out.transport_error = "could not create an HTTP request";
    return out;
  }
  std::string payload = dump_json(body);  // Json keeps its keys sorted
  curl_slist* raw = lib().slist_append(nullptr, "content-type: application/json");
  if (user_agent) raw = lib().slist_append(raw, ("user-agent: " + *user_agent).c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  char err[CURL_ERROR_SIZE] = {0};
  platform::CurlSettings set(c.get());
  VELMO_CURL_SET(set, CURLOPT_URL, url.c_str());
  VELMO_CURL_SET(set, CURLOPT_CUSTOMREQUEST, method.c_str());
  VELMO_CURL_SET(set, CURLOPT_POSTFIELDS, payload.c_str());
  VELMO_CURL_SET(set, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  VELMO_CURL_SET(set, CURLOPT_HTTPHEADER, headers.get());
  VELMO_CURL_SET(set, CURLOPT_TIMEOUT_MS, timeout_ms);
  VELMO_CURL_SET(set, CURLOPT_NOSIGNAL, 1L);
  VELMO_CURL_SET(set, CURLOPT_PROTOCOLS_STR, "http,https");
  VELMO_CURL_SET(set, CURLOPT_ERRORBUFFER, err);
  VELMO_CURL_SET(set, CURLOPT_WRITEFUNCTION, collect);
  VELMO_CURL_SET(set, CURLOPT_WRITEDATA, &out.body);
  if (set.refused()) {
    out.transport_error = *set.refused();
    return out;
  }
  CURLcode rc = stop.stop_possible() ? perform_until_stopped(c.get(), stop, out.stopped) : lib().easy_perform(c.get());
  if (out.stopped) {
    out.body.clear();
    return out;
  }
  lib().easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &out.status);
  if (rc != CURLE_OK) {
    out.transport_error = err[0] ? std::string(err) : std::string(lib().easy_strerror(rc));
    if (out.status == 0) return out;
    // A status arrived but the body did not finish (e.g. the time limit while reading).
  }
  return out;
}

}  // namespace velmo::auth
