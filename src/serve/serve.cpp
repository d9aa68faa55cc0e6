#include "serve/serve.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "command/dispatcher.hpp"
#include "command/events.hpp"
#include "config/app_config.hpp"
#include "config/model_files.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/work_queue.hpp"
#include "config/page_csp.hpp"
#include "plugins/plugins.hpp"

namespace velmo {
namespace serve {

namespace {

constexpr size_t kMaxBody = size_t{256} << 20;
// A page that stops reading its event stream is dropped instead of growing a queue without end.
constexpr size_t kMaxQueuedEvents = 4096;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr const char* kJson = "application/json";
constexpr const char* kForbidden = "forbidden\n";

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sse_frame(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// The thread that runs synchronous commands, one at a time, in arrival order. Stopping drops
// the calls not yet started: their callers answer that the call was abandoned.
constexpr const char* kUiThreadName = "velmo-ui";

struct EventClient {
  std::string label;
  std::deque<std::string> frames;
  bool closed = false;
};

// The connected event streams.
class EventHub {
 public:
  std::shared_ptr<EventClient> connect(std::string label) {
    auto c = std::make_shared<EventClient>();
    c->label = std::move(label);
    std::lock_guard lock(mu_);
    clients_.push_back(c);
    return c;
  }

  void disconnect(const std::shared_ptr<EventClient>& c) {
    std::lock_guard lock(mu_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
  }

  // To every stream, or only to the streams of pages with `label`.
  void publish(const std::string* label, const std::string& frame) {
    {
      std::lock_guard lock(mu_);
      for (auto& c : clients_) {
        if (label && c->label != *label) continue;
        if (c->frames.size() >= kMaxQueuedEvents) c->closed = true;
        else c->frames.push_back(frame);
      }
    }
    cv_.notify_all();
  }

  // Waits up to `wait` for frames of `c`; nullopt when the stream has to end.
  std::optional<std::vector<std::string>> next(EventClient& c, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return stopping_ || c.closed || !c.frames.empty(); });
    if (stopping_ || c.closed) return std::nullopt;
    std::vector<std::string> out(std::make_move_iterator(c.frames.begin()), std::make_move_iterator(c.frames.end()));
    c.frames.clear();
    return out;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<EventClient>> clients_;
  bool stopping_ = false;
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

using Settle = std::function<void(bool ok, std::string text)>;

// Every connection holds a thread for as long as it is open (event streams for as long as a page
// is open, slow or idle clients until their read times out), so a fixed pool lets a few dozen
// slow sockets starve everyone else. This one starts a thread whenever queued connections
// outnumber idle threads, up to `max` threads; threads idle for a while end.
class ElasticPool final : public httplib::TaskQueue {
 public:
  explicit ElasticPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_ < max_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Connections end on their own once the server socket is closed and their reads time out.
    ended_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  void work() {
    set_thread_name("velmo-http-conn");
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woke = cv_.wait_for(lock, kIdleThreadLife, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke || jobs_.empty()) break;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        stderr_line(std::string("[serve] connection failed: ") + e.what());
      }
      lock.lock();
    }
    if (--threads_ == 0) ended_.notify_all();
  }

  static constexpr auto kIdleThreadLife = std::chrono::seconds(10);
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_, ended_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

ParsedAddress parse_listen_address(std::string_view text) {
  ParsedAddress r;
  const auto bad = [&] {
    r.error = fmt::format(fmt::runtime(kBadAddress), text);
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
      r.error = fmt::format(fmt::runtime(kNotLoopback), text);
      return r;
    }
    inet_ntop(AF_INET, &v4, canon, sizeof canon);
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
      r.error = fmt::format(fmt::runtime(kNotLoopback), text);
      return r;
    }
    inet_ntop(AF_INET6, &v6, canon, sizeof canon);
    a.v6 = true;
  } else {
    // Names are refused too: what "localhost" resolves to is not ours to decide.
    r.error = fmt::format(fmt::runtime(kNotLoopback), text);
    return r;
  }
  a.host = canon;
  r.address = std::move(a);
  return r;
}

std::string random_token() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return hex;
}

struct BrowserServer::Impl {
  Impl(const CommandTable& table, ManagedState& state, Options opts)
      : options(std::move(opts)), app(hub, ui), dispatcher(table, app, state) {
    if (!options.capabilities) {
      own_capabilities = caps::build_capability_table();
      options.capabilities = &own_capabilities;
    }
  }

