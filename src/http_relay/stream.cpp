#include "http_relay/stream.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "core/thread_annotations.hpp"
#include "http_relay/relay.hpp"
#include "perception/journal.hpp"
#include "platform/http_loop.hpp"
#include "platform/http_url.hpp"

using namespace velmo::core;
using namespace velmo::command;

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
  std::atomic<bool> killed{false};
  // Stops it with the run's stop (the kill switch, quitting). Last: it may run as it is made.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};
// How a stream was stopped, if it was.
struct StreamEnd {
  bool cancelled = false;
  bool killed = false;
};

// Ids remembered at most, of streams that have ended and of cancels that came before their stream.
constexpr size_t kRememberedIds = 4096;

// A bounded set of ids, the oldest forgotten first.
class IdMemory {
 public:
  void add(const std::string& id) {
    if (!set_.insert(id).second) return;
    order_.push_back(id);
    if (order_.size() > kRememberedIds) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool contains(std::string_view id) const { return set_.find(id) != set_.end(); }
  // Forgets `id`; answers whether it was there.
  bool take(std::string_view id) {
    auto it = set_.find(id);
    if (it == set_.end()) return false;
    set_.erase(it);
    std::erase_if(order_, [&](const std::string& x) { return x == id; });
    return true;
  }

 private:
  std::set<std::string, std::less<>> set_;
  std::deque<std::string> order_;
};

}  // namespace

// A request of llm_post_json in flight, stopped by the run's stop (the kill switch, quitting).
struct LiveRequest {
  std::shared_ptr<platform::HttpAbort> abort = std::make_shared<platform::HttpAbort>();
  std::atomic<bool> killed{false};
  // Last: it may run as it is made.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

namespace {
// Ties `live` to the run's stop: a stop marks it killed and aborts its transfer.
template <class Live>
void stop_with(std::stop_token token, Live& live) {
  live.on_stop.emplace(std::move(token), std::function<void()>([&live] {
    live.killed = true;
    live.abort->abort();
  }));
}
}  // namespace

// The open streams of one run of the application, owned by its managed state, with the loop (and
// its thread, one of the run's) on which their exchanges wait for the network.
class Streams {
 public:
  // The kill switch may be turned on at any time, and quitting trips it too: a window closing
  // must not wait for a model that is still talking. Each stream and request holds its own
  // callback on the run's stop, taken as it is registered.
  explicit Streams(ManagedState& state) : state_(state), kill_(state.service<perception::KillSwitch>()) {}
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // The kill switch of the run these streams belong to.
  bool killed() const { return kill_.killed(); }
  // What a stream or request the switch stopped answers.
  const char* stopped_text() const { return kill_.quitting() ? kQuittingText : kStreamKilled; }

