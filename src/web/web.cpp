#include "web/web.hpp"

#include <algorithm>

#include "command/run_stop.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/http_url.hpp"
#include "platform/platform.hpp"
#include "web/html.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::web {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kHttpFailed = "http failed: ";
constexpr const char* kReadFailed = "read failed: ";
constexpr const char* kStatusCode = ": status code ";
constexpr const char* kRedirectedFrom = " (redirected from {})";
constexpr const char* kEmptyQuery = "empty query";
constexpr const char* kFetchFailed = "fetch failed: ";
constexpr const char* kDdg = "ddg: ";
constexpr const char* kDdgRead = "ddg read: ";
constexpr const char* kSource = "duckduckgo";
constexpr const char* kSearchPath = "/html/?q={}&kl=us-en";
constexpr const char* kInvalidUrl = "invalid url";
constexpr const char* kTransport = "transport: ";
constexpr const char* kHttpStatus = "http status ";

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr const char* kFetchLanguage = "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7";
constexpr const char* kSearchLanguage = "en-US,en;q=0.9";

constexpr size_t kPageCap = 3000001;
constexpr size_t kProbeCap = 512;
constexpr size_t kProbeChars = 400;
constexpr uint64_t kDefaultHits = 8;
constexpr uint64_t kMaxHits = 25;
constexpr size_t kSnippetChars = 280;

bool is_http_url(std::string_view u) { return u.starts_with("http://") || u.starts_with("https://"); }

std::string replace_mark(std::string_view pattern, std::string_view arg) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, arg);
  return out;
}

platform::HttpRequest get_request(std::string url, Limits limits, size_t cap) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.connect_timeout = limits.connect;
  req.read_timeout = limits.read;
  req.body_cap = cap;
  // Our own fixed headers carry nothing secret: they go along to whatever host a redirect names.
  req.headers_cross_origin = true;
  return req;
}

// How an error status is described, like a client that treats it as a failure. With `bare`, the
// addresses go without query, fragment and user part, which may hold keys.
std::string status_failure(const platform::HttpResponse& r, bool bare = false) {
  auto address = [bare](const std::string& url) { return bare ? platform::address_without_secrets(url) : url; };
  std::string d = address(r.final_url) + kStatusCode + std::to_string(r.status);
  if (r.redirects > 0) d += replace_mark(kRedirectedFrom, address(r.first_url));
  return d;
}

std::string content_type(const platform::HttpResponse& r) {
  auto ct = r.header("content-type");
  if (!ct || !text::is_valid_utf8(*ct)) return "";
  return *ct;
}

uint64_t elapsed_ms(Steady::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

// Sends `req`, its transfer aborted once `quit` is stopped; one quitting cut short (or kept from
// starting) fails with core::kQuittingText. A response that arrived whole stands.
Result<platform::HttpResponse> send_until_quit(platform::HttpClient& http, platform::HttpRequest& req,
                                               const std::stop_token& quit) {
  auto abort = std::make_shared<platform::HttpAbort>();
  req.abort = abort;
  Result<platform::HttpResponse> r = [&] {
    std::stop_callback on_quit(quit, [&abort] { abort->abort(); });
    return http.send(req);
  }();
  if (abort->aborted() && (!r || r->read_error)) fail(kQuittingText);
  return r;
}

}  // namespace

OJson fetch_page(platform::HttpClient& http, std::string_view url_arg, Limits limits, std::stop_token quit) {
  auto checked = platform::checked_http_url(url_arg);
  if (!checked) fail(checked.error());
  const std::string& url = *checked;
  auto req = get_request(url, limits, kPageCap);
  req.headers = {{"User-Agent", kUserAgent}, {"Accept-Language", kFetchLanguage}};
  auto r = send_until_quit(http, req, quit);
  if (!r) fail(kHttpFailed + platform::without_url_secrets(r.error()));
  // The page's address may carry keys in its query: the error texts name it without.
  if (r->status >= 400) fail(kHttpFailed + status_failure(*r, /*bare=*/true));
  if (r->read_error) fail(kReadFailed + platform::without_url_secrets(*r->read_error));

  const std::string page_text = text::lossy_utf8(r->body);
  ReducedPage page = reduce_html(page_text, r->final_url);
  OJson links = OJson::array();
  for (auto& l : page.links) {
    OJson link = OJson::object();
    link["text"] = std::move(l.text);
    link["href"] = std::move(l.href);
    links.push_back(std::move(link));
  }
  OJson out = OJson::object();
  out["url"] = url;
  out["final_url"] = text::lossy_utf8(r->final_url);
  out["title"] = std::move(page.title);
  out["text"] = std::move(page.text);
  out["links"] = std::move(links);
  out["bytes"] = static_cast<uint64_t>(r->body.size());
  out["http_status"] = r->status;
  out["content_type"] = content_type(*r);
  return out;
}

std::string encode_query(std::string_view q) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(q.size() * 3);
  for (unsigned char c : q) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

