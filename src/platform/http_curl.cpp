// The HTTP client on libcurl. Redirects are followed here rather than by libcurl so that the
// caller's headers (API keys) stay with the origin they were meant for, and the per-read time-out
// is enforced by driving the transfer through a multi handle: libcurl itself only offers a limit
// on the whole exchange.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "platform/curl_lib.hpp"
#include "platform/http.hpp"
#include "platform/http_loop.hpp"
#include "platform/http_url.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kTooManyRedirects = "too many redirects (more than {})";
constexpr const char* kBadRedirect = "redirect to an unusable address: {}";
constexpr const char* kBadHeader = "invalid header name or value: {}";
constexpr const char* kBadUrl = "invalid url: {}";
constexpr const char* kZeroReadTimeout = "a read time-out of zero is not allowed";
constexpr const char* kReadTimedOut = "no data for {} ms: read timed out";
constexpr const char* kNoHandle = "could not create an HTTP handle";
constexpr const char* kNotStarted = "could not start the HTTP transfer";

std::string fill(std::string_view pattern, std::string_view arg) {
  std::string out(pattern);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

// The library's table; handles and loops are only made once it has loaded.
const CurlLib& lib() { return *curl_lib(); }

struct EasyDeleter {
  void operator()(CURL* c) const { lib().easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { lib().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { lib().url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { lib().free(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

// Requests that take bodies of this size or more read them kLargeBodyReads bytes at a time.
constexpr size_t kLargeBody = size_t{1} << 20;
constexpr long kLargeBodyReads = 512 * 1024;

bool is_redirect(uint16_t status) { return status >= 300 && status <= 398; }

// State of one hop, shared with libcurl's callbacks.
struct Hop {
  Steady::time_point last_activity = Steady::now();
  bool connected = false;
  uint16_t status = 0;
  HttpHeaders headers;
  bool headers_done = false;
  bool redirect_seen = false;  // body of a redirect: not wanted
  std::string body;
  size_t cap = 0;
  bool capped = false;
  size_t seen_body = 0;  // streamed bytes
  curl_off_t seen_dl = 0, seen_ul = 0;
  const HttpRequest* req = nullptr;  // for the streaming callbacks
  CURL* easy = nullptr;
  bool cancelled = false;

  bool follow() const { return headers_done && redirect_seen; }
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  // Header lines are no progress of their own (a server could drip them for ever): the time-out
  // counts from the request until the head is complete, then from each piece of the body.
  if (line.starts_with("HTTP/")) {
    h->headers.clear();
    h->headers_done = false;
    auto sp = line.find(' ');
    h->status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        h->status = static_cast<uint16_t>(h->status * 10 + (line[i] - '0'));
    }
    return size * n;
  }
  if (trim_ows(line).empty()) {
    // An interim 1xx block is followed by the real one.
    if (h->status >= 200 || h->status < 100) {
      h->headers_done = true;
      h->last_activity = Steady::now();
      h->redirect_seen = false;
      if (is_redirect(h->status)) {
        for (auto& [k, v] : h->headers)
          if (ascii_iequals(k, "location") && !v.empty()) h->redirect_seen = true;
      }
      if (!h->redirect_seen && h->req && h->req->on_final_url && h->easy) {
        char* eff = nullptr;
        if (lib().easy_getinfo(h->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) h->req->on_final_url(eff);
      }
      if (!h->redirect_seen && h->req && h->req->on_head) {
        h->req->on_head(h->status, h->headers);
      }
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    h->headers.emplace_back(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  size_t len = size * n;
  h->last_activity = Steady::now();
  if (h->redirect_seen) return 0;  // the next hop is all that matters
  if (h->req && h->req->on_chunk) {
    size_t room = h->cap - std::min(h->cap, h->seen_body);
    size_t take = std::min(room, len);
    h->seen_body += take;
    if (take > 0 && !h->req->on_chunk(std::string_view(data, take))) {
      h->cancelled = true;
      return 0;
    }
    if (take < len) {
      h->capped = true;
      return 0;
    }
    return len;
  }
  size_t room = h->cap - std::min(h->cap, h->body.size());
  if (len > room) {
    h->body.append(data, room);
    h->capped = true;
    return 0;  // stop reading: the rest is not wanted
  }
  h->body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* h = static_cast<Hop*>(user);
  if (dlnow != h->seen_dl || ulnow != h->seen_ul) {
    h->seen_dl = dlnow;
    h->seen_ul = ulnow;
    h->last_activity = Steady::now();
  }
  return 0;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* h = static_cast<Hop*>(user);
  h->connected = true;
  h->last_activity = Steady::now();
  return CURL_PREREQFUNC_OK;
}

bool header_ok(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ' || c == '\t') return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// A header name for an error text, its control characters written as \xNN.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The lower-cased scheme, host and port of an address, for origin comparison.
std::optional<std::string> origin_of(const std::string& url) {
  UrlPtr u(lib().url());
  if (!u || lib().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string out;
  for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* raw = nullptr;
    lib().url_get(u.get(), part, &raw, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0);
    CurlString s(raw);
    std::string piece = s ? s.get() : "";
    std::transform(piece.begin(), piece.end(), piece.begin(), [](unsigned char c) { return std::tolower(c); });
    out += piece;
    out += '|';
  }
  return out;
}

// `location` resolved against `base`; only http and https are followed.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  UrlPtr u(lib().url());
  if (!u || lib().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (lib().url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (lib().url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
  CurlString s(raw);
  std::string out = s.get();
  if (!out.starts_with("http://") && !out.starts_with("https://")) return std::nullopt;
  return out;
}

// One exchange on a loop: its request, the hop under way and what the earlier hops left.
struct Transfer {
  HttpRequest req;
  HttpDone done;
  HttpResponse out;
  std::string url;
  std::string method;
  bool send_body = false;
  HttpHeaders headers;
  std::optional<std::string> first_origin;
  std::unique_ptr<Hop> hop;
  EasyPtr easy;
  SlistPtr list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::optional<Result<HttpResponse>> result;  // set once the exchange has ended
};

// Refuses what must never be sent; nullopt when the request may go.
std::optional<std::string> refusal(const HttpRequest& req) {
  if (req.read_timeout.count() <= 0) return std::string(kZeroReadTimeout);
  // Every request passes here: an address or header that would be cut at a NUL or split at a line
  // break is refused before anything is sent.
  if (auto checked = check_wire_text("url", req.url); !checked) return fill(kBadUrl, checked.error());
  for (const auto& [k, v] : req.headers)
    if (!header_ok(k, v)) return fill(kBadHeader, printable(k));
  return std::nullopt;
}

// The exchanges of one loop on one libcurl multi handle, driven by the thread that runs it.
class CurlLoop final : public HttpLoop {
 public:
  explicit CurlLoop(std::string ca_file)
      : ca_file_(std::move(ca_file)), multi_(curl_lib() ? lib().multi_init() : nullptr) {}
  ~CurlLoop() override { end_all(); }

  void start(HttpRequest req, HttpDone done) override {
    if (!curl_lib()) return done(Status::error(curl_lib_error()));
    if (!multi_) return done(Status::error(kNoHandle));
    if (auto refused = refusal(req)) return done(Status::error(*refused));
    {
      MutexLock lock(mu_);
      if (!stopped_) {
        incoming_.push_back(std::make_unique<Transfer>(Transfer{std::move(req), std::move(done)}));
        lib().multi_wakeup(multi_.get());
        return;
      }
    }
    done(Status::error(kHttpCancelled));
  }

  void run(std::stop_token stop) override {
    if (!multi_) {
      // Nothing can be started on it (start answers why): wait for the stop.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return end_all();
    }
    std::stop_callback wake(stop, [this] { lib().multi_wakeup(multi_.get()); });
    while (!stop.stop_requested()) turn();
    end_all();
  }

  // Drives the loop until every exchange handed over has ended (the blocking send).
  void run_until_idle() {
    for (;;) {
      {
        MutexLock lock(mu_);
        if (incoming_.empty() && active_.empty()) return;
      }
      turn();
    }
  }

 private:
  // One round: take new exchanges, move the transfers on, end those done, stopped or silent too
  // long, and wait for the network (or a wake-up) until the next time-out is due.
  void turn() {
    adopt();
    int running = 0;
    lib().multi_perform(multi_.get(), &running);
    int left = 0;
    while (CURLMsg* m = lib().multi_info_read(multi_.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      for (auto& t : active_)
        if (t->easy.get() == m->easy_handle) {
          end_hop(*t, outcome(*t, m->data.result));
          break;
        }
    }
    int wait_ms = 1000;
    const auto now = Steady::now();
    for (auto& t : active_) {
      if (!t->easy) continue;
      if (t->req.abort && t->req.abort->aborted()) {
        end_hop(*t, Status::error(kHttpCancelled));
        continue;
      }
      if (!t->hop->connected) continue;
      const auto due = t->hop->last_activity + t->req.read_timeout;
      if (due <= now) {
        end_hop(*t, Status::error(fill(kReadTimedOut, std::to_string(t->req.read_timeout.count()))));
        continue;
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, ms));
    }
    // Finished exchanges answer now, outside the walk above.
    std::vector<std::unique_ptr<Transfer>> finished;
    for (auto it = active_.begin(); it != active_.end();) {
      if (!(*it)->easy) {
        finished.push_back(std::move(*it));
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : finished) complete(*t);
    if (!finished.empty()) return;  // answers may have started more
    {
      MutexLock lock(mu_);
      if (!incoming_.empty()) return;
    }
    lib().multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
  }

  void adopt() {
    std::vector<std::unique_ptr<Transfer>> fresh;
    {
      MutexLock lock(mu_);
      for (auto& t : incoming_) fresh.push_back(std::move(t));
      incoming_.clear();
    }
    for (auto& t : fresh) {
      t->out.first_url = t->req.url;
      t->url = t->req.url;
      t->method = t->req.method;
      t->send_body = t->req.body.has_value();
      t->headers = t->req.headers;
      t->first_origin = origin_of(t->req.url);
      if (t->req.abort) t->req.abort->set_waker([m = multi_.get()] { lib().multi_wakeup(m); });
      Transfer& ref = *t;
      active_.push_back(std::move(t));
      begin_hop(ref);
    }
  }

  // Starts the next hop of `t` (its first, or the one a redirect leads to).
  void begin_hop(Transfer& t) {
    if (t.req.abort && t.req.abort->aborted()) return fail_now(t, Status::error(kHttpCancelled));
    t.hop = std::make_unique<Hop>();
    Hop& hop = *t.hop;
    hop.cap = t.req.body_cap;
    hop.req = &t.req;
    if (t.req.body_storage) {
      hop.body = std::move(*t.req.body_storage);
      hop.body.clear();
      t.req.body_storage->clear();
    }
    t.easy.reset(lib().easy_init());
    if (!t.easy) return fail_now(t, Status::error(kNoHandle));
    CURL* e = t.easy.get();
    hop.easy = e;
    t.errbuf[0] = 0;

    curl_slist* raw_list = nullptr;
    t.list.reset();
    auto add = [&](const std::string& line) {
      curl_slist* next = lib().slist_append(raw_list, line.c_str());
      if (next) {
        raw_list = next;
        t.list.release();
        t.list.reset(raw_list);
      }
    };
    bool has_ct = false, has_expect = false;
    for (const auto& [k, v] : t.headers) {
      if (ascii_iequals(k, "content-type")) has_ct = true;
      if (ascii_iequals(k, "expect")) has_expect = true;
      // "Name;" is libcurl's way of sending a header with an empty value.
      add(v.empty() ? k + ";" : k + ": " + v);
    }
    const std::string* body = t.send_body && t.req.body ? &*t.req.body : nullptr;
    if (body) {
      if (!has_ct && !t.req.default_content_type.empty()) add("Content-Type: " + t.req.default_content_type);
      if (!has_expect) add("Expect:");  // no 100-continue round trip
    }

    CurlSettings set(e);
    VELMO_CURL_SET(set, CURLOPT_URL, t.url.c_str());
    if (!ca_file_.empty()) {
      VELMO_CURL_SET(set, CURLOPT_CAINFO, ca_file_.c_str());
      VELMO_CURL_SET(set, CURLOPT_CAPATH, nullptr);
    }
    VELMO_CURL_SET(set, CURLOPT_ERRORBUFFER, t.errbuf);
    VELMO_CURL_SET(set, CURLOPT_NOSIGNAL, 1L);
    VELMO_CURL_SET(set, CURLOPT_PROTOCOLS_STR, "http,https");
    VELMO_CURL_SET(set, CURLOPT_FOLLOWLOCATION, 0L);
    VELMO_CURL_SET(set, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.req.connect_timeout.count()));
    VELMO_CURL_SET(set, CURLOPT_FORBID_REUSE, 1L);
    VELMO_CURL_SET(set, CURLOPT_HTTPHEADER, raw_list);
    VELMO_CURL_SET(set, CURLOPT_HEADERFUNCTION, on_header);
    VELMO_CURL_SET(set, CURLOPT_HEADERDATA, &hop);
    // A body of megabytes is taken in a few large reads rather than thousands of 16 KiB ones.
    if (t.req.body_cap >= kLargeBody) VELMO_CURL_SET(set, CURLOPT_BUFFERSIZE, kLargeBodyReads);
    VELMO_CURL_SET(set, CURLOPT_WRITEFUNCTION, on_body);
    VELMO_CURL_SET(set, CURLOPT_WRITEDATA, &hop);
    VELMO_CURL_SET(set, CURLOPT_NOPROGRESS, 0L);
    VELMO_CURL_SET(set, CURLOPT_XFERINFOFUNCTION, on_progress);
    VELMO_CURL_SET(set, CURLOPT_XFERINFODATA, &hop);
    VELMO_CURL_SET(set, CURLOPT_PREREQFUNCTION, on_connected);
    VELMO_CURL_SET(set, CURLOPT_PREREQDATA, &hop);
    if (body) {
      VELMO_CURL_SET(set, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      VELMO_CURL_SET(set, CURLOPT_POSTFIELDS, body->data());
      if (t.method != "POST") VELMO_CURL_SET(set, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    } else if (t.method != "GET") {
      VELMO_CURL_SET(set, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }
    if (set.refused()) return fail_now(t, Status::error(*set.refused()));
    if (lib().multi_add_handle(multi_.get(), e) != CURLM_OK)
      return fail_now(t, Status::error(kNotStarted));
  }

  // The hop's end as libcurl reported it.
  Status outcome(Transfer& t, CURLcode rc) {
    const Hop& hop = *t.hop;
    if (rc == CURLE_OK) return Status::ok();
    if (rc == CURLE_WRITE_ERROR && hop.cancelled) return Status::error(kHttpCancelled);
    if (rc == CURLE_WRITE_ERROR && (hop.capped || hop.redirect_seen)) return Status::ok();
    return Status::error(t.errbuf[0] ? t.errbuf : lib().easy_strerror(rc));
  }

  // A failure before any hop could run: the exchange ends with it.
  void fail_now(Transfer& t, Status why) {
    if (t.easy) lib().multi_remove_handle(multi_.get(), t.easy.get());
    t.easy.reset();
    t.result = Result<HttpResponse>(std::move(why));
  }

  // Ends the hop under way with `done` (its transfer's outcome): follows a redirect or settles the
  // exchange's result. Removing an unfinished transfer closes its connection.
  void end_hop(Transfer& t, Status done) {
    std::string effective = t.url;
    char* eff = nullptr;
    if (lib().easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) effective = eff;
    lib().multi_remove_handle(multi_.get(), t.easy.get());
    t.easy.reset();
    t.list.reset();
    Hop& hop = *t.hop;
    if (!hop.headers_done && !done) {
      t.result = Result<HttpResponse>(std::move(done));
      return;
    }
    if (done && hop.follow()) {
      if (t.out.redirects >= t.req.max_redirects) {
        t.result = Result<HttpResponse>(Status::error(fill(kTooManyRedirects, std::to_string(t.req.max_redirects))));
        return;
      }
      std::string location;
      for (auto& [k, v] : hop.headers)
        if (ascii_iequals(k, "location")) {
          location = v;
          break;
        }
      auto next = resolve(effective, location);
      if (!next) {
        t.result = Result<HttpResponse>(Status::error(fill(kBadRedirect, location)));
        return;
      }
      if (t.req.allow_redirect && !t.req.allow_redirect(*next)) {
        t.result = Result<HttpResponse>(Status::error(fill(kRedirectRefused, *next)));
        return;
      }
      if (!t.req.headers_cross_origin && origin_of(*next) != t.first_origin) t.headers.clear();
      if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && t.method == "POST")) {
        t.method = "GET";
        t.send_body = false;
      }
      t.url = *next;
      ++t.out.redirects;
      begin_hop(t);
      return;
    }
    t.out.status = hop.status;
    t.out.final_url = effective;
    t.out.headers = std::move(hop.headers);
    t.out.body = std::move(hop.body);
    t.out.body_capped = hop.capped;
    if (!done) t.out.read_error = done.error();
    t.result = Result<HttpResponse>(std::move(t.out));
  }

  void complete(Transfer& t) {
    if (t.req.abort) t.req.abort->set_waker(nullptr);
    HttpDone done = std::move(t.done);
    Result<HttpResponse> r = t.result ? std::move(*t.result) : Result<HttpResponse>(Status::error(kHttpCancelled));
    t.hop.reset();
    if (done) done(std::move(r));
  }

  // Ends every exchange, those not yet taken up too, as cancelled; later starts are refused.
  void end_all() {
    std::vector<std::unique_ptr<Transfer>> all;
    {
      MutexLock lock(mu_);
      stopped_ = true;
      for (auto& t : incoming_) all.push_back(std::move(t));
      incoming_.clear();
    }
    for (auto& t : active_) {
      if (t->easy) {
        lib().multi_remove_handle(multi_.get(), t->easy.get());
        t->easy.reset();
        t->result.reset();
      }
      all.push_back(std::move(t));
    }
    active_.clear();
    for (auto& t : all) complete(*t);
  }

  std::string ca_file_;
  MultiPtr multi_;
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Transfer>> incoming_ GUARDED_BY(mu_);
  std::list<std::unique_ptr<Transfer>> active_;  // the loop's thread only
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::string ca_file = {}) : ca_file_(std::move(ca_file)) {}

  Result<HttpResponse> send(const HttpRequest& req) override {
    if (!curl_lib()) return Status::error(curl_lib_error());
    if (auto refused = refusal(req)) return Status::error(*refused);
    CurlLoop loop(ca_file_);
    std::optional<Result<HttpResponse>> result;
    loop.start(req, [&](Result<HttpResponse> r) { result = std::move(r); });
    loop.run_until_idle();
    if (!result) return Status::error(kHttpCancelled);
    return std::move(*result);
  }

  const std::string& ca_file() const { return ca_file_; }

 private:
  std::string ca_file_;
};

}  // namespace

namespace {

// Runs each exchange through send() on the thread that starts it.
class InlineLoop final : public HttpLoop {
 public:
  explicit InlineLoop(HttpClient& client) : client_(client) {}
  void start(HttpRequest req, HttpDone done) override {
    if (req.abort && req.abort->aborted()) return done(Status::error(kHttpCancelled));
    done(client_.send(req));
  }
  void run(std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
  }

 private:
  HttpClient& client_;
};

}  // namespace

std::unique_ptr<HttpLoop> make_http_loop(HttpClient& client) {
  if (auto* curl = dynamic_cast<CurlHttpClient*>(&client)) return std::make_unique<CurlLoop>(curl->ca_file());
  return std::make_unique<InlineLoop>(client);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::shared_ptr<HttpClient> curl_http_client() { return std::make_shared<CurlHttpClient>(); }
std::shared_ptr<HttpClient> curl_http_client_with_ca(std::string ca_file) {
  return std::make_shared<CurlHttpClient>(std::move(ca_file));
}

}  // namespace velmo::platform
