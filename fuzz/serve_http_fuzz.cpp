// Browser mode's HTTP reader: the bytes of one connection (request heads, lengths, chunked bodies,
// pipelined requests) against the real server on 127.0.0.1. Every connection gets answers that
// start with a status line, and the server keeps serving.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "loopback_client.hpp"
#include "serve/http_server.hpp"
#include "serve/serve.hpp"

namespace {

using velmo::serve::http::Request;
using velmo::serve::http::Response;
using velmo::serve::http::Server;

struct Running {
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  Running() {
    Server::Options o;
    o.header_timeout = std::chrono::milliseconds(1000);
    o.body_timeout = std::chrono::milliseconds(1000);
    o.keep_alive_timeout = std::chrono::milliseconds(200);
    o.write_timeout = std::chrono::milliseconds(1000);
    o.max_header_bytes = 8 << 10;
    o.max_body_bytes = 64 << 10;
    o.body_budget = 256 << 10;
    o.workers = 2;
    // Refuses from the head as browser mode does for a missing token.
    o.screen = [](const Request& req) -> std::optional<Response> {
      if (req.has_header("X-Refuse")) {
        Response r;
        r.status = 403;
        r.set_content("forbidden", "text/plain");
        return r;
      }
      return std::nullopt;
    };
    server = std::make_unique<Server>(o, [](const Request& req, const velmo::serve::http::Reply& reply) {
      Response r;
      r.set_content(req.method + " " + req.path + " " + std::to_string(req.body.size()) + " " +
                        req.get_param_value("q") + req.get_header_value("Host"),
                    "text/plain");
      reply(std::move(r));
    });
    std::string why;
    const auto bound = server->bind(velmo::serve::ListenAddress{"127.0.0.1", 0, false}, &why);
    if (!bound) std::abort();
    port = static_cast<uint16_t>(*bound);
    server->start();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running running;
  const std::string answer =
      velmo::fuzz::exchange(running.port, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
