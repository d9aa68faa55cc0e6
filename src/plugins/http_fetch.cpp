#include "plugins/http_fetch.hpp"

#include <condition_variable>
#include <deque>

#include <fmt/format.h>

#include "config/capabilities.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/runtime.hpp"
#include "platform/http_url.hpp"
#include "plugins/plugins.hpp"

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

struct HttpFetches::Request {
  uint64_t rid = 0;
  platform::HttpRequest req;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool head_seen = false;
  uint16_t status = 0;
  platform::HttpHeaders headers;
  std::string final_url;
  std::optional<std::string> failure;  // no response
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool done = false;       // the transfer has ended
  bool cancelled = false;  // request or body given up by the page
};

HttpFetches::HttpFetches(std::shared_ptr<platform::HttpClient> http, std::function<bool(const std::string&)> allowed)
    : http_(std::move(http)), allowed_(std::move(allowed)) {}

HttpFetches::~HttpFetches() {
  std::lock_guard lock(mu_);
  for (auto& [rid, r] : requests_) {
    std::lock_guard l(r->mu);
    r->cancelled = true;
    r->cv.notify_all();
  }
}

std::shared_ptr<HttpFetches::Request> HttpFetches::take(const Json& args, const std::string& full, bool remove) {
  ArgReader a(args, full);
  uint64_t rid = a.u64("rid");
  std::lock_guard lock(mu_);
  auto it = requests_.find(rid);
  if (it == requests_.end()) fail(velmo::format(kFetchUnknown, rid));
  auto r = it->second;
  if (remove) requests_.erase(it);
  return r;
}

OJson HttpFetches::run(const std::string& cmd, const std::string& full, const Json& args) {
  if (cmd == "fetch") {
    const Json* cc = args.is_object() && args.contains("clientConfig") ? &args["clientConfig"] : nullptr;
    if (!cc || !cc->is_object()) fail(velmo::format(kMissingKeyText, full, "clientConfig"));
    ArgReader a(*cc, full);
    auto r = std::make_shared<Request>();
    r->req.url = a.text("url");
    // Before the scope check: a NUL would let the check and the transport read different addresses.
    if (auto why = platform::wire_text_problem("url", r->req.url)) fail(*why);
    if (!allowed_(r->req.url)) fail(velmo::format(config::kUrlNotAllowed, r->req.url));
    r->req.method = a.opt_text("method").value_or("GET");
    if (cc->contains("headers") && !(*cc)["headers"].is_null()) {
      if (!(*cc)["headers"].is_array())
        fail(velmo::format(kInvalidArgsText, "headers", full, kHeaderPairsText));
      for (const Json& h : (*cc)["headers"]) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
          fail(velmo::format(kInvalidArgsText, "headers", full, kHeaderPairsText));
        if (auto why = platform::wire_text_problem("header", h[0].get<std::string>() + h[1].get<std::string>()))
          fail(*why);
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
    r->req.allow_redirect = allowed_;
    std::lock_guard lock(mu_);
    r->rid = next_rid_++;
    requests_[r->rid] = r;
    return OJson(r->rid);
  }
  if (cmd == "fetch_send") {
    auto r = take(args, full);
    {
      std::lock_guard l(r->mu);
      if (r->started) fail(velmo::format(kFetchUnknown, r->rid));
      r->started = true;
    }
    std::weak_ptr<Request> weak = r;
    // Recorded with the head, so the answer below always names the address that answered.
    r->req.on_final_url = [weak](const std::string& url) {
      if (auto q = weak.lock()) {
        std::lock_guard l(q->mu);
        q->final_url = url;
      }
    };
    r->req.on_head = [weak](uint16_t status, const platform::HttpHeaders& headers) {
      if (auto q = weak.lock()) {
        std::lock_guard l(q->mu);
        q->status = status;
        q->headers = headers;
        q->head_seen = true;
        q->cv.notify_all();
      }
    };
    r->req.on_chunk = [weak](std::string_view chunk) {
      auto q = weak.lock();
      if (!q) return false;
      std::unique_lock l(q->mu);
      q->cv.wait(l, [&] { return q->cancelled || q->buffered < kBufferedLimit; });
      if (q->cancelled) return false;
      q->chunks.emplace_back(chunk);
      q->buffered += chunk.size();
      q->cv.notify_all();
      return true;
    };
    auto http = http_;
    Runtime::get().blocking([http, r] {
      auto out = http->send(r->req);
      std::lock_guard l(r->mu);
      if (!out) r->failure = out.error();
      else {
        if (out->read_error && *out->read_error != platform::kHttpCancelled) r->failure = *out->read_error;
      }
      r->done = true;
      r->cv.notify_all();
    });
    std::unique_lock l(r->mu);
    r->cv.wait(l, [&] { return r->head_seen || r->done || r->cancelled; });
    if (r->cancelled) fail(kFetchCancelled);
    if (!r->head_seen) {
      l.unlock();
      std::lock_guard lock(mu_);
      requests_.erase(r->rid);
      fail(velmo::format(kFetchFailed, r->failure.value_or("no response")));
    }
    OJson headers = OJson::array();
    for (const auto& [k, v] : r->headers) headers.push_back(OJson::array({k, v}));
    OJson out = OJson::object();
    out["status"] = r->status;
    out["statusText"] = status_text(r->status);
    out["url"] = r->final_url.empty() ? r->req.url : r->final_url;
    out["headers"] = std::move(headers);
    out["rid"] = r->rid;
    return out;
  }
  if (cmd == "fetch_read_body") {
    auto r = take(args, full);
    std::unique_lock l(r->mu);
    r->cv.wait(l, [&] { return !r->chunks.empty() || r->done || r->cancelled; });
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
    auto failure = r->failure;
    l.unlock();
    std::lock_guard lock(mu_);
    requests_.erase(r->rid);
    if (failure) fail(velmo::format(kFetchFailed, *failure));
    return OJson(nullptr);
  }
  if (cmd == "fetch_cancel" || cmd == "fetch_cancel_body") {
    auto r = take(args, full, true);
    std::lock_guard l(r->mu);
    r->cancelled = true;
    r->chunks.clear();
    r->buffered = 0;
    r->cv.notify_all();
    return OJson(nullptr);
  }
  fail(not_supported(full));
}

}  // namespace velmo::plugins
