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
// A request that names another host (a page of another site reaching the port through a name that
// resolves to this machine) is refused and leaves the attempt waiting.
constexpr const char* kForbiddenHost = "forbidden host";
// Connections read at once; a newer one pushes out the oldest, so connections that send nothing
// cannot keep the browser's redirect out.
constexpr size_t kMaxConnections = 16;

using Steady = std::chrono::steady_clock;

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the browser went away (or reads nothing); nothing to do
    off += static_cast<size_t>(w);
  }
}

void answer(int fd, int status, const char* reason, const char* type, const std::string& body) {
  send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           status, reason, type, body.size(), body));
}

bool head_complete(const std::string& buf) {
  return buf.find("\r\n\r\n") != std::string::npos || buf.find("\n\n") != std::string::npos;
}

std::optional<std::string> request_target(const std::string& head) {
  size_t eol = head.find_first_of("\r\n");
  std::string line = head.substr(0, eol);
  size_t a = line.find(' ');
  if (a == std::string::npos) return std::nullopt;
  size_t b = line.find(' ', a + 1);
  return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// True when the head has exactly one Host header and it names this server: 127.0.0.1 or
// localhost with the server's port.
bool host_is_ours(const std::string& head, uint16_t port) {
  std::optional<std::string> host;
  size_t pos = head.find('\n');
  while (pos != std::string::npos && pos + 1 < head.size()) {
    size_t next = head.find('\n', pos + 1);
    std::string line = head.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "host") {
      if (host) return false;
      host = std::string(text::trim(std::string_view(line).substr(colon + 1)));
    }
    pos = next;
  }
  if (!host) return false;
  const std::string want_port = ":" + std::to_string(port);
  const std::string h = lower(*host);
  return h == "127.0.0.1" + want_port || h == "localhost" + want_port;
}

// One connection being read: what it sent so far, and when it is dropped if its head is not
// complete by then.
struct Reading {
  UniqueFd fd;
  std::string buf;
  Steady::time_point until;
};

// Reads what the connection has now. False when it is done with (closed, failed or too big); an
// end of input after some bytes leaves those bytes to be answered.
bool read_more(Reading& c, bool& ended) {
  char chunk[2048];
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
      ended = true;
      return !c.buf.empty();
    }
    c.buf.append(chunk, static_cast<size_t>(n));
    if (c.buf.size() > kMaxRequestHead) return false;
    if (head_complete(c.buf)) return true;
  }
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
  const auto deadline = Steady::now() + std::chrono::seconds(opts.timeout_secs == 0 ? 1 : opts.timeout_secs);
  std::vector<Reading> conns;  // oldest first
  auto finish = [&](CallbackParams p) {
    conns.clear();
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
  std::vector<pollfd> fds;
  for (;;) {
    if (stop.stop_requested()) {
      conns.clear();
      server.fd.reset();
      tx->close();
      return;
    }
    const auto now = Steady::now();
    if (now >= deadline) return finish({.error = kErrorTimeout});
    // A client that sends nothing is dropped at its read limit, and never outlives the deadline.
    std::erase_if(conns, [&](const Reading& c) { return c.until <= now; });
    auto wait_until = deadline;
    for (const auto& c : conns) wait_until = std::min(wait_until, c.until);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - now) + std::chrono::milliseconds(1);

    fds.assign({{server.fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}});
    for (const auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return finish({.error = kErrorServer});
    if (r == 0) continue;  // the checks above end the loop or drop what timed out

    // Connections first, in the order they came: the one whose head is complete is answered.
    std::vector<Reading> kept;
    kept.reserve(conns.size() + 1);
    std::optional<CallbackParams> done;
    for (size_t i = 0; i < conns.size(); ++i) {
      Reading& c = conns[i];
      if (done || fds[i + 2].revents == 0) {
        kept.push_back(std::move(c));
        continue;
      }
      bool ended = false;
      if (!read_more(c, ended)) continue;  // dropped
      if (!head_complete(c.buf) && !ended) {
        kept.push_back(std::move(c));
        continue;
      }
      // The head is here: the connection gets its one answer and is closed.
      if (!host_is_ours(c.buf, server.port)) {
        answer(c.fd.get(), 403, "Forbidden", "text/plain; charset=UTF-8", kForbiddenHost);
        continue;
      }
      auto target = request_target(c.buf);
      if (!target || target->size() < 3 || target->compare(0, 3, "/cb") != 0) {
        answer(c.fd.get(), 404, "Not Found", "text/plain; charset=UTF-8", kNotFound);
        continue;
      }
      CallbackParams params = parse_callback_target(*target);
      bool good = !params.error && params.code && params.state && *params.state == opts.expected_state;
      answer(c.fd.get(), 200, "OK", "text/html; charset=utf-8", good ? kSuccessPage : kFailurePage);
      done = std::move(params);
    }
    conns = std::move(kept);
    if (done) return finish(std::move(*done));

    if (fds[0].revents != 0) {
      UniqueFd conn(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return finish({.error = kErrorServer});
      }
      if (conns.size() >= kMaxConnections) conns.erase(conns.begin());
      conns.push_back({std::move(conn), {}, std::min(deadline, Steady::now() + opts.read_timeout)});
    }
  }
}

}  // namespace velmo::auth
