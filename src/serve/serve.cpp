#include "serve/serve.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

#include "command/command_thread.hpp"
#include "command/dispatcher.hpp"
#include "command/front_door.hpp"
#include "command/events.hpp"
#include "config/app_config.hpp"
#include "config/model_files.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/thread_annotations.hpp"
#include "core/work_queue.hpp"
#include "serve/http_server.hpp"
#include "config/page_csp.hpp"
#include "plugins/pageless.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::serve {

namespace {

constexpr size_t kMaxBody = size_t{256} << 20;
// A page that stops reading its event stream is dropped instead of growing a queue without end:
// once its queue would hold more frames, or more bytes, than these, its frames are let go of and
// its connection ends.
constexpr size_t kMaxQueuedEvents = 4096;
constexpr size_t kMaxQueuedBytes = size_t{8} << 20;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr const char* kJson = "application/json";
constexpr const char* kNoSodium = "libsodium could not be initialised";

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sse_frame(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// `frames`, `bytes` and `closed` are guarded by the hub's mutex.
struct EventClient {
  std::string label;
  std::deque<std::string> frames;  // published, not yet handed to the connection
  size_t bytes = 0;                // in `frames`
  bool closed = false;
};

// The connected event streams. Frames wait here while their connection's socket is full; the
// event loop takes them once it can write again.
class EventHub {
 public:
  explicit EventHub(std::function<void()> wake) : wake_(std::move(wake)) {}

  std::shared_ptr<EventClient> connect(std::string label) EXCLUDES(mu_) {
    auto c = std::make_shared<EventClient>();
    c->label = std::move(label);
    MutexLock lock(mu_);
    clients_.push_back(c);
    return c;
  }

  void disconnect(const std::shared_ptr<EventClient>& c) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
  }

  // To every stream, or only to the streams of pages with `label`.
  void publish(const std::string* label, const std::string& frame) EXCLUDES(mu_) {
    bool any = false;
    {
      MutexLock lock(mu_);
      for (auto& c : clients_) {
        if (c->closed || (label && c->label != *label)) continue;
        // One frame larger than the bound still reaches a page that reads.
        if (c->frames.size() >= kMaxQueuedEvents || (c->bytes > 0 && c->bytes + frame.size() > kMaxQueuedBytes)) {
          drop(*c);
        } else {
          c->frames.push_back(frame);
          c->bytes += frame.size();
        }
        any = true;
      }
    }
    if (any) wake_();
  }

  // The frames of `c` waiting to be written; nullopt when the stream has to end.
  std::optional<std::vector<std::string>> take(EventClient& c) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (c.closed) return std::nullopt;
    std::vector<std::string> out(std::make_move_iterator(c.frames.begin()), std::make_move_iterator(c.frames.end()));
    c.frames.clear();
    c.bytes = 0;
    return out;
  }

  // True once the stream of `c` has to end.
  bool closed(const EventClient& c) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return c.closed;
  }

  // Streams connected (for tests).
  size_t clients() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return clients_.size();
  }

 private:
  // The stream ends; what it had not taken is let go of now, not when its connection closes.
  static void drop(EventClient& c) {
    c.closed = true;
    std::deque<std::string>().swap(c.frames);
    c.bytes = 0;
  }

  std::function<void()> wake_;
  Mutex mu_;
  std::vector<std::shared_ptr<EventClient>> clients_ GUARDED_BY(mu_);
};

class BrowserApp final : public AppHandle {
 public:
  BrowserApp(EventHub& hub, WorkQueue& ui) : hub_(hub), ui_(ui) {}

  bool emit_all(std::string_view event, const OJson& payload) override {
    hub_.publish(nullptr, sse_frame(event_json(event, payload)));
    return true;
  }
  bool emit_to(std::string_view label, std::string_view event, const OJson& payload) override {
    const std::string l(label);
    hub_.publish(&l, sse_frame(event_json(event, payload)));
    return true;
  }
  // Browser mode has no windows.
  WindowOps* window(std::string_view) override { return nullptr; }
  // Pages in a browser have no file-system plugin whose scope could grow.
  void allow_fs_directory(const std::string&) override {}
  void run_on_ui(std::function<void()> fn) override { ui_.post(std::move(fn)); }

 private:
  static std::string event_json(std::string_view event, const OJson& payload) {
    OJson msg = OJson::object();
    msg["event"] = event;
    msg["payload"] = payload;
    return dump_json(msg);
  }

  EventHub& hub_;
  WorkQueue& ui_;
};

}  // namespace

