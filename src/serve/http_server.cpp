#include "serve/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/thread_annotations.hpp"
#include "core/unique_fd.hpp"
#include "core/work_queue.hpp"
#include "serve/serve.hpp"

using namespace velmo::core;

namespace velmo::serve {
namespace http {

namespace {

using Steady = std::chrono::steady_clock;

// How often the loop looks at deadlines when no socket is ready.
constexpr auto kTick = std::chrono::milliseconds(20);
// After running out of descriptors, accepting pauses this long (the pending ones wait in the
// kernel's queue) instead of spinning on a listening socket that stays readable.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kInvalidAddress = "invalid address";
constexpr const char* kAddressUnavailable = "the address is in use or not available";
constexpr const char* kInternalErrorJson = "{\"ok\":false,\"error\":\"internal error\"}";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
  });
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string chunk(std::string_view data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size);
  out.append(data);
  out.append("\r\n");
  return out;
}

// Parses the request line and header fields of `head` (without the blank line that ends it).
bool parse_head(std::string_view head, Request& req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (!is_token(req.method) || req.target.empty() || req.target.front() != '/') return false;
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return false;
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view field = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    const size_t colon = field.find(':');
    // No folded continuation lines and no space before the colon.
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return false;
    req.headers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
  }
  const std::string_view target = req.target;
  const size_t q = target.find('?');
  req.path = text::percent_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (!pair.empty()) {
        const size_t eq = pair.find('=');
        req.params.emplace_back(text::percent_decode(pair.substr(0, eq), true),
                                eq == std::string_view::npos ? "" : text::percent_decode(pair.substr(eq + 1), true));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return true;
}

// The fields that say where a request ends, and which host it is for, must be unambiguous: one
// Host, at most one Transfer-Encoding, and Content-Length values (repeated fields or a list) that
// all agree. Anything else is answered 400, as a reader behind us might decide otherwise.
bool framing_unambiguous(const Request& req) {
  int hosts = 0, codings = 0;
  std::optional<std::string_view> length;
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "Host")) ++hosts;
    else if (iequals(name, "Transfer-Encoding")) ++codings;
    else if (iequals(name, "Content-Length")) {
      std::string_view rest = value;
      for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view one = trim(rest.substr(0, comma));
        if (length && *length != one) return false;
        length = one;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return hosts <= 1 && codings <= 1;
}

std::string serialize_head(const Response& res, size_t length, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
  if (res.stream) out += "Transfer-Encoding: chunked\r\n";
  else out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

enum class Phase {
  Idle,    // between requests: nothing of the next one received
  Head,    // receiving the request line and header fields
  Body,    // receiving the body
  Busy,    // a handler has the request
  Write,   // sending the answer
  Stream,  // an open event stream
};

// Bytes of request bodies held by every connection and by the handlers working on them.
struct BodyBudget {
  explicit BodyBudget(size_t l) : limit(l) {}
  const size_t limit;
  std::atomic<size_t> used{0};

  bool take(size_t n) {
    size_t now = used.load();
    do {
      if (n > limit - std::min(limit, now)) return false;
    } while (!used.compare_exchange_weak(now, now + n));
    return true;
  }
  void give(size_t n) { used.fetch_sub(n); }
};

// A share of the budget, given back when it ends.
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  Reservation(Reservation&& o) noexcept : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}
  Reservation& operator=(Reservation&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~Reservation() { release(); }

  // Holds at least `bytes`; false (holding what it held) when the budget cannot give the rest.
  bool cover(size_t bytes) {
    if (bytes <= held_) return true;
    if (!budget_ || !budget_->take(bytes - held_)) return false;
    held_ = bytes;
    return true;
  }
  void release() {
    if (budget_ && held_ > 0) budget_->give(held_);
    held_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  size_t held_ = 0;
};

// A request on its way to a handler, with the budget its body takes.
struct HeldRequest {
  Request req;
  Reservation reservation;
};

struct Conn {
  UniqueFd fd;
  uint64_t id = 0;
  Phase phase = Phase::Idle;
  Steady::time_point deadline;
  std::string in;
  size_t scanned = 0;  // bytes of `in` known not to hold the end of the head
  Request req;
  size_t body_length = 0;
  // A chunked body: what is left of the current chunk, and where in its framing the reader is.
  bool chunked = false;
  size_t chunk_left = 0;
  enum class Chunk { Size, Data, DataEnd, Trailer } chunk_at = Chunk::Size;
  bool keep_alive = true;
  bool head_only = false;
  std::string out;
  size_t sent = 0;
  bool close_after = false;
  uint32_t interest = 0;
  std::shared_ptr<Stream> stream;
  Steady::time_point last_stream_write;
  Reservation body_share;  // for the body being read
};

struct Completion {
  int fd;
  uint64_t id;
  Response res;
};

// What worker threads share with the loop; outlives the server while replies are pending.
struct Mailbox {
  Mutex mu;
  std::vector<Completion> done GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  UniqueFd event_fd{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd.get(), &one, sizeof one);
  }
  void post(Completion c) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (closed) return;
      done.push_back(std::move(c));
    }
    wake();
  }
};

}  // namespace

