#include "plugins/http_fetch.hpp"

#include <condition_variable>
#include <deque>

#include <fmt/format.h>

#include "config/capabilities.hpp"
#include "core/args.hpp"
#include "command/dispatcher.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/format.hpp"
#include "core/runtime.hpp"
#include "platform/http_url.hpp"
#include "plugins/handler_table.hpp"
#include "plugins/plugins.hpp"

using namespace velmo::core;

namespace velmo::plugins {

namespace {

// Body bytes held for the page before the transfer waits for it to read.
constexpr size_t kBufferedLimit = size_t{1} << 20;
constexpr size_t kBodyLimit = size_t{1} << 32;
constexpr const char* kHeaderPairsText = "expected [name, value] pairs";

const char* status_text(uint16_t s) {
  switch (s) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace

// Unguarded: `rid`, set before the request is shared, and `req`, filled by fetch and by the one
// send that `started` admits before its transfer begins.
struct HttpFetches::Request {
  uint64_t rid = 0;
  platform::HttpRequest req;
  Mutex mu;
  std::condition_variable cv;
  bool started GUARDED_BY(mu) = false;
  bool head_seen GUARDED_BY(mu) = false;
  uint16_t status GUARDED_BY(mu) = 0;
  platform::HttpHeaders headers GUARDED_BY(mu);
  std::string final_url GUARDED_BY(mu);
  std::optional<std::string> failure GUARDED_BY(mu);  // no response
  std::deque<std::string> chunks GUARDED_BY(mu);
  size_t buffered GUARDED_BY(mu) = 0;
  bool done GUARDED_BY(mu) = false;       // the transfer has ended
  bool cancelled GUARDED_BY(mu) = false;  // request or body given up by the page
};

namespace {

// Stops the request's transfer and lets go of what it buffered.
void cancel(HttpFetches::Request& r) {
  {
    MutexLock l(r.mu);
    r.cancelled = true;
    r.chunks.clear();
    r.buffered = 0;
    r.cv.notify_all();
  }
  // A server that sends nothing would otherwise hold the transfer until its time-out.
  r.req.abort->abort();
}

}  // namespace

HttpFetches::HttpFetches(std::shared_ptr<platform::HttpClient> http, ResourceTable& ids)
    : http_(std::move(http)), ids_(ids) {}

HttpFetches::~HttpFetches() {
  MutexLock lock(mu_);
  for (auto& [rid, r] : requests_) {
    cancel(*r);
    ids_.remove(rid, ResourceKind::Fetch);
  }
}

void HttpFetches::forget(uint64_t rid) {
  requests_.erase(rid);
  ids_.remove(rid, ResourceKind::Fetch);
}

void HttpFetches::close(uint64_t rid) {
  std::shared_ptr<Request> r;
  {
    MutexLock lock(mu_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    r = std::move(it->second);
    forget(rid);
  }
  cancel(*r);
}

void HttpFetches::cancel_all() {
  std::vector<std::shared_ptr<Request>> all;
  {
    MutexLock lock(mu_);
    while (!requests_.empty()) {
      all.push_back(requests_.begin()->second);
      forget(requests_.begin()->first);
    }
  }
  for (auto& r : all) cancel(*r);
}

std::shared_ptr<HttpFetches::Request> HttpFetches::take(const Json& args, const std::string& full, bool remove) {
  ArgReader a(args, full);
  uint64_t rid = a.u64("rid");
  MutexLock lock(mu_);
  auto it = requests_.find(rid);
  if (it == requests_.end()) fail(core::format(kFetchUnknown, rid));
  auto r = it->second;
  if (remove) forget(rid);
  return r;
}

OJson HttpFetches::fetch(const std::string& full, const Json& args, const UrlRule& allowed) {
  const Json* cc = args.is_object() && args.contains("clientConfig") ? &args["clientConfig"] : nullptr;
  if (!cc || !cc->is_object()) fail(core::format(kMissingKeyText, full, "clientConfig"));
  ArgReader a(*cc, full);
  auto r = std::make_shared<Request>();
  r->req.url = a.text("url");
  // Before the scope check: a NUL would let the check and the transport read different addresses.
  if (auto wire = platform::check_wire_text("url", r->req.url); !wire) fail(wire.error());
  if (!allowed || !allowed(r->req.url)) fail(core::format(config::kUrlNotAllowed, r->req.url));
  r->req.method = a.opt_text("method").value_or("GET");
  if (cc->contains("headers") && !(*cc)["headers"].is_null()) {
    if (!(*cc)["headers"].is_array())
      fail(core::format(kInvalidArgsText, "headers", full, kHeaderPairsText));
    for (const Json& h : (*cc)["headers"]) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        fail(core::format(kInvalidArgsText, "headers", full, kHeaderPairsText));
      if (auto wire = platform::check_wire_text("header", h[0].get<std::string>() + h[1].get<std::string>()); !wire)
        fail(wire.error());
      r->req.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
  }
  if (cc->contains("data") && !(*cc)["data"].is_null()) {
    const Json& d = (*cc)["data"];
    if (d.is_string()) r->req.body = d.get<std::string>();
    else r->req.body = [&] {
      auto bytes = a.u8_list("data");
      return std::string(bytes.begin(), bytes.end());
    }();
  }
  if (auto ms = a.opt("connectTimeout", val::u64); ms && *ms > 0) r->req.connect_timeout = std::chrono::milliseconds(*ms);
  if (auto n = a.opt("maxRedirections", val::u64)) r->req.max_redirects = static_cast<int>(std::min<uint64_t>(*n, 20));
  r->req.body_cap = kBodyLimit;
  r->req.allow_redirect = allowed;
  r->req.abort = std::make_shared<platform::HttpAbort>();
  MutexLock lock(mu_);
  r->rid = ids_.add(ResourceKind::Fetch);
  requests_[r->rid] = r;
  return OJson(r->rid);
}

OJson HttpFetches::send(const std::string& full, const Json& args) {
  auto r = take(args, full);
  {
    MutexLock l(r->mu);
    if (r->started) fail(core::format(kFetchUnknown, r->rid));
    r->started = true;
  }
  std::weak_ptr<Request> weak = r;
  // Recorded with the head, so the answer below always names the address that answered.
  r->req.on_final_url = [weak](const std::string& url) {
    if (auto q = weak.lock()) {
      MutexLock l(q->mu);
      q->final_url = url;
    }
  };
  r->req.on_head = [weak](uint16_t status, const platform::HttpHeaders& headers) {
    if (auto q = weak.lock()) {
      MutexLock l(q->mu);
      q->status = status;
      q->headers = headers;
      q->head_seen = true;
      q->cv.notify_all();
    }
  };
  r->req.on_chunk = [weak](std::string_view chunk) {
    auto q = weak.lock();
    if (!q) return false;
    MutexLock l(q->mu);
    l.wait(q->cv, [&]() REQUIRES(q->mu) { return q->cancelled || q->buffered < kBufferedLimit; });
    if (q->cancelled) return false;
    q->chunks.emplace_back(chunk);
    q->buffered += chunk.size();
    q->cv.notify_all();
    return true;
  };
  auto http = http_;
  auto transfer = Runtime::get().blocking([http, r, full] {
    std::optional<std::string> failure;
    try {
      auto out = http->send(r->req);
      if (!out) failure = out.error();
      else if (out->read_error && *out->read_error != platform::kHttpCancelled) failure = *out->read_error;
    } catch (const std::exception& e) {
      stderr_line(fmt::format("[plugins] {} failed: {}", full, e.what()));
      failure = command::kInternalError;
    }
    MutexLock l(r->mu);
    r->failure = failure;
    r->done = true;
    r->cv.notify_all();
  });
  // A transfer no thread could take has ended before it began.
  if (transfer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      transfer.get();
    } catch (const CommandError& e) {
      MutexLock l(r->mu);
      r->failure = e.what();
      r->done = true;
    }
  }
  std::optional<std::string> no_head;  // why no answer came
  OJson out = OJson::object();
  {
    MutexLock l(r->mu);
    l.wait(r->cv, [&]() REQUIRES(r->mu) { return r->head_seen || r->done || r->cancelled; });
    if (r->cancelled) fail(kFetchCancelled);
    if (!r->head_seen) {
      no_head = r->failure.value_or("no response");
    } else {
      OJson headers = OJson::array();
      for (const auto& [k, v] : r->headers) headers.push_back(OJson::array({k, v}));
      out["status"] = r->status;
      out["statusText"] = status_text(r->status);
      out["url"] = r->final_url.empty() ? r->req.url : r->final_url;
      out["headers"] = std::move(headers);
      out["rid"] = r->rid;
    }
  }
  if (no_head) {
    MutexLock lock(mu_);
    forget(r->rid);
    fail(core::format(kFetchFailed, *no_head));
  }
  return out;
}

OJson HttpFetches::read_body(const std::string& full, const Json& args) {
  auto r = take(args, full);
  std::optional<std::string> failure;
  {
    MutexLock l(r->mu);
    l.wait(r->cv, [&]() REQUIRES(r->mu) { return !r->chunks.empty() || r->done || r->cancelled; });
    if (!r->chunks.empty()) {
      std::string chunk = std::move(r->chunks.front());
      r->chunks.pop_front();
      r->buffered -= chunk.size();
      r->cv.notify_all();
      OJson bytes = OJson::array();
      for (unsigned char c : chunk) bytes.push_back(c);
      return bytes;
    }
    if (r->cancelled) fail(kFetchCancelled);
    failure = r->failure;
  }
  MutexLock lock(mu_);
  forget(r->rid);
  if (failure) fail(fmt::format(kFetchFailed, *failure));
  return OJson(nullptr);
}

OJson HttpFetches::cancel_request(const std::string& full, const Json& args) {
  auto r = take(args, full, true);
  cancel(*r);
  return OJson(nullptr);
}

OJson HttpFetches::run(const std::string& cmd, const std::string& full, const Json& args, const UrlRule& allowed) {
  using Handler = OJson (*)(HttpFetches&, const std::string& full, const Json& args, const UrlRule& allowed);
  constexpr Handler cancel = [](HttpFetches& f, const std::string& full, const Json& args, const UrlRule&) {
    return f.cancel_request(full, args);
  };
  static const HandlerTable<Handler> commands = {
      {"fetch", [](HttpFetches& f, const std::string& full, const Json& args, const UrlRule& allowed) {
         return f.fetch(full, args, allowed);
       }},
      {"fetch_send",
       [](HttpFetches& f, const std::string& full, const Json& args, const UrlRule&) { return f.send(full, args); }},
      {"fetch_read_body",
       [](HttpFetches& f, const std::string& full, const Json& args, const UrlRule&) { return f.read_body(full, args); }},
      {"fetch_cancel", cancel},
      {"fetch_cancel_body", cancel},
  };
  const Handler* run = commands.find(cmd);
  if (!run) fail(not_supported(full));
  return (*run)(*this, full, args, allowed);
}

}  // namespace velmo::plugins