ParsedAddress parse_listen_address(std::string_view text) {
  ParsedAddress r;
  const auto bad = [&] {
    r.error = core::format(kBadAddress, text);
    return r;
  };
  std::string_view host = text;
  std::optional<std::string_view> port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return bad();
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad();
      port_text = rest.substr(1);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (host.empty()) return bad();
  int port = 0;
  if (port_text) {
    if (!is_digits(*port_text) || port_text->size() > 5) return bad();
    port = std::stoi(std::string(*port_text));
    if (port > 65535) return bad();
  }

  const std::string h(host);
  ListenAddress a;
  a.port = port;
  in_addr v4{};
  in6_addr v6{};
  char canon[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) {
      r.error = core::format(kNotLoopback, text);
      return r;
    }
    inet_ntop(AF_INET, &v4, canon, sizeof canon);
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
      r.error = core::format(kNotLoopback, text);
      return r;
    }
    inet_ntop(AF_INET6, &v6, canon, sizeof canon);
    a.v6 = true;
  } else {
    // Names are refused too: what "localhost" resolves to is not ours to decide.
    r.error = core::format(kNotLoopback, text);
    return r;
  }
  a.host = canon;
  r.address = std::move(a);
  return r;
}

std::string random_token() {
  if (sodium_init() < 0) throw std::runtime_error(kNoSodium);
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return hex;
}

struct BrowserServer::Impl {
  Impl(const CommandTable& table, ManagedState& state, platform::Platform& platform, Options opts)
      : options(std::move(opts)),
        environment(platform.env),
        server(http_options(options), [this](const http::Request& req, const http::Reply& reply) { route(req, reply); }),
        hub([this] { server.wake(); }),
        app(hub, ui),
        dispatcher(table, app, state, &commands, platform),
        door(dispatcher, [this](const Caller& caller, const std::string& cmd, Json args, Settle settle) {
          (*pageless)(caller, cmd, args, settle);
        }) {
    if (!options.capabilities) {
      own_capabilities = config::build_capability_table();
      options.capabilities = &own_capabilities;
    }
    if (!options.context) {
      Result<config::AppContext> built = config::build_app_context(*environment);
      // A constructor has no other way to say it: the server cannot serve without its context.
      if (!built) throw std::runtime_error(built.error());
      own_context = std::move(built).value();
      options.context = &*own_context;
    }
    pageless.emplace(*options.capabilities, *options.context, app, *environment, Pattern<std::string>(kPluginUnavailable));
  }

  http::Server::Options http_options(const Options& o) {
    http::Server::Options h;
    // Refused requests are answered from their head, before their bodies are read.
    h.screen = [this](const http::Request& req) -> std::optional<http::Response> {
      if (request_allowed(req)) return std::nullopt;
      return forbidden();
    };
    h.body_budget = o.body_budget;
    h.header_timeout = o.header_timeout;
    h.body_timeout = o.body_timeout;
    h.keep_alive_timeout = o.keep_alive_timeout;
    h.write_timeout = o.write_timeout;
    h.stream_keep_alive = kKeepAlive;
    h.max_body_bytes = kMaxBody;
    return h;
  }

  Options options;
  config::CapabilityTable own_capabilities;
  std::optional<config::AppContext> own_context;
  std::shared_ptr<platform::Environment> environment;
  // Drained when stopped, as in the other modes: what the commands handed to it still runs.
  WorkQueue ui{kUiThreadName, 1, WorkQueue::OnStop::Drain};
  http::Server server;
  EventHub hub;
  BrowserApp app;
  CommandThread commands{kCommandThreadName};
  Dispatcher dispatcher;
  std::optional<plugins::PagelessPlugins> pageless;
  FrontDoor door;
  std::string host_header;  // "127.0.0.1:PORT" or "[::1]:PORT"
  Mutex stop_mu;
  bool stopped GUARDED_BY(stop_mu) = false;

  const config::assets::Table& assets() const { return options.assets ? *options.assets : config::assets::embedded(); }
  std::string origin() const { return "http://" + host_header; }

