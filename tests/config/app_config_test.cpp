// The compiled-in configuration: identity, window, page policy, asset scope, plugin settings and
// the settings that the environment may override.
#include "config/app_config.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/json.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::config {
namespace {

using Vars = std::map<std::string, std::string>;

// The context as a run with exactly these environment variables builds it.
Result<AppContext> build_with(const Vars& vars = {}) {
  return build_app_context(*platform::fixed_environment(vars));
}

TEST(AppConfig, IdentityWindowAndPackage) {
  AppContext ctx = build_with().value();
  EXPECT_EQ(ctx.config.product_name, "Velmo Agent");
  EXPECT_EQ(ctx.config.version, "1.8.72");
  EXPECT_EQ(ctx.config.identifier, "io.tandu.velmo-agent");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowSettings& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Velmo Agent");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 880);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.visible && w.focus);
  EXPECT_FALSE(w.fullscreen || w.always_on_top || w.center);
  EXPECT_EQ(w.title_bar_style, "overlay");
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.traffic_light_x, 14);
  EXPECT_EQ(w.traffic_light_y, 16);
  EXPECT_EQ(w.effects, std::vector<std::string>{"hudWindow"});
  EXPECT_EQ(ctx.window("main"), &ctx.config.windows[0]);
  EXPECT_EQ(ctx.window("orvu-overlay"), nullptr);

  EXPECT_EQ(ctx.package.name, "Velmo Agent");
  EXPECT_EQ(ctx.package.version.major, 1u);
  EXPECT_EQ(ctx.package.version.minor, 8u);
  EXPECT_EQ(ctx.package.version.patch, 72u);
  EXPECT_EQ(ctx.package.version.text(), ctx.config.version);
  EXPECT_EQ(ctx.package.description, "Velmo Agent \xe2\x80\x94 native desktop shell");
  EXPECT_EQ(ctx.package.description.size(), 36u);
  EXPECT_EQ(ctx.package.package_name, "velmo-agent-shell");
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.icon.size(), 4096u);
  EXPECT_EQ(ctx.capabilities.size(), 154u);
}

TEST(AppConfig, BuildAndBundleSettings) {
  AppContext ctx = build_with().value();
  EXPECT_EQ(ctx.config.dev_url.scheme, "http");
  EXPECT_EQ(ctx.config.dev_url.host, "127.0.0.1");
  EXPECT_EQ(ctx.config.dev_url.port, 5173);
  EXPECT_EQ(ctx.config.dev_url.path, "/");
  EXPECT_EQ(ctx.config.frontend_dist, "../dist");
  EXPECT_EQ(ctx.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.config.license_file, "wix/license.rtf");
  EXPECT_EQ(ctx.config.macos_min_version, "10.13");
}

TEST(AppConfig, PagePolicyWithDefaultOrigins) {
  AppContext ctx = build_with().value();
  EXPECT_EQ(ctx.config.security.csp,
            "default-src 'self' http://velmo.localhost http://ipc.localhost; "
            "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: asset: https://api.velmo.app https://asset.localhost http://asset.localhost "
            "https://tiles.openfreemap.org; "
            "media-src 'self' data: blob: asset: https://api.velmo.app https://asset.localhost http://asset.localhost; "
            "connect-src 'self' ipc: http://ipc.localhost http://velmo.localhost https: http://127.0.0.1:11434 "
            "http://localhost:11434 http://127.0.0.1:1234 http://localhost:1234; "
            "frame-src 'self' blob: data: asset: http://asset.localhost https://asset.localhost "
            "https://www.youtube.com https://www.youtube-nocookie.com; "
            "font-src 'self' data:; worker-src 'self' blob:; object-src 'none'; frame-ancestors 'none';");
  EXPECT_EQ(ctx.config.security.asset_allow,
            (std::vector<std::string>{"$APPLOCALDATA/previews/**", "$APPDATA/previews/**", "$APPCONFIG/previews/**",
                                      "$APPLOCALDATA/velmo-agent/media/**", "$APPDATA/velmo-agent/media/**"}));
  EXPECT_TRUE(ctx.config.security.asset_deny.empty());
}

TEST(AppConfig, PluginSettingsAndUpdater) {
  AppContext ctx = build_with().value();
  EXPECT_EQ(dump_json(ctx.config.plugins),
            std::string(R"({"deep-link":{"desktop":{"schemes":["velmo"]}},"updater":{"endpoints":[")") +
                "https://api.velmo.app/api/updater/{{target}}/{{current_version}}\"],\"pubkey\":\"" +
                kDefaultUpdaterPubkey + R"(","windows":{"installMode":"passive"}}})");
  EXPECT_EQ(ctx.config.deep_link_schemes, std::vector<std::string>{"velmo"});
  ASSERT_EQ(ctx.config.updater.endpoints.size(), 1u);
  EXPECT_EQ(updater_url(ctx.config.updater.endpoints[0], kUpdaterTarget, ctx.package.version.text()),
            "https://api.velmo.app/api/updater/linux/1.8.72");
}

