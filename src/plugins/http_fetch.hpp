#pragma once
// The http family: requests the shell makes for a page, within the http scope, with the response
// body streamed to the page in chunks.
//   fetch {clientConfig: {method?, url, headers?: [[name, value]], data?: [bytes] | text,
//          connectTimeout?, maxRedirections?}} -> rid
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]], rid} once the headers
//          have arrived
//   fetch_read_body {rid} -> the next chunk as [bytes], or null after the last one
//   fetch_cancel {rid}, fetch_cancel_body {rid} -> null
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "platform/http.hpp"

namespace velmo::plugins {

inline constexpr const char* kFetchCancelled = "Request cancelled";
inline constexpr const char* kFetchUnknown = "unknown request: {}";
inline constexpr const char* kFetchFailed = "request failed: {}";

class HttpFetches {
 public:
  // `allowed` applies the http scope to an address (the first one and every redirect target).
  HttpFetches(std::shared_ptr<platform::HttpClient> http, std::function<bool(const std::string& url)> allowed);
  ~HttpFetches();

  // Runs http command `cmd`; blocking (call off the UI thread). Throws CommandError.
  OJson run(const std::string& cmd, const std::string& full, const Json& args);

  struct Request;

 private:
  std::shared_ptr<Request> take(const Json& args, const std::string& full, bool remove = false);

  std::shared_ptr<platform::HttpClient> http_;
  std::function<bool(const std::string&)> allowed_;
  std::mutex mu_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, std::shared_ptr<Request>> requests_;
};

}  // namespace velmo::plugins
