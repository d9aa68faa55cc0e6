#pragma once
// The configuration compiled into the program, built once at start and read-only afterwards.
//
// Addresses and keys that belong to the maker's deployment are settings: each is read from an
// environment variable whose default is the built-in value (see the kEnv* names below).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.hpp"
#include "config/capabilities.hpp"
#include "core/environment.hpp"
#include "core/json.hpp"
#include "core/status.hpp"

namespace velmo::config {

inline constexpr const char* kProductName = "Velmo Agent";
inline constexpr const char* kAppVersion = "1.8.72";
inline constexpr const char* kAppIdentifier = "io.tandu.velmo-agent";
inline constexpr const char* kDeepLinkScheme = "velmo";
inline constexpr const char* kUpdaterTarget = "linux";
inline constexpr const char* kUpdaterPath = "/api/updater/{{target}}/{{current_version}}";
inline constexpr const char* kPackageDescription = "Velmo Agent \u2014 native desktop shell";
inline constexpr const char* kPackageName = "velmo-agent-shell";

// Settings read from the environment (empty or unset: the built-in default).
inline constexpr const char* kEnvAccountOrigin = "VELMO_ACCOUNT_ORIGIN";
inline constexpr const char* kEnvMapTileOrigin = "VELMO_MAP_TILE_ORIGIN";
inline constexpr const char* kEnvVideoOrigin = "VELMO_VIDEO_ORIGIN";
inline constexpr const char* kEnvVideoPrivacyOrigin = "VELMO_VIDEO_PRIVACY_ORIGIN";
inline constexpr const char* kEnvUpdaterPubkey = "VELMO_UPDATER_PUBKEY";
// Read where they are used (account session, web search); checked here at start like the others.
inline constexpr const char* kEnvAuthBase = "VELMO_AUTH_BASE";
inline constexpr const char* kEnvWebSearchBase = "VELMO_WEB_SEARCH_BASE";

inline constexpr const char* kDefaultAccountOrigin = "https://api.velmo.app";
inline constexpr const char* kDefaultMapTileOrigin = "https://tiles.openfreemap.org";
inline constexpr const char* kDefaultVideoOrigin = "https://www.youtube.com";
inline constexpr const char* kDefaultVideoPrivacyOrigin = "https://www.youtube-nocookie.com";
// The maker's minisign public key: the two-line key file, base64-encoded once more.
extern const char* const kDefaultUpdaterPubkey;

// The shell's own origins in their http/https forms (used where a platform cannot serve custom
// schemes); on this platform pages, bridge and assets use the velmo:, ipc: and asset: schemes.
inline constexpr const char* kPageOriginHttp = "http://velmo.localhost";
inline constexpr const char* kBridgeOriginHttp = "http://ipc.localhost";
inline constexpr const char* kAssetOriginHttp = "http://asset.localhost";
inline constexpr const char* kAssetOriginHttps = "https://asset.localhost";

// Page and asset schemes of this shell.
inline constexpr const char* kPageScheme = "velmo";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kPageOrigin = "velmo://localhost";

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string text() const;
};
// "1.8.72" -> {1, 8, 72}; nullopt for anything that is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view s);

struct ParsedUrl {
  std::string scheme, host;
  std::optional<uint16_t> port;
  std::string path;
};
// A small absolute-URL reader for the built-in addresses.
std::optional<ParsedUrl> parse_simple_url(std::string_view s);

// The one rule for a setting that names an origin: http or https, a host, an optional port, and at
// most a "/" after them; no user info, wildcard, query, fragment or other path. Answers the origin
// in its usual form (scheme and host in lower case, no trailing "/"), nullopt when it is not one.
std::optional<std::string> valid_origin(std::string_view text);

struct WindowSettings {
  std::string label;
  std::string page;
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true, shadow = true;
  bool fullscreen = false, maximized = false, always_on_top = false, center = false;
  // Cosmetics of the original platform's title bar; recorded, approximated where GTK can.
  std::string title_bar_style;  // "overlay"
  bool hidden_title = false;
  int traffic_light_x = 0, traffic_light_y = 0;
  bool accept_first_mouse = false;
  std::vector<std::string> effects;  // "hudWindow"
  std::string effect_state;          // "active"
  bool drag_drop = true, zoom_hotkeys = false;
};

struct SecurityPolicy {
  std::string csp;                        // the content-security policy text
  std::vector<std::string> asset_allow;   // asset-protocol scope (path globs with variables)
  std::vector<std::string> asset_deny;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // with {{target}} and {{current_version}}
  std::string pubkey;                  // base64 of the minisign key file
  std::string windows_install_mode;    // "passive"
};

struct Origins {
  std::string account, map_tile, video, video_privacy;
};

struct ApplicationConfig {
  std::string product_name, version, identifier;
  std::vector<WindowSettings> windows;
  SecurityPolicy security;
  ParsedUrl dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::string license_file;
  std::string macos_min_version;
  core::OJson plugins;  // {"deep-link": {...}, "updater": {...}}
  UpdaterSettings updater;
  std::vector<std::string> deep_link_schemes;
  Origins origins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors, description, package_name;
};

inline constexpr int kIconSize = 32;
using WindowIcon = std::array<uint8_t, kIconSize * kIconSize * 4>;  // 8-bit RGBA

struct AppContext {
  ApplicationConfig config;
  std::span<const config::assets::Asset> embedded;  // the asset table
  PackageInfo package;
  WindowIcon icon{};
  config::CapabilityTable capabilities;

  const WindowSettings* window(std::string_view label) const;
};

// Builds the context from the compiled-in values and the settings in `env` (the run's environment).
// Fails (with a one-line text) when a setting that names an origin is not a valid origin (start-up
// cannot go on).
core::Result<AppContext> build_app_context(const core::Environment& env);

// The content-security policy text for these origins.
std::string build_csp(const Origins& o);
// The update URL with {{target}} and {{current_version}} filled in.
std::string updater_url(std::string_view endpoint, std::string_view target, std::string_view version);

}  // namespace velmo::config
