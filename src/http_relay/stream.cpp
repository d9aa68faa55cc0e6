#include "http_relay/stream.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <memory>

#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "core/thread_annotations.hpp"
#include "http_relay/relay.hpp"
#include "perception/journal.hpp"
#include "platform/http_url.hpp"

namespace velmo::http_relay {

namespace {

constexpr size_t kMaxIdLength = 64;

bool valid_stream_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool has_control(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

// "a.b.c.d" in plain decimal, each part 0..255, the first 127.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  unsigned first = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) v = v * 10 + unsigned(host[i++] - '0');
    if (i == start || v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (parts < 4) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  return i == host.size() && first == 127;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a{};
    std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &a) == 1 && std::memcmp(&a, &in6addr_loopback, sizeof a) == 0;
  }
  return is_loopback_ipv4(host);
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes at the end of `s` that begin a multi-byte sequence, are valid so far and are not finished
// (0 when the text ends on a boundary or on bytes that can never become valid).
size_t unfinished_tail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(s[n - back]);
    if (continuation(lead)) continue;
    size_t need = 0;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
    if (need == 0 || back >= need) return 0;
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(s[n - back + 1]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
      if (second < lo || second > hi) return 0;
    }
    return back;
  }
  return 0;
}

// The streams in flight, by id. Cancelling marks a stream under the lock, and a stream reads its
// mark under the same lock when it leaves, so a cancel answered true always meets a stream that
// answers cancelled.
struct LiveStream {
  std::shared_ptr<platform::HttpAbort> abort = std::make_shared<platform::HttpAbort>();
  bool cancelled = false;
};

}  // namespace

// The open streams of one run of the application, owned by its managed state.
class Streams {
 public:
  explicit Streams(ManagedState& state) : kill_(state.service<perception::KillSwitch>()) {
    // The kill switch may be turned on at any time; a window closing must not wait for a model
    // that is still talking.
    kill_.on_killed([this] { cancel_all(); });
    state.on_shutdown([this] { cancel_all(); });
  }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // The kill switch of the run these streams belong to.
  bool killed() const { return kill_.killed(); }

  std::shared_ptr<LiveStream> add(const std::string& id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto [it, fresh] = live_.try_emplace(id, nullptr);
    if (!fresh) return nullptr;
    it->second = std::make_shared<LiveStream>();
    return it->second;
  }
  // Removes the stream; answers whether it was cancelled.
  bool remove(const std::string& id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    bool cancelled = it->second->cancelled;
    live_.erase(it);
    return cancelled;
  }
  bool cancel(std::string_view id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    stop(*it->second);
    return true;
  }
  void cancel_all() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (auto& [id, s] : live_) stop(*s);
  }

 private:
  static void stop(LiveStream& s) {
    s.cancelled = true;
    s.abort->abort();
  }
  perception::KillSwitch& kill_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<LiveStream>, std::less<>> live_ GUARDED_BY(mu_);
};