  Options options;
  caps::CapabilityTable own_capabilities;
  WorkQueue ui{kUiThreadName, 1, WorkQueue::OnStop::Drop};
  EventHub hub;
  BrowserApp app;
  Dispatcher dispatcher;
  httplib::Server server;
  std::thread listener;
  std::shared_future<void> listening_ended;
  std::string host_header;  // "127.0.0.1:PORT" or "[::1]:PORT"
  socket_t listen_socket = INVALID_SOCKET;
  std::atomic<uint64_t> next_listener_id{1};
  std::mutex stop_mu;
  bool stopped = false;

  const assets::Table& assets() const { return options.assets ? *options.assets : assets::embedded(); }
  std::string origin() const { return "http://" + host_header; }

  // Host must name the bound address (no DNS rebinding); an Origin, when sent, must be ours.
  bool request_allowed(const httplib::Request& req) const {
    if (req.get_header_value("Host") != host_header) return false;
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) return false;
    if (req.path == "/ipc") return same_secret(req.get_header_value(kTokenHeader), options.token);
    if (req.path == "/events") return same_secret(req.get_param_value("token"), options.token);
    return true;
  }

  // Runs on the UI thread.
  void run_plugin(const std::string& cmd, const Json& args, const Settle& settle) {
    // The same grant check as the desktop window, for a page the program serves in "main".
    if (caps::admit(*options.capabilities, cmd, caps::Caller{caps::kMainLabel, caps::kMainLabel, true}).empty())
      return settle(false, command_not_allowed(cmd));
    if (auto dup = find_duplicate(args)) return settle(false, duplicate_field(*dup));
    if (cmd == "plugin:app|version") return settle(true, dump_json(Json(kAppVersion)));
    if (cmd == "plugin:app|name") return settle(true, dump_json(Json(kProductName)));
    if (cmd == "plugin:app|identifier") return settle(true, dump_json(Json(kAppIdentifier)));
    if (cmd == "plugin:event|listen") return settle(true, std::to_string(next_listener_id++));
    if (cmd == "plugin:event|unlisten") return settle(true, "null");
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
      if (!args.is_object()) return settle(false, fmt::format(fmt::runtime(shell::kBadEventName), ""));
      const auto ev = args.find("event");
      const std::string name = ev != args.end() && ev->is_string() ? ev->get<std::string>() : "";
      if (!is_valid_event_name(name)) return settle(false, fmt::format(fmt::runtime(shell::kBadEventName), name));
      const auto p = args.find("payload");
      const OJson payload = p == args.end() ? OJson(nullptr) : OJson::parse(dump_json(*p));
      if (cmd == "plugin:event|emit") {
        app.emit_all(name, payload);
        return settle(true, "null");
      }
      // The target: a label, or {"label": ...}.
      const auto t = args.find("target");
      std::string label;
      if (t != args.end() && t->is_string()) label = t->get<std::string>();
      else if (t != args.end() && t->is_object() && t->contains("label") && (*t)["label"].is_string())
        label = (*t)["label"].get<std::string>();
      else return settle(false, kEmitToNeedsTarget);
      app.emit_to(label, name, payload);
      return settle(true, "null");
    }
    settle(false, fmt::format(fmt::runtime(kPluginUnavailable), cmd));
  }

  // Hands one call to the UI thread and waits until it is settled.
  std::pair<bool, std::string> call(std::string cmd, Json args) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto result = done->get_future();
    auto once = std::make_shared<std::once_flag>();
    Settle settle = [done, once](bool ok, std::string text) {
      std::call_once(*once, [&] { done->set_value({ok, std::move(text)}); });
    };
    ui.post([this, cmd, args = std::move(args), settle]() mutable {
      try {
        if (cmd.rfind("plugin:", 0) == 0) return run_plugin(cmd, args, settle);
        if (!dispatcher.invoke(cmd, std::move(args), Responder(settle))) settle(false, command_not_found(cmd));
      } catch (const std::exception& e) {
        stderr_line("[serve] " + cmd + " failed: " + e.what());
        settle(false, kInternalError);
      }
    });
    settle = nullptr;
    try {
      return result.get();
    } catch (const std::future_error&) {
      return {false, fmt::format(fmt::runtime(kCallAbandoned), cmd)};
    }
  }

  void handle_ipc(const httplib::Request& req, httplib::Response& res) {
    BridgeRequest body = read_request(req.body);
    if (body.error) {
      res.status = 400;
      res.set_content(dump_json(OJson{{"ok", false}, {"error", *body.error}}), kJson);
      return;
    }
    Json args = !body.args || body.args->is_null() ? Json::object() : std::move(*body.args);
    auto [ok, text] = call(std::move(body.cmd), std::move(args));
    res.set_header("Cache-Control", "no-store");
    if (ok) res.set_content("{\"ok\":true,\"value\":" + text + "}", kJson);
    else res.set_content(dump_json(OJson{{"ok", false}, {"error", text}}), kJson);
  }

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    std::string label = req.has_param("label") ? req.get_param_value("label") : "main";
    auto client = hub.connect(std::move(label));
    auto greeted = std::make_shared<bool>(false);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client, greeted](size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            // Sends the headers at once, so the page's EventSource opens without waiting for an event.
            *greeted = true;
            static constexpr std::string_view kHello = ": connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          auto frames = hub.next(*client, kKeepAlive);
          if (!frames) {
            sink.done();
            return false;
          }
          if (frames->empty()) frames->push_back(": keep-alive\n\n");
          for (const auto& f : *frames) {
            if (!sink.write(f.data(), f.size())) return false;
          }
          return true;
        },
        [this, client](bool) { hub.disconnect(client); });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    const assets::Asset* a = assets().resolve(req.path);
    if (!a) {
      res.status = 404;
      res.set_content(kNoInterface, "text/plain");
      return;
    }
    std::string body;
    try {
      body = assets::decompress(*a);
    } catch (const std::exception& e) {
      stderr_line(std::string("[serve] ") + e.what());
      res.status = 500;
      res.set_content("corrupt asset\n", "text/plain");
      return;
    }
    if (a->content_type == "text/html") {
      if (!options.csp.empty()) {
        auto page = shell::prepare_page(std::move(body), options.csp, assets().script_hashes());
        body = std::move(page.body);
        res.set_header("Content-Security-Policy", page.csp);
      }
      // The page address carries the token: keep it out of Referer headers.
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("Cache-Control", "no-store");
    }
    res.set_content(std::move(body), std::string(a->content_type));
  }

  // The on-device model folder: files streamed from the data folder, never the page fallback.
  void handle_model(const httplib::Request& req, httplib::Response& res) {
    // The path as sent: the resolver decodes it once (httplib's req.path is decoded already).
    const std::string_view target = req.target;
    model_files::Opened file = model_files::open_request(target.substr(0, target.find_first_of("?#")));
    if (file.outcome != model_files::Outcome::Found) {
      res.status = model_files::http_status(file.outcome);
      res.set_content(file.outcome == model_files::Outcome::Refused ? model_files::kForbiddenText
                                                                    : model_files::kNotFoundText,
                      "text/plain");
      return;
    }
    auto fd = std::make_shared<UniqueFd>(std::move(file.fd));
    res.set_content_provider(
        static_cast<size_t>(file.size), std::string(file.content_type),
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[64 * 1024];
          const ssize_t n = ::pread(fd->get(), buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          // A file that shrank or cannot be read ends the answer short rather than padding it.
          return n > 0 && sink.write(buf, static_cast<size_t>(n));
        });
  }

  void install_routes() {
    server.new_task_queue = [this] {
      // httplib takes ownership of the queue it is handed.
      return std::make_unique<ElasticPool>(options.max_connections).release();
    };
    server.set_payload_max_length(kMaxBody);
    // Answers leave at once: without this, a small answer waits for the client's delayed
    // acknowledgement (about 40 ms a call). Accepted sockets inherit it from the listener.
    server.set_tcp_nodelay(true);
    // Short reads and short idle keep-alive: a client that stops sending gives its thread back.
    const auto ms = [](std::chrono::milliseconds d) { return std::max<long long>(d.count(), 1); };
    server.set_read_timeout(ms(options.read_timeout) / 1000, (ms(options.read_timeout) % 1000) * 1000);
    server.set_keep_alive_timeout(std::max<time_t>(1, options.keep_alive_timeout.count() / 1000));
    // Never a C++ exception text (the library's default puts one in a header of an empty 500).
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.headers.clear();
      res.set_content(dump_json(OJson{{"ok", false}, {"error", kInternalError}}), kJson);
    });
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which lets a second server
    // bind the same port and take a share of this one's connections.
    server.set_socket_options([this](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_socket = sock;
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (request_allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content(kForbidden, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Post("/ipc", [this](const httplib::Request& req, httplib::Response& res) { handle_ipc(req, res); });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { handle_events(req, res); });
    server.Get("/models/.*", [this](const httplib::Request& req, httplib::Response& res) { handle_model(req, res); });
    server.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) { handle_asset(req, res); });
  }
};

