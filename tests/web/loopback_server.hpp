#pragma once
// An HTTP server on 127.0.0.1 with an ephemeral port, run on its own thread for one test. A handler
// that must stall waits on `release()` (called at tear-down) instead of sleeping.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/wait.hpp"

namespace velmo::testing {

class LoopbackServer {
 public:
  httplib::Server srv;

  void start() {
    srv.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = srv.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    release();
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Requests that reached the server, whatever their path.
  int requests() const { return requests_.load(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Blocks a handler until tear-down (or a generous bound, so a broken test cannot hang).
  void stall() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, velmo::testing::kGenerousWait, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace velmo::testing