namespace {

// Takes the stream out of the registry when the call ends, however it ends.
class Registration {
 public:
  Registration(Streams& streams, std::string id, std::shared_ptr<LiveStream> live)
      : streams_(streams), id_(std::move(id)), live_(std::move(live)) {}
  ~Registration() { finish(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  bool finish() {
    if (!done_) {
      cancelled_ = streams_.remove(id_);
      done_ = true;
    }
    return cancelled_;
  }
  LiveStream& live() { return *live_; }

 private:
  Streams& streams_;
  std::string id_;
  std::shared_ptr<LiveStream> live_;
  bool done_ = false;
  bool cancelled_ = false;
};

OJson event_payload(const std::string& id) {
  OJson p = OJson::object();
  p["id"] = id;
  return p;
}

}  // namespace

StreamArgs read_stream_args(ArgReader& a) {
  StreamArgs s;
  s.id = a.text("id");
  if (!valid_stream_id(s.id)) fail(kBadStreamId);
  s.url = a.text("url");
  auto headers = a.opt("headers", [](const Json& v) {
    if (!v.is_object()) throw ValueError{velmo::format(kInvalidTypeText, describe_unexpected(v), "a map")};
    platform::HttpHeaders out;
    for (const auto& [name, value] : v.items()) out.emplace_back(name, val::text(value));
    return out;
  });
  if (headers) s.headers = std::move(*headers);
  s.body = a.text("body");
  return s;
}

bool model_url_allowed(const std::string& url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  auto host = platform::http_url_host(url);
  return host && is_loopback_host(*host);
}

std::string Utf8Carry::feed(std::string_view bytes) {
  std::string data = std::move(held_);
  data.append(bytes);
  const size_t tail = unfinished_tail(data);
  held_.assign(data, data.size() - tail, tail);
  data.resize(data.size() - tail);
  return text::lossy_utf8(data);
}

std::string Utf8Carry::finish() {
  std::string out = held_.empty() ? std::string() : text::lossy_utf8(held_);
  held_.clear();
  return out;
}

Streams& streams_of(ManagedState& state) { return state.service<Streams>(); }

OJson llm_stream_open(Streams& streams, platform::HttpClient& http, AppHandle& app, const StreamArgs& args) {
  if (!valid_stream_id(args.id)) fail(kBadStreamId);
  if (has_control(args.url)) fail(kUrlControlChar);
  for (const auto& [name, value] : args.headers)
    if (has_control(name) || has_control(value)) fail(kHeaderControlChar);
  auto checked = platform::checked_http_url(args.url);
  if (!checked) fail(checked.error());
  const std::string url = *checked;
  if (!model_url_allowed(url)) fail(kHttpNotLoopback);

  auto live = streams.add(args.id);
  if (!live) fail(velmo::format(kStreamAlreadyOpen, args.id));
  Registration reg(streams, args.id, live);
  // Checked once registered: turning the switch on from now on cancels this stream.
  if (streams.killed()) fail(kStreamKilled);

  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.connect_timeout = kConnectLimit;
  req.read_timeout = std::chrono::milliseconds(kMaxReadMs);
  req.body_cap = kStreamCap;
  req.default_content_type = kJsonType;
  // Caller headers hold provider keys: they must not follow a redirect to another origin.
  req.headers_cross_origin = false;
  for (const auto& [name, value] : args.headers)
    if (!name.empty() && !value.empty()) req.headers.emplace_back(name, value);
  req.body = args.body;
  req.abort = live->abort;
  auto redirect_refused = std::make_shared<bool>(false);
  req.allow_redirect = [redirect_refused](const std::string& next) {
    if (model_url_allowed(next)) return true;
    *redirect_refused = true;
    return false;
  };
  uint16_t status = 0;
  Utf8Carry carry;
  req.on_head = [&](uint16_t s, const platform::HttpHeaders&) {
    status = s;
    OJson p = event_payload(args.id);
    p["status"] = s;
    app.emit_all(kStreamEvent, p);
  };
  auto abort = live->abort;
  req.on_chunk = [&, abort](std::string_view bytes) {
    if (abort->aborted()) return false;
    std::string piece = carry.feed(bytes);
    if (!piece.empty()) {
      OJson p = event_payload(args.id);
      p["chunk"] = std::move(piece);
      app.emit_all(kStreamEvent, p);
    }
    return true;
  };

  auto r = http.send(req);
  const bool cancelled = reg.finish();
  auto answer = [&](bool was_cancelled) {
    OJson out = event_payload(args.id);
    out["status"] = status;
    out["cancelled"] = was_cancelled;
    return out;
  };
  if (cancelled) return answer(true);
  if (!r) {
    if (*redirect_refused) fail(std::string(kTransport) + kRedirectNotLoopback);
    fail(kTransport + without_url_secrets(r.error()));
  }
  if (r->status < 400 && r->read_error) fail(kRead + without_url_secrets(*r->read_error));
  if (r->body_capped) fail(kRead + velmo::format(kStreamCapped, kStreamCap));
  if (std::string rest = carry.finish(); !rest.empty()) {
    OJson p = event_payload(args.id);
    p["chunk"] = std::move(rest);
    app.emit_all(kStreamEvent, p);
  }
  status = r->status;
  return answer(false);
}

bool llm_stream_cancel(Streams& streams, std::string_view id) { return streams.cancel(id); }

void register_stream_commands(CommandTable& t) {
  t.async("llm_stream_open", [](ArgReader& a, CallContext& ctx) {
    StreamArgs args = read_stream_args(a);
    return llm_stream_open(streams_of(ctx.state), *ctx.platform.http, ctx.app, args);
  });
  t.sync("llm_stream_cancel", [](ArgReader& a, CallContext& ctx) {
    std::string id = a.text("id");
    OJson out = OJson::object();
    out["cancelled"] = llm_stream_cancel(streams_of(ctx.state), id);
    return out;
  });
}

}  // namespace velmo::http_relay
