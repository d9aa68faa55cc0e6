#pragma once
// Many HTTP exchanges at once on the one thread that runs the loop: an exchange waiting on the
// network holds no thread of its own (the model relay's open streams wait here).
#include <functional>
#include <memory>
#include <stop_token>

#include "core/status.hpp"
#include "platform/http.hpp"

namespace velmo::platform {

using HttpDone = std::function<void(core::Result<HttpResponse>)>;

// Everything but run() may be called from any thread.
class HttpLoop {
 public:
  virtual ~HttpLoop() = default;
  // Hands an exchange over; `done` is called exactly once with what HttpClient::send() would
  // answer, on the loop's thread (or on the caller's, at once, for a request refused before
  // anything is sent and once the loop has stopped, which answers kHttpCancelled). `req.abort`
  // stops it as it stops send().
  virtual void start(HttpRequest req, HttpDone done) = 0;
  // Drives the exchanges until `stop` is requested; those still running then end with
  // kHttpCancelled, as does every later start().
  virtual void run(std::stop_token stop) = 0;
};

// A loop for the exchanges of `client`: libcurl's multi interface for the real client; for any
// other (test doubles, which answer at once) each exchange runs through send() on the thread that
// starts it. The client outlives the loop.
std::unique_ptr<HttpLoop> make_http_loop(HttpClient& client);

}  // namespace velmo::platform