bool Request::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& f) { return iequals(f.first, name); });
}

std::string Request::get_header_value(std::string_view name) const {
  for (const auto& f : headers)
    if (iequals(f.first, name)) return f.second;
  return {};
}

bool Request::has_param(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

std::string Request::get_param_value(std::string_view name) const {
  for (const auto& p : params)
    if (p.first == name) return p.second;
  return {};
}

struct Server::Impl {
  Impl(Options o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  Options options;
  Handler handler;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>(options.body_budget);
  std::unique_ptr<WorkQueue> workers;
  UniqueFd listen_fd, epoll_fd;
  std::thread loop_thread;
  std::promise<void> ended_promise;
  std::shared_future<void> ended = ended_promise.get_future().share();
  std::atomic<bool> stopping{false};
  Mutex stop_mu;
  bool stopped GUARDED_BY(stop_mu) = false;

  // Loop-thread state.
  std::unordered_map<int, Conn> conns;
  uint64_t next_id = 1;
  bool accept_paused = false;
  Steady::time_point accept_resume;

  void watch(Conn& c, uint32_t interest) {
    if (c.interest == interest) return;
    epoll_event ev{};
    ev.events = interest;
    ev.data.fd = c.fd.get();
    epoll_ctl(epoll_fd.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
    c.interest = interest;
  }

  void close_conn(int fd) { conns.erase(fd); }  // closing the descriptor also leaves the epoll set

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, listen_fd.get(), nullptr);
          accept_paused = true;
          accept_resume = Steady::now() + kAcceptPause;
        }
        return;
      }
      // Answers leave at once: without this a small answer waits for the client's delayed ACK.
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Conn c;
      c.body_share = Reservation(budget);
      c.fd = UniqueFd(fd);
      c.id = next_id++;
      c.deadline = Steady::now() + options.header_timeout;
      c.interest = EPOLLIN;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // `c` closes it
      conns.emplace(fd, std::move(c));
    }
  }

  // Reads what the socket has; false when the connection is gone.
  bool read_some(Conn& c) {
    char buf[kReadChunk];
    for (int rounds = 0; rounds < 16; ++rounds) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        // An open event stream expects nothing from the page: drop what it sends.
        if (c.phase != Phase::Stream) c.in.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) return true;
        // Stop reading a head that is already too large; advance() answers it.
        if (c.phase != Phase::Body && c.in.size() > options.max_header_bytes) return true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  }

  // Sends an error answer and closes the connection once it has left.
  void fail(Conn& c, int status, const char* text) {
    Response res;
    res.status = status;
    res.set_content(text, "text/plain");
    refuse(c, res);
  }

  // Sends `res` and closes the connection once it has left; nothing more is read from it.
  void refuse(Conn& c, const Response& res) {
    c.out += serialize_head(res, res.body.size(), true) + res.body;
    c.close_after = true;
    c.phase = Phase::Write;
    c.deadline = Steady::now() + options.write_timeout;
    flush(c);
  }

  // Moves the connection on with what it has received. May close it: the caller must not use `c`
  // afterwards unless it looks it up again.
  void advance(Conn& c) {
    if (c.phase == Phase::Idle) {
      if (c.in.empty()) return;
      c.phase = Phase::Head;
      c.deadline = Steady::now() + options.header_timeout;
    }
    if (c.phase == Phase::Head) {
      const size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
      const size_t end = c.in.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        if (c.in.size() > options.max_header_bytes) return fail(c, 431, kHeadersTooLarge);
        c.scanned = c.in.size();
        return;
      }
      if (end + 4 > options.max_header_bytes) return fail(c, 431, kHeadersTooLarge);
      c.req = Request{};
      if (!parse_head(std::string_view(c.in).substr(0, end), c.req) || !framing_unambiguous(c.req))
        return fail(c, 400, kBadRequest);
      // A request that will be refused is answered now: its body is never read, and no
      // "100 Continue" invites it.
      if (options.screen) {
        if (auto refused = options.screen(c.req)) return refuse(c, *refused);
      }
      c.in.erase(0, end + 4);
      c.scanned = 0;
      c.body_length = 0;
      c.chunked = false;
      if (c.req.has_header("Transfer-Encoding")) {
        // Only chunked framing, and never together with a length (a request smuggling vector).
        if (!iequals(c.req.get_header_value("Transfer-Encoding"), "chunked") || c.req.has_header("Content-Length"))
          return fail(c, 400, kBadRequest);
        c.chunked = true;
        c.chunk_left = 0;
        c.chunk_at = Conn::Chunk::Size;
      } else if (c.req.has_header("Content-Length")) {
        const std::string len = c.req.get_header_value("Content-Length");
        if (len.empty() || len.size() > 18 || len.find_first_not_of("0123456789") != std::string::npos)
          return fail(c, 400, kBadRequest);
        c.body_length = std::stoull(len);
        if (c.body_length > options.max_body_bytes || c.body_length > budget->limit)
          return fail(c, 413, kBodyTooLarge);
        if (!c.body_share.cover(c.body_length)) return fail(c, 503, kServerBusy);
      }
      const std::string conn_field = c.req.get_header_value("Connection");
      std::string lowered(conn_field.size(), ' ');
      std::transform(conn_field.begin(), conn_field.end(), lowered.begin(), lower);
      c.keep_alive = c.req.version == "HTTP/1.1" ? lowered.find("close") == std::string::npos
                                                 : lowered.find("keep-alive") != std::string::npos;
      c.head_only = c.req.method == "HEAD";
      c.phase = Phase::Body;
      c.deadline = Steady::now() + options.body_timeout;
      if ((c.chunked || c.body_length > c.in.size()) && iequals(c.req.get_header_value("Expect"), "100-continue")) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        const int fd = c.fd.get();
        flush(c);
        if (!conns.contains(fd)) return;
      }
    }
    if (c.phase == Phase::Body && c.chunked) {
      const int status = read_chunks(c);
      if (status == 413) return fail(c, 413, kBodyTooLarge);
      if (status == 431) return fail(c, 431, kHeadersTooLarge);
      if (status == 503) return fail(c, 503, kServerBusy);
      if (status == 400) return fail(c, 400, kBadRequest);
      if (status == 200) dispatch(c);
      return;
    }
    if (c.phase == Phase::Body) {
      if (c.in.size() < c.body_length) return;
      if (c.in.size() == c.body_length) {
        c.req.body = std::move(c.in);
        c.in.clear();
      } else {
        c.req.body = c.in.substr(0, c.body_length);
        c.in.erase(0, c.body_length);
      }
      dispatch(c);
    }
  }

  // Decodes what has arrived of a chunked body into the request: 200 once complete, 0 while more
  // is needed, else the status of the refusal.
  int read_chunks(Conn& c) {
    using Chunk = Conn::Chunk;
    size_t pos = 0;
    const auto consumed = [&](int status) {
      c.in.erase(0, pos);
      return status;
    };
    for (;;) {
      if (c.chunk_at == Chunk::Size || c.chunk_at == Chunk::Trailer) {
        const size_t eol = c.in.find("\r\n", pos);
        if (eol == std::string::npos) {
          if (c.in.size() - pos > options.max_header_bytes) return consumed(c.chunk_at == Chunk::Size ? 400 : 431);
          return consumed(0);
        }
        std::string_view line = std::string_view(c.in).substr(pos, eol - pos);
        pos = eol + 2;
        if (c.chunk_at == Chunk::Trailer) {
          if (line.empty()) return consumed(200);
          continue;  // trailer fields are not used
        }
        line = trim(line.substr(0, line.find(';')));
        if (line.empty() || line.size() > 15) return consumed(line.empty() ? 400 : 413);
        size_t size = 0;
        for (char ch : line) {
          const int v = text::hex_digit_value(ch);
          if (v < 0) return consumed(400);
          size = size * 16 + static_cast<size_t>(v);
        }
        if (size == 0) {
          c.chunk_at = Chunk::Trailer;
          continue;
        }
        if (size > options.max_body_bytes - c.req.body.size() || size > budget->limit - c.req.body.size())
          return consumed(413);
        c.chunk_left = size;
        c.chunk_at = Chunk::Data;
      }
      if (c.chunk_at == Chunk::Data) {
        const size_t n = std::min(c.chunk_left, c.in.size() - pos);
        if (!c.body_share.cover(c.req.body.size() + n)) return consumed(503);
        c.req.body.append(c.in, pos, n);
        pos += n;
        c.chunk_left -= n;
        if (c.chunk_left > 0) return consumed(0);
        c.chunk_at = Chunk::DataEnd;
      }
      if (c.chunk_at == Chunk::DataEnd) {
        if (c.in.size() - pos < 2) return consumed(0);
        if (c.in.compare(pos, 2, "\r\n") != 0) return consumed(400);
        pos += 2;
        c.chunk_at = Chunk::Size;
      }
    }
  }

  void dispatch(Conn& c) {
    c.phase = Phase::Busy;
    // Nothing more is read until the answer has left (a pipelined request waits in `in`).
    watch(c, 0);
    // The body's share of the budget goes with the request until the handler lets go of it.
    auto held = std::make_shared<HeldRequest>(HeldRequest{std::move(c.req), std::move(c.body_share)});
    c.body_share = Reservation(budget);
    std::shared_ptr<Request> req(held, &held->req);
    c.req = Request{};
    auto box = mailbox;
    const int fd = c.fd.get();
    const uint64_t id = c.id;
    auto once = std::make_shared<std::once_flag>();
    Reply reply = [box, fd, id, once](Response res) {
      std::call_once(*once, [&] { box->post(Completion{fd, id, std::move(res)}); });
    };
    workers->post([this, req, reply] {
      try {
        handler(*req, reply);
      } catch (const std::exception& e) {
        stderr_line(std::string("[serve] request failed: ") + e.what());
        Response res;
        res.status = 500;
        res.set_content(kInternalErrorJson, "application/json");
        reply(std::move(res));
      }
    });
  }

  void complete(Completion& done) {
    auto it = conns.find(done.fd);
    if (it == conns.end() || it->second.id != done.id || it->second.phase != Phase::Busy) return;
    Conn& c = it->second;
    Response& res = done.res;
    if (res.stream) {
      c.phase = Phase::Stream;
      c.stream = std::move(res.stream);
      res.stream = nullptr;
      Response head = res;
      head.stream = c.stream;
      c.out += serialize_head(head, 0, false);
      if (!res.body.empty()) c.out += chunk(res.body);
      c.last_stream_write = Steady::now();
      watch(c, EPOLLIN);
      const int fd = c.fd.get();
      flush(c);
      // Frames published while the stream was being set up.
      if (conns.contains(fd)) feed(c);
      return;
    }
    c.close_after = !c.keep_alive;
    c.out += serialize_head(res, res.body.size(), c.close_after);
    if (!c.head_only) c.out += res.body;
    c.phase = Phase::Write;
    c.deadline = Steady::now() + options.write_timeout;
    flush(c);
  }

  // Takes what an event stream has for its connection, once the connection has sent the rest.
  void feed(Conn& c) {
    if (c.phase != Phase::Stream) return;
    if (c.sent < c.out.size()) {
      if (c.stream->ended()) close_conn(c.fd.get());
      return;
    }
    auto frames = c.stream->take();
    if (!frames) {
      c.out += "0\r\n\r\n";
      c.close_after = true;
      return flush(c);
    }
    if (frames->empty()) return;
    for (const auto& f : *frames) c.out += chunk(f);
    flush(c);
  }

  // Writes what the socket takes. May close the connection.
  void flush(Conn& c) {
    const int fd = c.fd.get();
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
        if (c.phase == Phase::Write) c.deadline = Steady::now() + options.write_timeout;
        if (c.phase == Phase::Stream) c.last_stream_write = Steady::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c, c.phase == Phase::Stream ? EPOLLIN | EPOLLOUT : EPOLLOUT);
        return;
      }
      return close_conn(fd);
    }
    c.out.clear();
    c.sent = 0;
    if (c.close_after) return close_conn(fd);
    if (c.phase == Phase::Stream) {
      watch(c, EPOLLIN);
      return;
    }
    if (c.phase == Phase::Write) {
      c.phase = Phase::Idle;
      c.deadline = Steady::now() + options.keep_alive_timeout;
      watch(c, EPOLLIN);
      advance(c);  // a request sent right behind the last one
      return;
    }
    watch(c, EPOLLIN);
  }

  void on_event(int fd, uint32_t events) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (events & EPOLLOUT) {
      flush(c);
      if (!conns.contains(fd)) return;
      if (c.phase == Phase::Stream) feed(c);
      if (!conns.contains(fd)) return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      // A hang-up is reported whatever the interest: a client gone while its request is handled
      // would otherwise wake the loop without end.
      if ((c.phase == Phase::Busy || c.phase == Phase::Write) && (events & (EPOLLHUP | EPOLLERR)))
        return close_conn(fd);
      if (c.phase == Phase::Busy || c.phase == Phase::Write) return;
      if (!read_some(c)) return close_conn(fd);
      advance(c);
    }
  }

  void sweep() {
    const auto now = Steady::now();
    std::vector<int> expired;
    std::vector<int> quiet_streams;
    for (auto& [fd, c] : conns) {
      switch (c.phase) {
        case Phase::Idle:
        case Phase::Head:
        case Phase::Body:
        case Phase::Write:
          if (now >= c.deadline) expired.push_back(fd);
          break;
        case Phase::Stream:
          if (c.out.empty() && now - c.last_stream_write >= options.stream_keep_alive) quiet_streams.push_back(fd);
          break;
        case Phase::Busy:
          break;
      }
    }
    for (int fd : expired) close_conn(fd);
    for (int fd : quiet_streams) {
      Conn& c = conns.at(fd);
      c.out += chunk(": keep-alive\n\n");
      flush(c);
    }
    if (accept_paused && now >= accept_resume) {
      accept_paused = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listen_fd.get();
      epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, listen_fd.get(), &ev);
    }
  }

  void drain_mailbox() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(mailbox->event_fd.get(), &count, sizeof count);
    std::vector<Completion> done;
    {
      MutexLock lock(mailbox->mu);
      done.swap(mailbox->done);
    }
    for (auto& d : done) complete(d);
    // Frames may have been published for any open stream.
    std::vector<int> streams;
    for (auto& [fd, c] : conns)
      if (c.phase == Phase::Stream) streams.push_back(fd);
    for (int fd : streams) {
      auto it = conns.find(fd);
      if (it != conns.end()) feed(it->second);
    }
  }

  void run() {
    set_thread_name("velmo-http");
    std::vector<epoll_event> events(256);
    auto last_sweep = Steady::now();
    while (!stopping.load()) {
      const int n = epoll_wait(epoll_fd.get(), events.data(), static_cast<int>(events.size()),
                               static_cast<int>(kTick.count()));
      bool mail = false;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd.get()) accept_all();
        else if (fd == mailbox->event_fd.get()) mail = true;
        else on_event(fd, events[i].events);
      }
      if (mail) drain_mailbox();
      const auto now = Steady::now();
      if (now - last_sweep >= kTick) {
        sweep();
        last_sweep = now;
      }
    }
    // Answers settled before the stop still go out, as far as their sockets take them now.
    drain_mailbox();
    for (auto& [fd, c] : conns) {
      if (c.phase != Phase::Write || c.sent >= c.out.size()) continue;
      [[maybe_unused]] ssize_t sent = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    }
    // Event streams end with their last chunk, so their pages see a clean end; then every
    // connection closes.
    for (auto& [fd, c] : conns) {
      if (c.phase != Phase::Stream) continue;
      c.out += "0\r\n\r\n";
      [[maybe_unused]] ssize_t sent = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    }
    conns.clear();
    listen_fd.reset();
  }
};

