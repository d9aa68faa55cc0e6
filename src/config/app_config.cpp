#include "config/app_config.hpp"

#include <cctype>
#include <tuple>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"

using namespace velmo::core;

namespace velmo::config {

const char* const kDefaultUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDlBNkQ1MTU0MkE3QzExOEMKUldTTUVYd3FWRkZ0bXNHbDAv"
    "bDJyVXY4QnA5cVplazJyUk10MkN5bFlabm1LVWNEYzVSRzArek4K";

namespace {

std::string env_or(const Environment& env, const char* name, const char* fallback) {
  auto v = env.get(name);
  return (v && !v->empty()) ? std::move(*v) : std::string(fallback);
}

constexpr const char* kNotAnOrigin = "invalid {}: not an http(s) origin: {}";
constexpr const char* kBadDevServer = "invalid development server address";
constexpr const char* kBadPackageVersion = "invalid package version";

// An origin setting (empty or unset: `fallback`), refused unless it is a valid origin. The value
// is quoted as JSON in the message so the message stays one line.
Result<std::string> origin_setting(const Environment& env, const char* name, const char* fallback) {
  std::string v = env_or(env, name, fallback);
  auto o = valid_origin(v);
  if (!o) return Status::error(core::format(kNotAnOrigin, name, dump_json(Json(text::lossy_utf8(v)))));
  return *o;
}

// A setting read elsewhere at run time: only checked, when given.
Status check_origin_setting(const Environment& env, const char* name) {
  if (auto v = env.get(name); v && !v->empty()) return origin_setting(env, name, "").status();
  return Status::ok();
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

WindowIcon make_icon() {
  // A filled disc in the accent colour with a lighter rim.
  WindowIcon px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double dx = x + 0.5 - kIconSize / 2.0, dy = y + 0.5 - kIconSize / 2.0;
      double r2 = dx * dx + dy * dy;
      uint8_t* p = &px[(y * kIconSize + x) * 4];
      if (r2 <= 15.5 * 15.5) {
        bool rim = r2 >= 13.0 * 13.0;
        p[0] = rim ? 0x8c : 0x5b;
        p[1] = rim ? 0x8c : 0x5b;
        p[2] = rim ? 0xf0 : 0xd6;
        p[3] = 0xff;
      }
    }
  }
  return px;
}

}  // namespace

std::string SemVer::text() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<SemVer> parse_semver(std::string_view s) {
  SemVer v;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    s = s.substr(0, plus);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    std::string_view num = i < 2 ? s.substr(0, dot) : s;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (!all_digits(num) || (num.size() > 1 && num[0] == '0') || num.size() > 19) return std::nullopt;
    parts[i] = std::stoull(std::string(num));
    if (i < 2) s = s.substr(dot + 1);
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

std::optional<ParsedUrl> parse_simple_url(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedUrl u;
  for (char c : s.substr(0, sep)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return std::nullopt;
    u.scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  }
  std::string_view rest = s.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = auth.substr(colon + 1);
    if (!all_digits(port) || port.size() > 5) return std::nullopt;
    unsigned long p = std::stoul(std::string(port));
    if (p > 65535) return std::nullopt;
    u.port = static_cast<uint16_t>(p);
    auth = auth.substr(0, colon);
  }
  if (auth.empty()) return std::nullopt;
  u.host = std::string(auth);
  return u;
}

std::optional<std::string> valid_origin(std::string_view text) {
  std::string scheme;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  for (char c : text.substr(0, sep)) scheme += ascii_lower(c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  // After the host and port only a lone "/" may follow.
  size_t end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end) != "/") return std::nullopt;
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (host.size() < 3) return std::nullopt;
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
  } else {
    if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
    // Letters, digits, "-", "_" and "." only: no "*", "@", "%", space, quote or separator.
    for (char c : host)
      if (!(is_ascii_alnum(c) || c == '-' || c == '_' || c == '.')) return std::nullopt;
  }
  if (!port.empty()) {
    if (!all_digits(port) || port.size() > 5) return std::nullopt;
    unsigned long p = std::stoul(std::string(port));
    if (p == 0 || p > 65535) return std::nullopt;
  }
  std::string out = scheme + "://";
  for (char c : host) out += ascii_lower(c);
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

