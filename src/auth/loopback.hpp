#pragma once
// The one-shot HTTP/1.1 server on 127.0.0.1 that receives the browser's redirect after sign-in.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>

#include "core/status.hpp"
#include "core/thread_annotations.hpp"
#include "core/unique_fd.hpp"

namespace velmo::auth {

inline constexpr uint16_t kFirstPort = 49152;
inline constexpr uint16_t kLastPort = 65535;
inline constexpr int kPortTries = 64;
inline constexpr const char* kErrorTimeout = "timeout";
inline constexpr const char* kErrorServer = "server error";

// What the redirect carried; absent and empty differ.
struct CallbackParams {
  std::optional<std::string> code, state, error;
};

// One sender (the server thread), one receiver (the waiter), at most one message.
class CallbackChannel {
 public:
  void send(CallbackParams p);
  // The sender is gone without sending.
  void close();
  // The message, or nullopt when the time passed or the sender closed first.
  std::optional<CallbackParams> recv_for(std::chrono::milliseconds limit);

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::optional<CallbackParams> msg_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

struct LoopbackServer {
  core::UniqueFd fd;
  uint16_t port = 0;
};

// Tries the first 64 ports of a shuffled 49152..65535; PortExhausted or Io texts on failure.
core::Result<LoopbackServer> bind_loopback_server(std::mt19937& rng);
core::Result<LoopbackServer> bind_loopback_server();

struct ServeOptions {
  int64_t timeout_secs = 900;  // 0 counts as 1
  // How long one connection may take to send its request head. Connections are read side by
  // side, so one that sends nothing holds up no other.
  std::chrono::milliseconds read_timeout{5000};
  // The attempt's state: the page tells the browser whether the sign-in went through.
  std::string expected_state;
};

// Serves until the first "/cb" request or the deadline, then sends exactly one message and closes
// the channel. Other paths get 404 and the loop goes on. A request whose Host is not this server
// (127.0.0.1 or localhost with its port) gets 403 and consumes nothing. A stop (the run is ending) stops listening
// at once and closes the channel without a message.
void serve_sign_in_callback(LoopbackServer server, std::shared_ptr<CallbackChannel> tx, ServeOptions opts,
                            std::stop_token stop = {});

// The pages the browser gets.
extern const char* const kSuccessPage;
extern const char* const kFailurePage;
// Reads the callback's parameters from a request target (the last occurrence of each wins).
CallbackParams parse_callback_target(const std::string& target);

}  // namespace velmo::auth
