// The HTTP client on libcurl. Redirects are followed here rather than by libcurl so that the
// caller's headers (API keys) stay with the origin they were meant for, and the per-read time-out
// is enforced by driving the transfer through a multi handle: libcurl itself only offers a limit
// on the whole exchange.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/http.hpp"
#include "platform/http_url.hpp"

namespace velmo::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTooManyRedirects = "too many redirects (more than {})";
constexpr const char* kBadRedirect = "redirect to an unusable address: {}";
constexpr const char* kBadHeader = "invalid header name or value: {}";
constexpr const char* kBadUrl = "invalid url: {}";
constexpr const char* kZeroReadTimeout = "a read time-out of zero is not allowed";
constexpr const char* kReadTimedOut = "no data for {} ms: read timed out";

std::string fill(std::string_view pattern, std::string_view arg) {
  std::string out(pattern);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Requests that take bodies of this size or more read them kLargeBodyReads bytes at a time.
constexpr size_t kLargeBody = size_t{1} << 20;
constexpr long kLargeBodyReads = 512 * 1024;

bool is_redirect(uint16_t status) { return status >= 300 && status <= 398; }

// State of one hop, shared with libcurl's callbacks.
struct Hop {
  Clock::time_point last_activity = Clock::now();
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
  h->last_activity = Clock::now();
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
      h->redirect_seen = false;
      if (is_redirect(h->status)) {
        for (auto& [k, v] : h->headers)
          if (ascii_iequals(k, "location") && !v.empty()) h->redirect_seen = true;
      }
      if (!h->redirect_seen && h->req && h->req->on_final_url && h->easy) {
        char* eff = nullptr;
        if (curl_easy_getinfo(h->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) h->req->on_final_url(eff);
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
  h->last_activity = Clock::now();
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
    h->last_activity = Clock::now();
  }
  return 0;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* h = static_cast<Hop*>(user);
  h->connected = true;
  h->last_activity = Clock::now();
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
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string out;
  for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* raw = nullptr;
    curl_url_get(u.get(), part, &raw, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0);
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
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
  CurlString s(raw);
  std::string out = s.get();
  if (!out.starts_with("http://") && !out.starts_with("https://")) return std::nullopt;
  return out;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::string ca_file = {}) : ca_file_(std::move(ca_file)) {}
  Result<HttpResponse> send(const HttpRequest& req) override {
    global_init();
    if (req.read_timeout.count() <= 0) return Status::error(kZeroReadTimeout);
    // Every request passes here: an address or header that would be cut at a NUL or split at a
    // line break is refused before anything is sent.
    if (auto checked = check_wire_text("url", req.url); !checked) return Status::error(fill(kBadUrl, checked.error()));
    for (const auto& [k, v] : req.headers)
      if (!header_ok(k, v)) return Status::error(fill(kBadHeader, printable(k)));

    HttpResponse out;
    out.first_url = req.url;
    std::string url = req.url;
    std::string method = req.method;
    std::optional<std::string> body = req.body;
    HttpHeaders headers = req.headers;
    const auto first_origin = origin_of(req.url);
    for (;;) {
      if (req.abort && req.abort->aborted()) return Status::error(kHttpCancelled);
      Hop hop;
      hop.cap = req.body_cap;
      hop.req = &req;
      if (req.body_storage) {
        hop.body = std::move(*req.body_storage);
        hop.body.clear();
        req.body_storage->clear();
      }
      std::string effective;
      Status done = exchange(req, method, url, body, headers, hop, effective);
      if (!hop.headers_done && !done) return done;
      if (hop.follow()) {
        if (out.redirects >= req.max_redirects)
          return Status::error(fill(kTooManyRedirects, std::to_string(req.max_redirects)));
        std::string location;
        for (auto& [k, v] : hop.headers)
          if (ascii_iequals(k, "location")) {
            location = v;
            break;
          }
        auto next = resolve(effective, location);
        if (!next) return Status::error(fill(kBadRedirect, location));
        if (req.allow_redirect && !req.allow_redirect(*next)) return Status::error(fill(kRedirectRefused, *next));
        if (!req.headers_cross_origin && origin_of(*next) != first_origin) headers.clear();
        if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && method == "POST")) {
          method = "GET";
          body.reset();
        }
        url = *next;
        ++out.redirects;
        continue;
      }
      out.status = hop.status;
      out.final_url = effective;
      out.headers = std::move(hop.headers);
      out.body = std::move(hop.body);
      out.body_capped = hop.capped;
      if (!done) out.read_error = done.error();
      return out;
    }
  }

 private:
  // One request and response, or why it failed; `effective` gets the address.
  Status exchange(const HttpRequest& req, const std::string& method, const std::string& url,
                  const std::optional<std::string>& body, const HttpHeaders& headers, Hop& hop,
                  std::string& effective) {
    effective = url;
    EasyPtr easy(curl_easy_init());
    MultiPtr multi(curl_multi_init());
    if (!easy || !multi) return Status::error("could not create an HTTP handle");
    CURL* e = easy.get();
    hop.easy = e;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* raw_list = nullptr;
    SlistPtr list;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(raw_list, line.c_str());
      if (next) {
        raw_list = next;
        list.release();
        list.reset(raw_list);
      }
    };
    bool has_ct = false, has_expect = false;
    for (const auto& [k, v] : headers) {
      if (ascii_iequals(k, "content-type")) has_ct = true;
      if (ascii_iequals(k, "expect")) has_expect = true;
      // "Name;" is libcurl's way of sending a header with an empty value.
      add(v.empty() ? k + ";" : k + ": " + v);
    }
    if (body) {
      if (!has_ct && !req.default_content_type.empty()) add("Content-Type: " + req.default_content_type);
      if (!has_expect) add("Expect:");  // no 100-continue round trip
    }

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    if (!ca_file_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, raw_list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    // A body of megabytes is taken in a few large reads rather than thousands of 16 KiB ones.
    if (req.body_cap >= kLargeBody) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kLargeBodyReads);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
    if (body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return Status::error("could not start the HTTP transfer");
    // An abort from another thread wakes the wait below; the waker is cleared before the multi
    // handle goes away.
    struct WakerGuard {
      HttpAbort* abort;
      ~WakerGuard() {
        if (abort) abort->set_waker(nullptr);
      }
    } waker{req.abort.get()};
    if (req.abort) req.abort->set_waker([m = multi.get()] { curl_multi_wakeup(m); });
    bool timed_out = false;
    bool aborted = false;
    int running = 1;
    for (;;) {
      if (req.abort && req.abort->aborted()) {
        aborted = true;
        break;
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (!running) break;
      int wait_ms = 1000;
      if (hop.connected) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hop.last_activity + req.read_timeout -
                                                                          Clock::now()).count();
        if (left <= 0) {
          timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(left, 1000));
      }
      curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
    CURLcode rc = CURLE_OK;
    if (!timed_out && !aborted) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == e) rc = m->data.result;
    }
    char* eff = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) effective = eff;
    curl_multi_remove_handle(multi.get(), e);

    // Removing an unfinished transfer closes its connection.
    if (aborted) return Status::error(kHttpCancelled);
    if (timed_out) return Status::error(fill(kReadTimedOut, std::to_string(req.read_timeout.count())));
    if (rc == CURLE_OK) return Status::ok();
    if (rc == CURLE_WRITE_ERROR && hop.cancelled) return Status::error(kHttpCancelled);
    if (rc == CURLE_WRITE_ERROR && (hop.capped || hop.redirect_seen)) return Status::ok();
    return Status::error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }

  std::string ca_file_;
};

}  // namespace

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
