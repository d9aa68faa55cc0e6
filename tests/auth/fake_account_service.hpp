#pragma once
// A scripted account service on 127.0.0.1: each path answers the status and body set for it, and
// every request is recorded (method, path, body, headers).
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace velmo::testing {

class FakeAccountService {
 public:
  struct Request {
    std::string method, path, body;
    httplib::Headers headers;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  FakeAccountService() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      requests_.push_back({req.method, req.path, req.body, req.headers});
      auto it = replies_.find(req.path);
      Reply r = it == replies_.end() ? Reply{404, "no script"} : it->second;
      res.status = r.status;
      res.set_content(r.body, "application/json");
    };
    // Also under a double slash, as a base address that ends in "/" makes them.
    for (const char* p : {"/auth/desktop/token", "/auth/desktop/refresh", "/auth/desktop/session",
                          "/api/me/devices/bind", "//auth/desktop/refresh", "//api/me/devices/bind"}) {
      server_.Post(p, handle);
      server_.Delete(p, handle);
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!wait_until([this] { return server_.is_running(); })) ADD_FAILURE() << "the fake account service did not start";
  }
  ~FakeAccountService() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(const std::string& path, int status, const std::string& body) {
    std::lock_guard lk(mu_);
    replies_[path] = {status, body};
  }
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
};

}  // namespace velmo::testing