  // How long a stream waits for its answer to move on.
  std::chrono::milliseconds read_limit() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return read_limit_;
  }
  void set_read_limit(std::chrono::milliseconds limit) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    read_limit_ = limit;
  }

  // Registers a stream; null when one of that id is open. `early` is set when a cancel for this id
  // came before it: the stream is then not started at all.
  std::shared_ptr<LiveStream> add(const std::string& id, bool& early) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    early = early_cancels_.take(id);
    if (early) {
      ended_.add(id);
      return nullptr;
    }
    auto [it, fresh] = live_.try_emplace(id, nullptr);
    if (!fresh) return nullptr;
    it->second = std::make_shared<LiveStream>();
    stop_with(kill_.stop_token(), *it->second);
    return it->second;
  }
  // Removes the stream; answers how it was stopped. The caller still holds the stream, so its stop
  // callback goes outside the lock.
  StreamEnd remove(const std::string& id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return StreamEnd{};
    StreamEnd flags{it->second->cancelled, it->second->killed.load()};
    live_.erase(it);
    ended_.add(id);
    return flags;
  }
  // True for an open stream (now stopped) and for one not begun yet (it will not begin); false for
  // one that has ended.
  bool cancel(std::string_view id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = live_.find(id);
    if (it != live_.end()) {
      stop(*it->second);
      return true;
    }
    if (ended_.contains(id)) return false;
    early_cancels_.add(std::string(id));
    return true;
  }
  void cancel_all() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (auto& [id, s] : live_) stop(*s);
  }
  std::shared_ptr<LiveRequest> add_request() {
    auto r = std::make_shared<LiveRequest>();
    stop_with(kill_.stop_token(), *r);
    return r;
  }

  // Hands the exchange to the loop of `http`, started (with its thread) on first use. Once the
  // run is stopping the exchange ends at once as cancelled.
  void start(platform::HttpClient& http, platform::HttpRequest req, platform::HttpDone done) EXCLUDES(mu_) {
    platform::HttpLoop* loop = nullptr;
    {
      MutexLock lock(mu_);
      auto it = loops_.find(&http);
      if (it == loops_.end()) {
        std::shared_ptr<platform::HttpLoop> fresh = platform::make_http_loop(http);
        if (state_.threads().start(kRelayThreadName, [fresh](std::stop_token stop) { fresh->run(stop); }))
          it = loops_.emplace(&http, std::move(fresh)).first;
      }
      if (it != loops_.end()) loop = it->second.get();
    }
    if (!loop) return done(Status::error(platform::kHttpCancelled));
    loop->start(std::move(req), std::move(done));
  }

 private:
  static void stop(LiveStream& s) {
    s.cancelled = true;
    s.abort->abort();
  }
  ManagedState& state_;
  perception::KillSwitch& kill_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<LiveStream>, std::less<>> live_ GUARDED_BY(mu_);
  IdMemory ended_ GUARDED_BY(mu_);
  IdMemory early_cancels_ GUARDED_BY(mu_);
  std::map<platform::HttpClient*, std::shared_ptr<platform::HttpLoop>> loops_ GUARDED_BY(mu_);
  std::chrono::milliseconds read_limit_ GUARDED_BY(mu_){kMaxReadMs};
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
  // How the stream was stopped, if it was.
  const StreamEnd& finish() {
    if (!done_) {
      ended_ = streams_.remove(id_);
      done_ = true;
    }
    return ended_;
  }
  LiveStream& live() { return *live_; }

 private:
  Streams& streams_;
  std::string id_;
  std::shared_ptr<LiveStream> live_;
  bool done_ = false;
  StreamEnd ended_;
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
    if (!v.is_object()) throw ValueError{core::format(kInvalidTypeText, describe_unexpected(v), "a map")};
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

const char* stopped_text(const Streams& streams) { return streams.stopped_text(); }

void start_exchange(Streams& streams, platform::HttpClient& http, platform::HttpRequest req, platform::HttpDone done) {
  streams.start(http, std::move(req), std::move(done));
}

void set_stream_read_limit(Streams& streams, std::chrono::milliseconds limit) { streams.set_read_limit(limit); }

RelayRequest::RelayRequest(Streams* streams) : streams_(streams) {
  if (streams_) live_ = streams_->add_request();
}
RelayRequest::~RelayRequest() { finish(); }
std::shared_ptr<platform::HttpAbort> RelayRequest::abort() const { return live_ ? live_->abort : nullptr; }
bool RelayRequest::finish() {
  if (live_) {
    live_->on_stop.reset();
    killed_ = live_->killed.load();
    live_.reset();
  }
  return killed_;
}