std::string build_csp(const Origins& o) {
  return fmt::format(
      "default-src 'self' {page} {ipc}; "
      "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: asset: {account} {asset_https} {asset_http} {tiles}; "
      "media-src 'self' data: blob: asset: {account} {asset_https} {asset_http}; "
      "connect-src 'self' ipc: {ipc} {page} https: http://127.0.0.1:11434 http://localhost:11434 "
      "http://127.0.0.1:1234 http://localhost:1234; "
      "frame-src 'self' blob: data: asset: {asset_http} {asset_https} {video} {video_privacy}; "
      "font-src 'self' data:; "
      "worker-src 'self' blob:; "
      "object-src 'none'; "
      "frame-ancestors 'none';",
      fmt::arg("page", kPageOriginHttp), fmt::arg("ipc", kBridgeOriginHttp),
      fmt::arg("account", o.account), fmt::arg("asset_https", kAssetOriginHttps),
      fmt::arg("asset_http", kAssetOriginHttp), fmt::arg("tiles", o.map_tile), fmt::arg("video", o.video),
      fmt::arg("video_privacy", o.video_privacy));
}

std::string updater_url(std::string_view endpoint, std::string_view target, std::string_view version) {
  std::string out(endpoint);
  auto replace = [&out](std::string_view from, std::string_view to) {
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  };
  replace("{{target}}", target);
  replace("{{current_version}}", version);
  return out;
}

const WindowSettings* AppContext::window(std::string_view label) const {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

Result<AppContext> build_app_context(const Environment& env) {
  AppContext ctx;
  ApplicationConfig& c = ctx.config;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.identifier = kAppIdentifier;

  WindowSettings w;
  w.label = config::kMainLabel;
  w.page = "index.html";
  w.title = kProductName;
  w.width = 1280;
  w.height = 800;
  w.min_width = 880;
  w.min_height = 560;
  w.title_bar_style = "overlay";
  w.hidden_title = true;
  w.traffic_light_x = 14;
  w.traffic_light_y = 16;
  w.accept_first_mouse = true;
  w.effects = {"hudWindow"};
  w.effect_state = "active";
  c.windows.push_back(std::move(w));

  for (auto [origin, name, fallback] : {std::tuple{&c.origins.account, kEnvAccountOrigin, kDefaultAccountOrigin},
                                        std::tuple{&c.origins.map_tile, kEnvMapTileOrigin, kDefaultMapTileOrigin},
                                        std::tuple{&c.origins.video, kEnvVideoOrigin, kDefaultVideoOrigin},
                                        std::tuple{&c.origins.video_privacy, kEnvVideoPrivacyOrigin,
                                                   kDefaultVideoPrivacyOrigin}}) {
    auto checked = origin_setting(env, name, fallback);
    if (!checked) return checked.status();
    *origin = std::move(checked).value();
  }
  for (const char* name : {kEnvAuthBase, kEnvWebSearchBase})
    if (Status checked = check_origin_setting(env, name); !checked) return checked;
  c.security.csp = build_csp(c.origins);
  c.security.asset_allow = {"$APPLOCALDATA/previews/**", "$APPDATA/previews/**", "$APPCONFIG/previews/**",
                            "$APPLOCALDATA/velmo-agent/media/**", "$APPDATA/velmo-agent/media/**"};

  auto dev = parse_simple_url("http://127.0.0.1:5173/");
  if (!dev) return Status::error(kBadDevServer);
  c.dev_url = *dev;
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"};
  c.license_file = "wix/license.rtf";
  c.macos_min_version = "10.13";

  c.deep_link_schemes = {kDeepLinkScheme};
  c.updater.endpoints = {c.origins.account + kUpdaterPath};
  c.updater.pubkey = env_or(env, kEnvUpdaterPubkey, kDefaultUpdaterPubkey);
  c.updater.windows_install_mode = "passive";
  c.plugins = OJson::object();
  c.plugins["deep-link"] = OJson{{"desktop", OJson{{"schemes", c.deep_link_schemes}}}};
  c.plugins["updater"] = OJson{{"endpoints", c.updater.endpoints},
                               {"pubkey", c.updater.pubkey},
                               {"windows", OJson{{"installMode", c.updater.windows_install_mode}}}};

  ctx.embedded = config::assets::all();

  ctx.package.name = kProductName;
  auto ver = parse_semver(kAppVersion);
  if (!ver) return Status::error(kBadPackageVersion);
  ctx.package.version = *ver;
  ctx.package.authors = "";
  ctx.package.description = kPackageDescription;
  ctx.package.package_name = kPackageName;

  ctx.icon = make_icon();
  ctx.capabilities = config::build_capability_table();
  return ctx;
}

}  // namespace velmo::config