TEST(AppConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
  // Two lines of 56 characters, each ending in a line feed (114 bytes), base64 without padding.
  std::string b64 = kDefaultUpdaterPubkey;
  EXPECT_EQ(b64.size(), 152u);
  EXPECT_EQ(b64.find('='), std::string::npos);
  while (b64.size() % 4) b64 += '=';
  gsize len = 0;
  guchar* raw = g_base64_decode(b64.c_str(), &len);
  std::string text(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  ASSERT_EQ(text.size(), 114u) << text;
  ASSERT_EQ(text[56], '\n');
  ASSERT_EQ(text[113], '\n');
  const std::string comment = text.substr(0, 56);
  const std::string prefix = "untrusted comment: minisign public key: ";
  ASSERT_EQ(comment.rfind(prefix, 0), 0u) << comment;
  std::string line2 = text.substr(57, 56);
  guchar* key = g_base64_decode(line2.c_str(), &len);
  ASSERT_EQ(len, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  // The comment names the key id: its 8 bytes as one little-endian number in upper-case hex.
  std::string id;
  for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", key[i]);
  g_free(key);
  EXPECT_EQ(comment.substr(prefix.size()), id);
}

TEST(AppConfig, OriginsAndKeyComeFromTheEnvironment) {
  AppContext ctx = build_with({{kEnvAccountOrigin, "http://127.0.0.1:38001/"},
                               {kEnvMapTileOrigin, "https://tiles.test"},
                               {kEnvVideoOrigin, "https://video.test"},
                               {kEnvVideoPrivacyOrigin, "https://video-private.test"},
                               {kEnvUpdaterPubkey, "dGVzdA"}})
                        .value();
  EXPECT_EQ(ctx.config.origins.account, "http://127.0.0.1:38001");
  EXPECT_EQ(ctx.config.updater.endpoints[0], "http://127.0.0.1:38001/api/updater/{{target}}/{{current_version}}");
  EXPECT_EQ(ctx.config.updater.pubkey, "dGVzdA");
  const std::string& csp = ctx.config.security.csp;
  EXPECT_NE(csp.find("img-src 'self' data: blob: asset: http://127.0.0.1:38001 "), std::string::npos);
  EXPECT_NE(csp.find(" https://tiles.test;"), std::string::npos);
  EXPECT_NE(csp.find(" https://video.test https://video-private.test;"), std::string::npos);
}

TEST(AppConfig, UnusableOriginSettingsStopTheBuild) {
  for (const char* bad : {"not a url", "https://x.test; script-src *", "https://x.test/path", "ftp://x.test",
                          "https://", "https://x.test 'unsafe-eval'"}) {
    EXPECT_FALSE(build_with({{kEnvAccountOrigin, bad}})) << bad;
  }
  // The refusal names the setting and quotes the value as JSON, on one line.
  EXPECT_EQ(build_with({{kEnvVideoOrigin, "ftp://x.test\n"}}).error(),
            "invalid VELMO_VIDEO_ORIGIN: not an http(s) origin: \"ftp://x.test\\n\"");
  EXPECT_EQ(build_with({{kEnvAuthBase, "https://x.test/p"}}).error(),
            "invalid VELMO_AUTH_BASE: not an http(s) origin: \"https://x.test/p\"");
  EXPECT_EQ(build_with({{kEnvAccountOrigin, ""}})->config.origins.account, kDefaultAccountOrigin);
}

// Every setting that names an origin follows one rule: a wildcard, user info, a path, a query or a
// fragment stops the build, whichever setting holds it, with a one-line message naming it.
TEST(AppConfig, EveryOriginSettingIsCheckedAlike) {
  const char* bad[] = {"https://*", "https://*.tiles.test", "https://user:pw@tiles.test", "https://u@tiles.test",
                       "https://tiles.test/?q=1", "https://tiles.test?q=1", "https://tiles.test#f",
                       "https://tiles.test/x", "https://tiles.test:0", "https://tiles.test:99999",
                       "https://tiles.test:", "tiles.test", "any text", "javascript:alert(1)",
                       "https://tiles.test\nimg-src *", "https://[::1"};
  for (const char* setting : {kEnvAccountOrigin, kEnvMapTileOrigin, kEnvVideoOrigin, kEnvVideoPrivacyOrigin,
                              kEnvAuthBase, kEnvWebSearchBase}) {
    for (const char* value : bad) {
      auto built = build_with({{setting, value}});
      if (built) {
        ADD_FAILURE() << setting << "=" << value << " was accepted";
      } else {
        const std::string& what = built.error();
        EXPECT_NE(what.find(setting), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      }
    }
  }
  struct Good {
    const char* given;
    const char* origin;
  };
  const Good good[] = {
      {"https://tiles.test", "https://tiles.test"},       {"https://tiles.test/", "https://tiles.test"},
      {"HTTPS://Tiles.Test:8443", "https://tiles.test:8443"}, {"http://127.0.0.1:38001", "http://127.0.0.1:38001"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const Good& g : good) {
    EXPECT_EQ(valid_origin(g.given).value_or("<refused>"), g.origin) << g.given;
    auto built = build_with({{kEnvMapTileOrigin, g.given}, {kEnvAuthBase, g.given}, {kEnvWebSearchBase, g.given}});
    EXPECT_EQ(built->config.origins.map_tile, g.origin);
  }
}

TEST(SemVer, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t major, minor, patch;
  };
  const Case cases[] = {
      {"1.8.72", true, 1, 8, 72},   {"0.0.0", true, 0, 0, 0},       {"1.2.3-beta.1", true, 1, 2, 3},
      {"1.2.3+build.5", true, 1, 2, 3}, {"1.2", false, 0, 0, 0},   {"1.2.3.4", false, 0, 0, 0},
      {"01.2.3", false, 0, 0, 0},   {"1.2.x", false, 0, 0, 0},      {"", false, 0, 0, 0},
      {"1.2.3-", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(UpdaterUrl, FillsEveryPlaceholder) {
  EXPECT_EQ(updater_url("https://h/api/updater/{{target}}/{{current_version}}", "linux", "1.8.72"),
            "https://h/api/updater/linux/1.8.72");
  EXPECT_EQ(updater_url("https://h/{{target}}/{{target}}", "linux", "1"), "https://h/linux/linux");
  EXPECT_EQ(updater_url("https://h/static", "linux", "1"), "https://h/static");
}

}  // namespace
}  // namespace velmo::config