BrowserServer::BrowserServer(const CommandTable& table, ManagedState& state, Options options)
    : impl_(std::make_unique<Impl>(table, state, std::move(options))) {}

BrowserServer::~BrowserServer() { stop(); }

std::optional<int> BrowserServer::start(std::string* why) {
  Impl& d = *impl_;
  d.install_routes();
  const ListenAddress& a = d.options.address;
  int port = a.port;
  if (port == 0) {
    port = d.server.bind_to_any_port(a.host);
  } else if (!d.server.bind_to_port(a.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    if (why) *why = "the address is in use or not available";
    return std::nullopt;
  }
  // The library listens with a backlog of 5: a burst of connections would wait out SYN retries
  // (seconds) before being accepted. Listening again only widens the queue.
  if (d.listen_socket != INVALID_SOCKET) ::listen(d.listen_socket, SOMAXCONN);
  d.host_header = (a.v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(port);
  auto ended = std::make_shared<std::promise<void>>();
  d.listening_ended = ended->get_future().share();
  d.listener = std::thread([&d, ended] {
    set_thread_name("velmo-http");
    d.server.listen_after_bind();
    ended->set_value();
  });
  // stop() only reaches a server whose accept loop is running: wait for it, so that a server
  // stopped right after start() cannot go on listening and hang the join.
  while (!d.server.is_running() &&
         d.listening_ended.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  return port;
}

void BrowserServer::stop() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.stop_mu);
    if (d.stopped) return;
    d.stopped = true;
  }
  d.hub.stop();
  d.ui.stop();
  d.server.stop();
  if (d.listener.joinable()) d.listener.join();
  // Nothing starts calls any more; those still running use the handle and the event hub.
  d.dispatcher.wait_idle();
}

