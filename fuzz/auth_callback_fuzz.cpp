// The sign-in callback server: the bytes of one browser connection against the real server on
// 127.0.0.1. Every request with a head gets an answer; a "/cb" request ends the server with its
// parameters and another one starts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "auth/loopback.hpp"
#include "loopback_client.hpp"

namespace {

struct Attempt {
  std::shared_ptr<velmo::auth::CallbackChannel> channel = std::make_shared<velmo::auth::CallbackChannel>();
  std::thread thread;
  uint16_t port = 0;

  Attempt() {
    auto bound = velmo::auth::bind_loopback_server();
    if (!bound) std::abort();
    port = bound->port;
    velmo::auth::ServeOptions o;
    o.timeout_secs = 3600;
    o.read_timeout = std::chrono::milliseconds(500);
    o.expected_state = "s1";
    thread = std::thread([server = std::move(*bound), tx = channel, o]() mutable {
      velmo::auth::serve_sign_in_callback(std::move(server), tx, o);
    });
  }
  ~Attempt() {
    // A server still waiting (as at the end of a run) is ended with a callback of its own, or the
    // join would wait for its deadline.
    // (The server answers only a Host naming its own address and port.)
    if (!ended())
      velmo::fuzz::exchange(port, "GET /cb?state=s1&code=end HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                      "\r\n\r\n");
    if (thread.joinable()) thread.join();
  }
  // True once the server has taken its callback and ended.
  bool ended() { return channel->recv_for(std::chrono::milliseconds(0)).has_value(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Attempt> attempt;
  if (!attempt) attempt = std::make_unique<Attempt>();
  const std::string answer =
      velmo::fuzz::exchange(attempt->port, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  // Only the callback is answered 200, and it ends the server (joined here).
  if (answer.rfind("HTTP/1.1 200 ", 0) == 0 || attempt->ended()) attempt.reset();
  return 0;
}