void llm_stream_open(Streams& streams, platform::HttpClient& http, AppHandle& app, const StreamArgs& args,
                     Responder& answer) {
  if (!valid_stream_id(args.id)) fail(kBadStreamId);
  if (has_control(args.url)) fail(kUrlControlChar);
  for (const auto& [name, value] : args.headers)
    if (has_control(name) || has_control(value)) fail(kHeaderControlChar);
  auto checked = platform::checked_http_url(args.url);
  if (!checked) fail(checked.error());
  const std::string url = *checked;
  if (!model_url_allowed(url)) {
    // Without the HTTP library no host can be read: the request fails for that, as a post does,
    // not for its address.
    if (auto missing = platform::http_library_error()) fail(kTransport + *missing);
    fail(kHttpNotLoopback);
  }

  auto answer_with = [id = args.id](uint16_t status, bool was_cancelled) {
    OJson out = event_payload(id);
    out["status"] = status;
    out["cancelled"] = was_cancelled;
    return out;
  };
  bool early = false;
  auto live = streams.add(args.id, early);
  // Cancelled before it began: nothing is sent.
  if (early) return answer.resolve(answer_with(0, true));
  if (!live) fail(core::format(kStreamAlreadyOpen, args.id));
  auto reg = std::make_shared<Registration>(streams, args.id, live);
  // Checked once registered: turning the switch on from now on stops this stream.
  if (streams.killed()) fail(streams.stopped_text());

  // What the loop's callbacks share: the events are sent from the loop as the bytes arrive, and
  // the call is answered from there once the exchange ends.
  struct Shared {
    uint16_t status = 0;
    Utf8Carry carry;
    bool redirect_refused = false;
  };
  auto shared = std::make_shared<Shared>();

  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.connect_timeout = kConnectLimit;
  req.read_timeout = streams.read_limit();
  req.body_cap = kStreamCap;
  req.default_content_type = kJsonType;
  // Caller headers hold provider keys: they must not follow a redirect to another origin.
  req.headers_cross_origin = false;
  for (const auto& [name, value] : args.headers)
    if (!name.empty() && !value.empty()) req.headers.emplace_back(name, value);
  req.body = args.body;
  req.abort = live->abort;
  req.allow_redirect = [shared](const std::string& next) {
    if (model_url_allowed(next)) return true;
    shared->redirect_refused = true;
    return false;
  };
  const std::string id = args.id;
  req.on_head = [shared, &app, id](uint16_t s, const platform::HttpHeaders&) {
    shared->status = s;
    OJson p = event_payload(id);
    p["status"] = s;
    app.emit_all(kStreamEvent, p);
  };
  auto abort = live->abort;
  req.on_chunk = [shared, &app, id, abort](std::string_view bytes) {
    if (abort->aborted()) return false;
    std::string piece = shared->carry.feed(bytes);
    if (!piece.empty()) {
      OJson p = event_payload(id);
      p["chunk"] = std::move(piece);
      app.emit_all(kStreamEvent, p);
    }
    return true;
  };

  // The exchange waits on the loop's thread, and the call is answered from there when it ends:
  // an open stream holds no thread of its own.
  auto ended = [shared, reg, &streams, &app, id, answer_with,
                r = std::make_shared<Responder>(std::move(answer))](Result<platform::HttpResponse> result) {
    settle_with(*r, "llm_stream_open", [&](Responder& out) {
      const StreamEnd& how = reg->finish();
      if (how.killed) fail(streams.stopped_text());
      if (how.cancelled) return out.resolve(answer_with(shared->status, true));
      if (!result) {
        if (shared->redirect_refused) fail(std::string(kTransport) + kRedirectNotLoopback);
        fail(kTransport + without_url_secrets(result.error()));
      }
      if (result->status < 400 && result->read_error) fail(kRead + without_url_secrets(*result->read_error));
      if (result->body_capped) fail(kRead + core::format(kStreamCapped, kStreamCap));
      if (std::string rest = shared->carry.finish(); !rest.empty()) {
        OJson p = event_payload(id);
        p["chunk"] = std::move(rest);
        app.emit_all(kStreamEvent, p);
      }
      out.resolve(answer_with(result->status, false));
    });
  };
  start_exchange(streams, http, std::move(req), std::move(ended));
}

bool llm_stream_cancel(Streams& streams, std::string_view id) { return streams.cancel(id); }

void register_stream_commands(CommandTable& t) {
  t.async_later("llm_stream_open", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    StreamArgs args = read_stream_args(a);
    llm_stream_open(streams_of(ctx.state), *ctx.platform.http, ctx.app, args, answer);
  });
  t.control("llm_stream_cancel", [](ArgReader& a, CallContext& ctx) {
    std::string id = a.text("id");
    OJson out = OJson::object();
    out["cancelled"] = llm_stream_cancel(streams_of(ctx.state), id);
    return out;
  });
}

}  // namespace velmo::http_relay
