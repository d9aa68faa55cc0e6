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
#include <string>

#include "core/json.hpp"
#include "core/thread_annotations.hpp"
#include "platform/http.hpp"
#include "plugins/resources.hpp"

namespace velmo::plugins {

inline constexpr const char* kFetchCancelled = "Request cancelled";
inline constexpr const char* kFetchUnknown = "unknown request: {}";
inline constexpr const char* kFetchFailed = "request failed: {}";

// The http scope of one caller, applied to an address (the first one and every redirect target).
using UrlRule = std::function<bool(const std::string& url)>;

class HttpFetches {
 public:
  // Requests take their ids from `ids`, which outlives this.
  HttpFetches(std::shared_ptr<platform::HttpClient> http, ResourceTable& ids);
  ~HttpFetches();

  // Runs http command `cmd` for a caller whose scope is `allowed` (what `fetch` checks its address
  // and redirects against); blocking (call off the UI thread). Throws CommandError.
  core::OJson run(const std::string& cmd, const std::string& full, const core::Json& args, const UrlRule& allowed)
      EXCLUDES(mu_);
  // Gives up request `rid` (its id was closed): a transfer in progress stops, and what it buffered
  // is let go.
  void close(uint64_t rid) EXCLUDES(mu_);
  // Gives up every request (the program is ending): calls waiting on one answer "Request cancelled".
  void cancel_all() EXCLUDES(mu_);

  struct Request;

 private:
  // The commands, each as its own step of a request's life.
  core::OJson fetch(const std::string& full, const core::Json& args, const UrlRule& allowed) EXCLUDES(mu_);
  core::OJson send(const std::string& full, const core::Json& args) EXCLUDES(mu_);
  core::OJson read_body(const std::string& full, const core::Json& args) EXCLUDES(mu_);
  core::OJson cancel_request(const std::string& full, const core::Json& args) EXCLUDES(mu_);
  std::shared_ptr<Request> take(const core::Json& args, const std::string& full, bool remove = false) EXCLUDES(mu_);
  // Forgets request `rid` and its id.
  void forget(uint64_t rid) REQUIRES(mu_);

  std::shared_ptr<platform::HttpClient> http_;
  ResourceTable& ids_;
  core::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<Request>> requests_ GUARDED_BY(mu_);
};

}  // namespace velmo::plugins
