#include "auth/session.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "auth/http.hpp"
#include "auth/pkce.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"

using namespace velmo::core;

namespace velmo::auth {

namespace {
constexpr long kTokenTimeoutMs = 20000;
constexpr long kRefreshTimeoutMs = 20000;
constexpr long kKeeperTimeoutMs = 10000;
constexpr long kSignOutTimeoutMs = 8000;
constexpr long kBindTimeoutMs = 20000;
constexpr int64_t kKeeperPassMs = 180 * 1000;
constexpr int64_t kKeeperDueMs = 480 * 1000;
constexpr const char* kBindVersion = "0.1.0";
constexpr const char* kShellProduct = "WebKitGTK";

constexpr const char* kKeeperThreadName = "session-keeper";

Json pair_body(const std::string& device_id, const std::string& refresh) {
  Json b = Json::object();
  b["refresh"] = refresh;
  b["device_id"] = device_id;
  return b;
}

std::string machine_arch() {
  utsname u{};
  if (::uname(&u) == 0 && u.machine[0]) return u.machine;
  return "unknown";
}
constexpr const char* kOs = "linux";
}  // namespace

Result<Profile> exchange_sign_in_code(CredentialStore& store, const std::string& code, const std::string& verifier,
                                      const std::string& device_id, std::stop_token stop) {
  debug_log(store.env(), fmt::format("auth_complete: code.len={} verifier.len={} device_id={}", code.size(),
                                     verifier.size(), device_id));
  Json body = Json::object();
  body["device_id"] = device_id;
  body["code_verifier"] = verifier;
  body["code"] = code;
  auto reply = account_request("POST", default_base(store.env()) + "/auth/desktop/token", body, kTokenTimeoutMs,
                               std::nullopt, stop);
  auto failed = [&store](std::string msg) {
    debug_log(store.env(), msg);
    return Result<Profile>::error(std::move(msg));
  };
  if (reply.stopped) return failed(kQuittingText);
  if (reply.status == 0) return failed(core::format(kExchangeTransport, reply.transport_error.value_or("")));
  if (reply.status >= 400) {
    std::string text = reply.transport_error ? core::format(kUnreadableBody, *reply.transport_error) : reply.body;
    return failed(core::format(kExchangeHttp, reply.status, text));
  }
  if (reply.transport_error) return failed(core::format(kTokenParse, *reply.transport_error));
  auto tr = read_token_response(reply.body);
  if (!tr) return failed(core::format(kTokenParse, tr.error()));
  if (!store.store_refresh_token(tr->refresh)) return Result<Profile>::error(kNoPersist);
  store.tokens().set_access_token(tr->access);
  debug_log(store.env(), "auth_complete: success");
  return tr->profile;
}

Result<std::optional<Profile>> refresh_now(CredentialStore& store, std::stop_token stop) {
  using R = Result<std::optional<Profile>>;
  MutexLock lk(store.tokens().refresh_mu());
  auto refresh = store.load_refresh_token();
  if (!refresh) {
    debug_log(store.env(), "auth_refresh_session: no refresh token in keyring/fallback");
    return std::optional<Profile>();
  }
  std::string device_id = store.device_id_or_create();
  debug_log(store.env(), fmt::format("auth_refresh_session: POSTing refresh for device {}", device_id));
  auto reply = account_request("POST", default_base(store.env()) + "/auth/desktop/refresh",
                               pair_body(device_id, *refresh), kRefreshTimeoutMs, std::nullopt, stop);
  auto failed = [&store](std::string msg) {
    debug_log(store.env(), msg);
    return R::error(std::move(msg));
  };
  if (reply.stopped) return failed(kQuittingText);
  if (reply.status == 0) return failed(core::format(kRefreshTransport, reply.transport_error.value_or("")));
  if (reply.status == 401 || reply.status == 403) {
    debug_log(store.env(), "auth_refresh_session: refresh rejected (401/403) \u2014 clearing keyring");
    // Only the token that was refused is cleared away; a newer one stored meanwhile stays.
    if (store.load_refresh_token() == refresh) {
      store.clear_credentials();
      store.tokens().set_access_token("");
    }
    return std::optional<Profile>();
  }
  if (reply.status >= 400) return failed(core::format(kRefreshHttp, reply.status, reply.transport_error ? "" : reply.body));
  if (reply.transport_error) return failed(core::format(kRefreshParse, *reply.transport_error));
  auto tr = read_token_response(reply.body, "RefreshResponse");
  if (!tr) return failed(core::format(kRefreshParse, tr.error()));
  // The old token has been rotated away: answering success without keeping the new one would lose
  // the session at the next refresh.
  if (!store.store_refresh_token(tr->refresh)) return failed(kNoPersist);
  store.tokens().set_access_token(tr->access);
  debug_log(store.env(), "auth_refresh_session: success");
  return std::optional<Profile>(tr->profile);
}

bool refresh_session(CredentialStore& store, std::stop_token stop) {
  MutexLock lk(store.tokens().refresh_mu());
  auto refresh = store.load_refresh_token();
  if (!refresh) return false;
  auto device_id = store.load_device_id();
  if (!device_id) return false;
  auto reply = account_request("POST", auth_base_url(store.env()) + "/auth/desktop/refresh",
                               pair_body(*device_id, *refresh), kKeeperTimeoutMs, std::nullopt, stop);
  if (reply.stopped || reply.status == 0 || reply.status >= 400 || reply.transport_error) return false;
  auto wire = read_refresh_wire(reply.body);
  if (!wire) return false;
  if (!store.store_refresh_token(wire->refresh)) return false;
  store.tokens().set_access_token(wire->access);
  return true;
}

void session_keeper_loop(std::shared_ptr<CredentialStore> store, std::shared_ptr<Clock> clock,
                         const std::stop_token& stop) {
  int64_t now = clock->now_ms();
  int64_t start = now >= kKeeperDueMs + 1000 ? now - kKeeperDueMs - 1000 : now;
  for (;;) {
    if (!store->load_device_id()) break;
    if (clock->now_ms() - start >= kKeeperDueMs && refresh_session(*store, stop)) start = clock->now_ms();
    if (!clock->sleep_until_stopped(kKeeperPassMs, stop)) break;
  }
}

bool start_keeper(ThreadGroup& threads, std::shared_ptr<CredentialStore> store, std::shared_ptr<Clock> clock,
                  std::stop_token quit) {
  return threads.start(
      kKeeperThreadName,
      [store, clock, quit](std::stop_token stop) {
        // Ends with the run's threads or as soon as the program quits, whichever comes first: a
        // refresh waiting on a silent service must not hold the end (nor a sign-in command waiting
        // for the refresh's lock) until its time limit.
        std::stop_source either;
        std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
        std::stop_callback on_quit(quit, [&either] { either.request_stop(); });
        session_keeper_loop(store, clock, either.get_token());
      },
      /*unique=*/true);
}

void sign_out(CredentialStore& store, std::stop_token stop) {
  std::string device_id = store.load_device_id().value_or("");
  auto refresh = store.load_refresh_token();
  // Forgotten before the account service is told: its answer may be slow or never come, and
  // quitting, which ends that exchange, ends the keyring's calls too.
  store.clear_credentials();
  store.tokens().set_access_token("");
  if (refresh)
    (void)account_request("DELETE", default_base(store.env()) + "/auth/desktop/session",
                          pair_body(device_id, *refresh), kSignOutTimeoutMs, std::nullopt, stop);
}

OJson auth_status(CredentialStore& store) {
  OJson o = OJson::object();
  if (!store.load_refresh_token()) {
    o["kind"] = "anonymous";
    return o;
  }
  o["kind"] = "signed_in";
  o["user_id"] = "";
  o["email"] = "";
  o["name"] = "";
  o["tier"] = kDefaultTier;
  o["quota_used"] = 0;
  return o;
}

Result<std::string> read_velmo_token(const platform::Environment& env) {
  auto home = paths::home_variable(env);
  if (!home) return Result<std::string>::error(core::format(kHomeUnavailable, kHomeNotSet));
  if (!text::is_valid_utf8(*home)) return Result<std::string>::error(core::format(kHomeUnavailable, kHomeNotUnicode));
  std::string path = home->empty() ? ".velmo/token" : *home + (home->back() == '/' ? "" : "/") + ".velmo/token";
  const auto unreadable = [&](const char* why) {
    return Result<std::string>::error(core::format(kTokenUnreadable, path, why));
  };
  // A NUL in HOME would make the path the system opens differ from the one named.
  if (path.find('\0') != std::string::npos) return unreadable(std::strerror(EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(std::strerror(errno));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;  // a folder in the file's place: "Is a directory"
      ::close(fd);
      return unreadable(std::strerror(err));
    }
    break;
  }
  ::close(fd);
  if (!text::is_valid_utf8(content)) return unreadable(kNotUtf8);
  return std::string(text::trim(content));
}

std::string bind_user_agent() { return fmt::format("Velmo-Agent/{} {}/2.x {}", kBindVersion, kShellProduct, kOs); }

std::string device_fingerprint(CredentialStore& store) {
  std::string host = "unknown";
  if (auto v = store.env().get("COMPUTERNAME"))
    host = *v;
  else if (auto h = store.env().get("HOSTNAME"))
    host = *h;
  return "sha256:" + sha256_hex(host + kOs + machine_arch() + store.load_device_id().value_or(""));
}

std::optional<AccountProfile> bind_device(CredentialStore& store, const std::optional<std::string>& download_token,
                                          std::stop_token stop) {
  std::string ua = bind_user_agent();
  std::string fingerprint = device_fingerprint(store);
  Json body = Json::object();
  body["public_ip"] = nullptr;
  body["ua"] = ua;
  body["fingerprint"] = fingerprint;
  if (download_token) body["download_token"] = *download_token;
  body["os"] = kOs;
  body["version"] = kBindVersion;
  auto reply = account_request("POST", auth_base_url(store.env()) + "/api/me/devices/bind", body, kBindTimeoutMs, ua, stop);
  if (reply.stopped) fail(kQuittingText);
  if (reply.status == 0 || reply.status >= 400 || reply.transport_error) return std::nullopt;
  auto b = read_bind_response(reply.body);
  if (!b) return std::nullopt;
  (void)store.set_item(kKeyInstallToken, b->install_token);
  (void)store.store_refresh_token(b->refresh_token);
  store.store_device_id(b->device_id);
  (void)store.set_item(kKeyUserId, b->profile.id);
  store.tokens().set_access_token(b->access_token);
  return b->profile;
}

namespace {

bool single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }

bool double_dot(std::string_view seg) {
  std::string l(seg);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path with its dot segments resolved, segment by segment as a URL parser reads them ("%2e"
// counts as a dot; a final "." or ".." leaves an empty last segment). `path` is empty or starts
// with "/".
std::string without_dot_segments(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (double_dot(seg)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (single_dot(seg)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<std::optional<std::string>> binding_link_token(const std::string& raw) {
  // A subset of the URL standard's parser, enough for links of the program's own scheme.
  std::string s;
  size_t a = 0, z = raw.size();
  while (a < z && static_cast<unsigned char>(raw[a]) <= 0x20) ++a;
  while (z > a && static_cast<unsigned char>(raw[z - 1]) <= 0x20) --z;
  for (size_t i = a; i < z; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') s += raw[i];
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "velmo") return std::nullopt;
  std::string rest = s.substr(colon + 1);
  std::string before_query = rest.substr(0, rest.find_first_of("?#"));
  std::string query;
  if (size_t q = rest.find('?'); q != std::string::npos && q < rest.find('#')) {
    query = rest.substr(q + 1);
    if (size_t h = query.find('#'); h != std::string::npos) query.resize(h);
  }
  std::optional<std::string> host;
  std::string path = before_query;
  if (before_query.rfind("//", 0) == 0) {
    std::string auth = before_query.substr(2);
    size_t slash = auth.find('/');
    path = slash == std::string::npos ? "" : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
    if (size_t pc = auth.rfind(':'); pc != std::string::npos && auth.find(']') == std::string::npos) {
      for (size_t i = pc + 1; i < auth.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(auth[i]))) return std::nullopt;
      auth.resize(pc);
    }
    for (char c : auth)
      if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '\\') return std::nullopt;
    host = auth;
  }
  auto lower = [](std::string v) {
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  // A hierarchical path (after a host, or starting with "/") loses its "." and ".." segments, as
  // any URL reader would take them; an opaque path ("velmo:bind") stays as written.
  if (host || path.starts_with('/')) path = without_dot_segments(path);
  bool binding = (host && lower(*host) == "bind") || path == "/bind";
  if (!binding) return std::nullopt;
  std::optional<std::string> token;
  size_t pos = 0;
  while (!query.empty() && pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = text::percent_decode(pair.substr(0, eq), true);
      if (name == "token") token = eq == std::string::npos ? "" : text::percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return token;
}

}  // namespace velmo::auth
