#pragma once
// A small HTTP/1.1 server for browser mode: one event-loop thread owns every socket (accepting,
// reading request heads and bodies, writing answers and event streams, all non-blocking), and
// complete requests are handed to a few worker threads. A connection costs a descriptor and a
// buffer, never a thread, so slow or idle clients cannot starve the others; each phase of a
// request has a deadline.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::serve {

struct ListenAddress;

namespace http {

inline constexpr const char* kBadRequest = "bad request\n";
inline constexpr const char* kHeadersTooLarge = "request header fields too large\n";
inline constexpr const char* kBodyTooLarge = "payload too large\n";
inline constexpr const char* kServerBusy = "server busy\n";

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded
  std::string version;
  Fields headers;
  Fields params;  // the query, decoded
  std::string body;

  // Header names compare without regard to case; the first of repeated fields counts.
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  bool has_param(std::string_view name) const;
  std::string get_param_value(std::string_view name) const;
};

// The frames of an open event stream. Destroyed when its connection ends.
class Stream {
 public:
  virtual ~Stream() = default;
  // What is ready to go out (possibly nothing); nullopt ends the stream.
  virtual std::optional<std::vector<std::string>> take() = 0;
  // True once the stream has to end even though its client has not taken what went out before
  // (a client that stopped reading): its connection closes at once.
  virtual bool ended() { return false; }
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  std::string content_type;
  // Set for an event stream: the answer goes out chunked, `body` first, then the stream's frames
  // for as long as the connection lasts.
  std::shared_ptr<Stream> stream;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void set_content(std::string content, std::string type) {
    body = std::move(content);
    content_type = std::move(type);
  }
};

// Sends the answer of one request; may be called from any thread, later than the handler returns.
// Calls after the first are ignored.
using Reply = std::function<void(Response)>;
using Handler = std::function<void(const Request&, const Reply&)>;
// Looks at a request's line and header fields before any of its body is read; an answer refuses
// the request: it is sent, and the connection closes with the body unread. Runs on the event-loop
// thread, so it must be quick.
using Screen = std::function<std::optional<Response>(const Request&)>;

class Server {
 public:
  struct Options {
    // From the first byte of a request (or from the connection's opening) to the end of its head.
    std::chrono::milliseconds header_timeout{10000};
    // From the end of the head to the end of the body.
    std::chrono::milliseconds body_timeout{60000};
    // How long a connection may stay idle between requests.
    std::chrono::milliseconds keep_alive_timeout{2000};
    // How long an answer may make no progress because the client does not read it.
    std::chrono::milliseconds write_timeout{30000};
    // A comment line on a quiet event stream this often keeps proxies and browsers from ending it.
    std::chrono::milliseconds stream_keep_alive{15000};
    size_t max_header_bytes = size_t{64} << 10;
    size_t max_body_bytes = size_t{256} << 20;
    // Bytes of request bodies that all connections, and the handlers still working on them, may
    // hold together. A body larger than this is refused with 413; one that does not fit beside
    // the others with 503.
    size_t body_budget = size_t{512} << 20;
    size_t workers = 4;
    Screen screen;
  };

  Server(Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the bound port, or nullopt with the reason.
  std::optional<int> bind(const ListenAddress& address, std::string* why);
  // Starts the event loop (after a successful bind).
  void start();
  // Ends event streams, closes every connection and stops; idempotent.
  void stop();
  // Blocks until the loop has ended.
  void wait();
  // Makes the loop look at the event streams again (frames were published).
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
}  // namespace velmo::serve
