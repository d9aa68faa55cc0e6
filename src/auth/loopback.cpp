#include "auth/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "auth/pkce.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

using namespace velmo::core;

namespace velmo::auth {

const char* const kSuccessPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmo Agent</title></head>"
    "<body style=\"font-family:system-ui,sans-serif;padding:32px;color:#222\"><h2>Sign-in complete</h2>"
    "<p>You can close this window and return to Velmo Agent.</p>"
    "<script>setTimeout(function(){window.close();},250);</script></body></html>";
const char* const kFailurePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmo Agent</title></head>"
    "<body style=\"font-family:system-ui,sans-serif;padding:32px;color:#222\"><h2>Sign-in failed</h2>"
    "<p>Return to Velmo Agent and try signing in again.</p></body></html>";

namespace {
constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr const char* kNotFound = "not found";

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the browser went away; nothing to do
    off += static_cast<size_t>(w);
  }
}

void answer(int fd, int status, const char* reason, const char* type, const std::string& body) {
  send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           status, reason, type, body.size(), body));
}

// The request head, or nullopt when the client sends nothing usable in time (it is then dropped).
std::optional<std::string> read_head(int fd, std::chrono::steady_clock::time_point until) {
  std::string buf;
  char chunk[2048];
  while (buf.find("\r\n\r\n") == std::string::npos && buf.find("\n\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > kMaxRequestHead) return std::nullopt;
  }
  if (buf.empty()) return std::nullopt;
  return buf;
}

std::optional<std::string> request_target(const std::string& head) {
  size_t eol = head.find_first_of("\r\n");
  std::string line = head.substr(0, eol);
  size_t a = line.find(' ');
  if (a == std::string::npos) return std::nullopt;
  size_t b = line.find(' ', a + 1);
  return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}
}  // namespace

void CallbackChannel::send(CallbackParams p) {
  {
    MutexLock lk(mu_);
    if (!msg_ && !closed_) msg_ = std::move(p);
    closed_ = true;
  }
  cv_.notify_all();
}

void CallbackChannel::close() {
  {
    MutexLock lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<CallbackParams> CallbackChannel::recv_for(std::chrono::milliseconds limit) {
  MutexLock lk(mu_);
  lk.wait_for(cv_, limit, [&]() REQUIRES(mu_) { return msg_.has_value() || closed_; });
  return msg_;
}

Result<LoopbackServer> bind_loopback_server(std::mt19937& rng) {
  std::vector<uint16_t> ports(kLastPort - kFirstPort + 1);
  std::iota(ports.begin(), ports.end(), kFirstPort);
  for (size_t i = ports.size() - 1; i >= 1; --i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(ports[i], ports[pick(rng)]);
  }
  for (int t = 0; t < kPortTries; ++t) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Result<LoopbackServer>::error(core::format(kErrIo, std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ports[static_cast<size_t>(t)]);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    if (::listen(fd.get(), 16) != 0) continue;
    socklen_t len = sizeof a;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return Result<LoopbackServer>::error(core::format(kErrIo, std::strerror(errno)));
    return LoopbackServer{std::move(fd), ntohs(a.sin_port)};
  }
  return Result<LoopbackServer>::error(kErrPortExhausted);
}

Result<LoopbackServer> bind_loopback_server() {
  std::mt19937 rng(std::random_device{}());
  return bind_loopback_server(rng);
}

CallbackParams parse_callback_target(const std::string& target) {
  CallbackParams p;
  size_t q = target.find('?');
  if (q == std::string::npos) return p;
  std::string query = target.substr(q + 1);
  if (size_t h = query.find('#'); h != std::string::npos) query.resize(h);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = text::percent_decode(pair.substr(0, eq), true);
      std::string value = eq == std::string::npos ? "" : text::percent_decode(pair.substr(eq + 1), true);
      if (name == "code") p.code = value;
      else if (name == "state") p.state = value;
      else if (name == "error") p.error = value;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return p;
}

void serve_sign_in_callback(LoopbackServer server, std::shared_ptr<CallbackChannel> tx, ServeOptions opts,
                            std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(opts.timeout_secs == 0 ? 1 : opts.timeout_secs);
  auto finish = [&](CallbackParams p) {
    server.fd.reset();  // nothing listens on the port any more
    tx->send(std::move(p));
  };
  // A stop wakes the wait below through this descriptor.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return finish({.error = kErrorServer});
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) {
      server.fd.reset();
      tx->close();
      return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return finish({.error = kErrorTimeout});
    pollfd p[2] = {{server.fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return finish({.error = kErrorServer});
    if (r == 0 || p[0].revents == 0) continue;  // the checks above end the loop
    UniqueFd conn(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return finish({.error = kErrorServer});
    }
    // A client that sends nothing is dropped after the read limit and never outlives the deadline.
    auto until = std::min(deadline, clock::now() + opts.read_timeout);
    auto head = read_head(conn.get(), until);
    if (!head) continue;
    auto target = request_target(*head);
    if (!target || target->size() < 3 || target->compare(0, 3, "/cb") != 0) {
      answer(conn.get(), 404, "Not Found", "text/plain; charset=UTF-8", kNotFound);
      continue;
    }
    CallbackParams params = parse_callback_target(*target);
    bool good = !params.error && params.code && params.state && *params.state == opts.expected_state;
    answer(conn.get(), 200, "OK", "text/html; charset=utf-8", good ? kSuccessPage : kFailurePage);
    conn.reset();
    return finish(std::move(params));
  }
}

}  // namespace velmo::auth
