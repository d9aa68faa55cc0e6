#include "support/fake_model_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/json.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::testing {

namespace {

constexpr auto kCloseWaitLimit = kGenerousWait;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string FakeModelServer::Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "<none>" : it->second;
}

FakeModelServer::FakeModelServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("bind");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

std::string FakeModelServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<FakeModelServer::Request> FakeModelServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeModelServer::wait_client_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_by_client_ > 0; });
}

int FakeModelServer::clients_closed() {
  std::lock_guard lock(mu_);
  return closed_by_client_;
}

bool FakeModelServer::wait_requests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeModelServer::release() {
  std::lock_guard lock(mu_);
  ++releases_;
  cv_.notify_all();
}

void FakeModelServer::note_closed() {
  std::lock_guard lock(mu_);
  ++closed_by_client_;
  cv_.notify_all();
}

void FakeModelServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeModelServer::serve(int fd) {
  // The request: head up to the blank line, then Content-Length bytes of body.
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  Request req;
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = e + 2;
  }
  size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
  req.body = data.substr(head_end + 4);
  while (req.body.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
  }

  for (const Step& step : handler_(req)) {
    if (stopping_) return;
    switch (step.kind) {
      case Step::Write:
        // A write the peer refuses means it has closed its end: as much a close as one seen by
        // reading, and it can come first when the client goes right after its request.
        if (!send_all(fd, step.bytes)) return note_closed();
        break;
      case Step::Pause: {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, step.ms, [&] { return stopping_.load(); });
        break;
      }
      case Step::WaitForRelease: {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, kCloseWaitLimit, [&] { return stopping_.load() || releases_ > 0; }) && !stopping_) --releases_;
        break;
      }
      case Step::Drip: {
        const auto until = std::chrono::steady_clock::now() + kCloseWaitLimit;
        size_t next = 0;
        while (!stopping_ && std::chrono::steady_clock::now() < until && !step.bytes.empty()) {
          pollfd p{fd, POLLIN, 0};
          int ready = ::poll(&p, 1, static_cast<int>(step.ms.count()));
          bool closed = false;
          if (ready > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            closed = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
          } else if (ready == 0) {
            closed = !send_all(fd, step.bytes.substr(next, 1));
            next = (next + 1) % step.bytes.size();
          }
          if (closed) return note_closed();
        }
        return;
      }
      case Step::WaitForClose: {
        const auto until = std::chrono::steady_clock::now() + kCloseWaitLimit;
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0) continue;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) continue;
          if (n < 0 && errno == EINTR) continue;
          return note_closed();
        }
        return;
      }
    }
  }
}

FakeModelServer::Step FakeModelServer::head(int status, const std::string& content_type) {
  return write("HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + content_type +
               "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

std::string FakeModelServer::openai_delta(const std::string& text) {
  Json j = {{"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  return "data: " + j.dump() + "\n\n";
}

std::string FakeModelServer::sse_event(const std::string& name, const std::string& json) {
  return "event: " + name + "\ndata: " + json + "\n\n";
}

FakeModelServer::Script FakeModelServer::openai_stream(const std::vector<std::string>& deltas) {
  Script s{head(200)};
  for (const auto& d : deltas) s.push_back(write(openai_delta(d)));
  s.push_back(write(openai_done()));
  return s;
}

FakeModelServer::Script FakeModelServer::anthropic_tool_stream(const std::string& text, const std::string& tool,
                                                               const std::vector<std::string>& input_json_pieces) {
  Script s{head(200)};
  auto ev = [&](const std::string& name, const Json& data) { s.push_back(write(sse_event(name, data.dump()))); };
  ev("message_start", {{"type", "message_start"},
                       {"message", {{"id", "msg_1"}, {"role", "assistant"}, {"content", Json::array()}}}});
  ev("content_block_start",
     {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  ev("content_block_delta",
     {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
  ev("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  ev("content_block_start", {{"type", "content_block_start"},
                             {"index", 1},
                             {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", tool}, {"input", Json::object()}}}});
  for (const auto& piece : input_json_pieces)
    ev("content_block_delta", {{"type", "content_block_delta"},
                               {"index", 1},
                               {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
  ev("content_block_stop", {{"type", "content_block_stop"}, {"index", 1}});
  ev("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}});
  ev("message_stop", {{"type", "message_stop"}});
  return s;
}

FakeModelServer::Handler FakeModelServer::origin_guard(const std::string& allowed, Handler inner) {
  return [allowed, inner = std::move(inner)](const Request& req) -> Script {
    auto it = req.headers.find("origin");
    if (it != req.headers.end() && it->second != allowed)
      return {head(403, "application/json"), write(R"({"error":"origin not allowed"})")};
    return inner(req);
  };
}

}  // namespace velmo::testing