  // Host must name the bound address (no DNS rebinding); an Origin, when sent, must be ours.
  bool request_allowed(const http::Request& req) const {
    if (req.get_header_value("Host") != host_header) return false;
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) return false;
    if (req.path == "/ipc") return same_secret(req.get_header_value(kTokenHeader), options.token);
    if (req.path == "/events") return same_secret(req.get_param_value("token"), options.token);
    return true;
  }

  static http::Response forbidden() {
    http::Response res;
    res.status = 403;
    res.set_content(config::model_files::kForbiddenText, "text/plain");
    return res;
  }

  // Runs on a worker thread with one complete request.
  void route(const http::Request& req, const http::Reply& reply) {
    http::Response res;
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (!request_allowed(req)) {
      res = forbidden();
    } else if (req.method == "POST" && req.path == "/ipc") {
      return handle_ipc(req, reply);
    } else if (get && req.path == "/events") {
      handle_events(req, res);
    } else if (get && req.path.rfind("/models/", 0) == 0) {
      handle_model(req, res);
    } else if (get) {
      handle_asset(req, res);
    } else {
      res.status = 404;
    }
    reply(std::move(res));
  }

  void handle_ipc(const http::Request& req, const http::Reply& reply) {
    BridgeRequest body = read_request(req.body);
    if (body.error) {
      http::Response res;
      res.status = 400;
      res.set_content(dump_json(OJson{{"ok", false}, {"error", *body.error}}), kJson);
      return reply(std::move(res));
    }
    Json args = !body.args || body.args->is_null() ? Json::object() : std::move(*body.args);
    door.call(Caller{}, std::move(body.cmd), std::move(args), [reply](bool ok, std::string text) {
      http::Response res;
      res.set_header("Cache-Control", "no-store");
      if (ok) {
        // Built in one piece: an answer can be megabytes long.
        std::string body;
        body.reserve(text.size() + 24);
        body.append("{\"ok\":true,\"value\":").append(text).append("}");
        res.set_content(std::move(body), kJson);
      }
      else {
        res.set_content(dump_json(OJson{{"ok", false}, {"error", text}}), kJson);
      }
      reply(std::move(res));
    });
  }

  // The event stream of one page: its frames wait in the hub until the connection can take them.
  class PageStream final : public http::Stream {
   public:
    PageStream(EventHub& hub, std::shared_ptr<EventClient> client) : hub_(hub), client_(std::move(client)) {}
    ~PageStream() override { hub_.disconnect(client_); }
    std::optional<std::vector<std::string>> take() override { return hub_.take(*client_); }
    bool ended() override { return hub_.closed(*client_); }

   private:
    EventHub& hub_;
    std::shared_ptr<EventClient> client_;
  };

  void handle_events(const http::Request& req, http::Response& res) {
    std::string label = req.has_param("label") ? req.get_param_value("label") : "main";
    res.stream = std::make_shared<PageStream>(hub, hub.connect(std::move(label)));
    res.set_header("Cache-Control", "no-store");
    // Sent with the headers, so the page's EventSource opens without waiting for an event.
    res.set_content(": connected\n\n", "text/event-stream");
  }

  void handle_asset(const http::Request& req, http::Response& res) {
    const config::assets::Asset* a = assets().resolve(req.path);
    if (!a) {
      res.status = 404;
      res.set_content(kNoInterface, "text/plain");
      return;
    }
    auto unpacked = config::assets::decompress(*a);
    if (!unpacked) {
      stderr_line(std::string("[serve] ") + unpacked.error());
      res.status = 500;
      res.set_content("corrupt asset\n", "text/plain");
      return;
    }
    std::string body = std::move(unpacked).value();
    if (a->content_type == "text/html") {
      if (!options.csp.empty()) {
        auto page = config::prepare_page(std::move(body), options.csp, assets().script_hashes());
        body = std::move(page.body);
        res.set_header("Content-Security-Policy", page.csp);
      }
      // The page address carries the token: keep it out of Referer headers.
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("Cache-Control", "no-store");
    }
    res.set_content(std::move(body), std::string(a->content_type));
  }

  // The on-device model folder: files of the data folder, never the page fallback. Answers go out
  // whole (a quantised model is a few tens of megabytes).
  void handle_model(const http::Request& req, http::Response& res) {
    // The path as sent: the resolver decodes it once.
    const std::string_view target = req.target;
    config::model_files::Opened file =
        config::model_files::open_request(*environment, target.substr(0, target.find_first_of("?#")));
    if (file.outcome != config::model_files::Outcome::Found) {
      res.status = config::model_files::http_status(file.outcome);
      res.set_content(file.outcome == config::model_files::Outcome::Refused ? config::model_files::kForbiddenText
                                                                    : config::model_files::kNotFoundText,
                      "text/plain");
      return;
    }
    std::string body(static_cast<size_t>(file.size), '\0');
    size_t got = 0;
    while (got < body.size()) {
      const ssize_t n = ::pread(file.fd.get(), body.data() + got, body.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that shrank or cannot be read ends the answer short rather than padding it.
    body.resize(got);
    res.set_content(std::move(body), std::string(file.content_type));
  }
};

BrowserServer::BrowserServer(const CommandTable& table, ManagedState& state, platform::Platform& platform,
                             Options options)
    : impl_(std::make_unique<Impl>(table, state, platform, std::move(options))) {}

BrowserServer::~BrowserServer() { stop(); }

std::optional<int> BrowserServer::start(std::string* why) {
  Impl& d = *impl_;
  const ListenAddress& a = d.options.address;
  auto port = d.server.bind(a, why);
  if (!port) return std::nullopt;
  d.host_header = (a.v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(*port);
  d.server.start();
  return port;
}

void BrowserServer::stop() {
  Impl& d = *impl_;
  {
    MutexLock lock(d.stop_mu);
    if (d.stopped) return;
    d.stopped = true;
  }
  // Synchronous calls not yet started are dropped (answered as abandoned) before what runs is told
  // to end (the shutdown announcement), so none starts in between; the answers of those still
  // running reach their callers while the server serves. Then nothing starts calls any more.
  d.commands.close();
  d.dispatcher.end_calls();
  d.server.stop();
  d.commands.stop();
  d.dispatcher.end_calls();
  d.ui.stop();
}

size_t BrowserServer::event_streams() { return impl_->hub.clients(); }

size_t BrowserServer::calls_in_flight() { return impl_->dispatcher.in_flight(); }

void BrowserServer::wait() { impl_->server.wait(); }

AppHandle& BrowserServer::app() { return impl_->app; }

void BrowserServer::run_on_ui_and_wait(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  impl_->ui.post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  fut.wait();
}

std::string BrowserServer::origin() const { return impl_->origin(); }
const std::string& BrowserServer::token() const { return impl_->options.token; }

namespace {
constexpr const char* kCannotListen = "velmo-agent: cannot listen on {}: {}";
constexpr const char* kBadListenOption = "velmo-agent: {}";

// Each connection is a descriptor: let the server take as many as the system grants this process,
// so that many idle clients wait in their own threads rather than in the kernel's accept queue.
void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}
}  // namespace

int run_browser_mode(const std::string& addr_port, const config::AppContext& ctx, const CommandTable& table,
                     ManagedState& state, platform::Platform& platform, const SetupHook& setup, RunControl* control) {
  const std::string text = addr_port.empty() ? serve::kDefaultAddress : addr_port;
  auto parsed = serve::parse_listen_address(text);
  if (!parsed.address) {
    stderr_line(core::format(kBadListenOption, parsed.error));
    return 2;
  }
  std::string token;
  try {
    token = serve::random_token();
  } catch (const std::exception& e) {
    stderr_line(std::string("velmo-agent: ") + e.what());
    return 1;
  }
  std::string csp = ctx.config.security.csp;
  raise_open_file_limit();
  serve::BrowserServer::Options opts;
  opts.address = *parsed.address;
  opts.token = std::move(token);
  opts.csp = std::move(csp);
  opts.capabilities = &ctx.capabilities;
  opts.context = &ctx;
  auto server = std::make_unique<serve::BrowserServer>(table, state, platform, std::move(opts));
  std::string why;
  if (!server->start(&why)) {
    stderr_line(core::format(kCannotListen, text, why));
    return 1;
  }
  // The background threads started by the setup hook use the server's application handle: they
  // end before the server does.
  struct StopThreads {
    ManagedState& state;
    ~StopThreads() { state.threads().stop_all(); }
  } stop_threads{state};
  NoShellHooks hooks;
  Status set_up;
  server->run_on_ui_and_wait([&] { set_up = setup(server->app(), hooks); });
  if (!set_up) {
    stderr_line(core::format(kSetupFailed, set_up.error()));
    return 1;
  }
  std::printf("velmo-agent serving %s/?token=%s\n", server->origin().c_str(), server->token().c_str());
  std::fflush(stdout);
  if (!control) {
    server->wait();
    return 0;
  }
  // Serves until asked to stop (a signal); then it quits as the other front ends do: no new
  // calls, what is open told to end, every call in flight finished, before the state goes away.
  struct Stop {
    Mutex mu;
    std::condition_variable cv;
    bool asked GUARDED_BY(mu) = false;
  };
  auto stop = std::make_shared<Stop>();
  control->on_stop([stop] {
    MutexLock lock(stop->mu);
    stop->asked = true;
    stop->cv.notify_all();
  });
  {
    MutexLock lock(stop->mu);
    lock.wait(stop->cv, [&]() REQUIRES(stop->mu) { return stop->asked; });
  }
  control->on_stop({});
  server->stop();
  return 0;
}

}  // namespace velmo::serve