OJson web_search(platform::HttpClient& http, std::string_view base, std::string_view query_arg,
                 std::optional<uint64_t> k, Limits limits, std::stop_token quit) {
  const std::string query(text::trim(query_arg));
  if (query.empty()) fail(kEmptyQuery);
  const uint64_t limit = !k ? kDefaultHits : *k == 0 ? 1 : std::min(*k, kMaxHits);

  std::string root(base);
  while (root.ends_with('/')) root.pop_back();
  auto req = get_request(root + replace_mark(kSearchPath, encode_query(query)), limits, kPageCap);
  req.headers = {{"User-Agent", kUserAgent}, {"Accept-Language", kSearchLanguage}};
  auto r = send_until_quit(http, req, quit);
  // Appended, not added: GCC 12 warns wrongly (array-bounds) on short literal + string chains here.
  const auto search_failed = [](const char* step, const std::string& detail) {
    std::string text = kFetchFailed;
    text += step;
    text += detail;
    return text;
  };
  if (!r) fail(search_failed(kDdg, r.error()));
  if (r->status >= 400) fail(search_failed(kDdg, status_failure(*r)));
  if (r->read_error) fail(search_failed(kDdgRead, *r->read_error));

  const std::string page = text::lossy_utf8(r->body);
  const std::string_view all(page);
  OJson hits = OJson::array();
  size_t start = 0;
  while (hits.size() < limit) {
    auto a = find_ascii_ci(all, "<a class=\"result__a\"", start);
    if (!a) break;
    const std::string_view rest = all.substr(*a);
    const std::string href = extract_attr(rest, "href").value_or("");
    std::string_view raw_title;
    size_t resume = 0;
    if (size_t gt = rest.find('>'); gt != std::string_view::npos) {
      if (auto close = find_ascii_ci(rest, "</a>", gt + 1)) {
        raw_title = rest.substr(gt + 1, *close - gt - 1);
        resume = *close + 4;
      } else {
        resume = gt + 1;
      }
    }
    const std::string title = strip_html_tags(raw_title);

    std::string snippet;
    const std::string_view tail = rest.substr(resume);
    for (std::string_view cls : {std::string_view("result__snippet"), std::string_view("result__desc")}) {
      auto at = find_ascii_ci(tail, cls);
      if (!at) continue;
      size_t gt = tail.find('>', *at + cls.size());
      if (gt == std::string_view::npos) continue;
      size_t end = tail.find("</", gt + 1);
      if (end == std::string_view::npos) continue;
      snippet = strip_html_tags(tail.substr(gt + 1, end - gt - 1));
      break;
    }

    std::string url;
    if (!href.empty()) {
      if (size_t u = href.find("uddg="); u != std::string::npos) {
        std::string_view v = std::string_view(href).substr(u + 5);
        url = percent_decode(v.substr(0, v.find('&')));
      } else {
        url = href;
      }
    }
    const std::string_view trimmed_title = text::trim(title);
    if (!url.empty() && !trimmed_title.empty()) {
      OJson hit = OJson::object();
      hit["title"] = std::string(trimmed_title);
      hit["url"] = std::move(url);
      hit["snippet"] = truncate_chars(snippet, kSnippetChars);
      hit["rank"] = static_cast<uint64_t>(hits.size() + 1);
      hits.push_back(std::move(hit));
    }
    start = *a + (resume == 0 ? 1 : resume);
  }
  OJson out = OJson::object();
  out["query"] = query;
  out["source"] = kSource;
  out["hits"] = std::move(hits);
  return out;
}

OJson net_probe(platform::HttpClient& http, std::string_view url_arg, Limits limits, std::stop_token quit) {
  const std::string url(text::trim(url_arg));
  const auto started = Steady::now();
  auto answer = [](bool ok, uint16_t status, std::string ct, std::string first, uint64_t ms,
                   std::optional<std::string> error) {
    OJson out = OJson::object();
    out["ok"] = ok;
    out["status"] = status;
    out["content_type"] = std::move(ct);
    out["first_bytes"] = std::move(first);
    out["elapsed_ms"] = ms;
    if (error)
      out["error"] = std::move(*error);
    else
      out["error"] = nullptr;
    return out;
  };
  if (!is_http_url(url)) return answer(false, 0, "", "", 0, kInvalidUrl);
  if (auto wire = platform::check_wire_text("url", url); !wire) return answer(false, 0, "", "", 0, wire.error());
  auto req = get_request(url, limits, kProbeCap);
  auto r = send_until_quit(http, req, quit);
  if (!r) return answer(false, 0, "", "", elapsed_ms(started), kTransport + r.error());
  if (r->status >= 400)
    return answer(false, r->status, content_type(*r), "", elapsed_ms(started), kHttpStatus + std::to_string(r->status));
  // A read error after a good status keeps what arrived.
  std::string first(text::first_chars(text::lossy_utf8(r->body), kProbeChars));
  return answer(true, r->status, content_type(*r), std::move(first), elapsed_ms(started), std::nullopt);
}

void register_web_commands(CommandTable& t) {
  t.outside("browser_fetch_local", [](ArgReader& a, CallContext& ctx) {
    std::string url = a.text("url");
    return fetch_page(*ctx.platform.http, url, kFetchLimits, quit_token(ctx.state));
  });
  t.outside("web_search_local", [](ArgReader& a, CallContext& ctx) {
    std::string query = a.text("query");
    auto k = a.opt_u64("k");
    // The setting was checked at start; its usual form drops a trailing "/".
    std::string base = ctx.platform.env->get(kSearchBaseSetting).value_or(std::string(kDefaultSearchBase));
    if (auto origin = config::valid_origin(base)) base = *origin;
    return web_search(*ctx.platform.http, base, query, k, kFetchLimits, quit_token(ctx.state));
  });
  t.outside("net_probe", [](ArgReader& a, CallContext& ctx) {
    std::string url = a.text("url");
    return net_probe(*ctx.platform.http, url, kProbeLimits, quit_token(ctx.state));
  });
}

}  // namespace velmo::web