Server::Server(Options options, Handler handler) : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { stop(); }

std::optional<int> Server::bind(const ListenAddress& address, std::string* why) {
  Impl& d = *impl_;
  const auto failed = [&](std::string text) -> std::optional<int> {
    if (why) *why = std::move(text);
    d.listen_fd.reset();
    return std::nullopt;
  };
  d.listen_fd.reset(::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!d.listen_fd) return failed(std::strerror(errno));
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second server bind the same port and take a share
  // of this one's connections.
  int yes = 1;
  setsockopt(d.listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.v6) {
    setsockopt(d.listen_fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(address.port));
    if (inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr) != 1) return failed(kInvalidAddress);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(address.port));
    if (inet_pton(AF_INET, address.host.c_str(), &a->sin_addr) != 1) return failed(kInvalidAddress);
    len = sizeof *a;
  }
  if (::bind(d.listen_fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return failed(kAddressUnavailable);
  // A wide backlog: a burst of connections must not wait out SYN retries (seconds).
  if (::listen(d.listen_fd.get(), SOMAXCONN) != 0) return failed(std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (getsockname(d.listen_fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0)
    return failed(std::strerror(errno));
  return ntohs(address.v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void Server::start() {
  Impl& d = *impl_;
  d.epoll_fd.reset(epoll_create1(EPOLL_CLOEXEC));
  for (int fd : {d.listen_fd.get(), d.mailbox->event_fd.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(d.epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev);
  }
  d.workers = std::make_unique<WorkQueue>("velmo-http-work", std::max<size_t>(1, d.options.workers));
  d.loop_thread = std::thread([&d] {
    d.run();
    d.ended_promise.set_value();
  });
}

void Server::stop() {
  Impl& d = *impl_;
  {
    MutexLock lock(d.stop_mu);
    if (d.stopped) return;
    d.stopped = true;
  }
  d.stopping = true;
  d.mailbox->wake();
  if (d.loop_thread.joinable()) d.loop_thread.join();
  else d.ended_promise.set_value();  // never started
  {
    MutexLock lock(d.mailbox->mu);
    d.mailbox->closed = true;
    d.mailbox->done.clear();
  }
  if (d.workers) d.workers->stop();
}

void Server::wait() { impl_->ended.wait(); }

void Server::wake() { impl_->mailbox->wake(); }

}  // namespace http
}  // namespace velmo::serve