void BrowserServer::wait() {
  if (impl_->listening_ended.valid()) impl_->listening_ended.wait();
}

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

}  // namespace serve

namespace {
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

int run_browser_mode(const std::string& addr_port, const AppContext& ctx, const CommandTable& table,
                     ManagedState& state, const SetupHook& setup) {
  const std::string text = addr_port.empty() ? serve::kDefaultAddress : addr_port;
  auto parsed = serve::parse_listen_address(text);
  if (!parsed.address) {
    stderr_line("velmo-agent: " + parsed.error);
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
  // Lives until the process ends: detached background threads keep using its application handle.
  raise_open_file_limit();
  serve::BrowserServer::Options opts;
  opts.address = *parsed.address;
  opts.token = std::move(token);
  opts.csp = std::move(csp);
  opts.capabilities = &ctx.capabilities;
  auto* server = new serve::BrowserServer(table, state, std::move(opts));
  std::string why;
  if (!server->start(&why)) {
    stderr_line(fmt::format("velmo-agent: cannot listen on {}: {}", text, why));
    return 1;
  }
  NoShellHooks hooks;
  std::optional<std::string> err;
  server->run_on_ui_and_wait([&] { err = setup(server->app(), hooks); });
  if (err) {
    stderr_line(fmt::format(fmt::runtime(kSetupFailed), *err));
    return 1;
  }
  std::printf("velmo-agent serving %s/?token=%s\n", server->origin().c_str(), server->token().c_str());
  std::fflush(stdout);
  server->wait();
  return 0;
}

}  // namespace velmo
