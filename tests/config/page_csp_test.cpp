// The policy header of each page: script hashes in script-src, a fresh style nonce per serving.
#include "config/page_csp.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "platform/platform.hpp"

namespace velmo::config {
namespace {

const std::vector<std::string_view> kHashes = {"'sha256-AAAA'", "'sha256-BBBB'"};

TEST(PageCsp, HashesJoinScriptSrcAndNonceJoinsStyleSrc) {
  std::string policy = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                       "object-src 'none';";
  EXPECT_EQ(page_csp(policy, kHashes, "n0nce"),
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-AAAA' 'sha256-BBBB'; "
            "style-src 'self' 'unsafe-inline' 'nonce-n0nce'; object-src 'none';");
  EXPECT_EQ(page_csp(policy, {}, ""), policy);
}

TEST(PageCsp, MissingDirectivesAreAdded) {
  EXPECT_EQ(page_csp("default-src 'self';", kHashes, "n"),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' 'nonce-n';");
}

TEST(PageCsp, ConfiguredPolicyKeepsEveryOtherDirective) {
  AppContext ctx = build_app_context(*platform::fixed_environment({})).value();
  std::string csp = page_csp(ctx.config.security.csp, kHashes, "xyz");
  EXPECT_NE(csp.find("script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' 'sha256-AAAA' 'sha256-BBBB';"),
            std::string::npos);
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-xyz';"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none';"), std::string::npos);
  EXPECT_EQ(csp.back(), ';');
  EXPECT_EQ(csp.size(), ctx.config.security.csp.size() + std::string(" 'sha256-AAAA' 'sha256-BBBB' 'nonce-xyz'").size());
}

TEST(PreparePage, EachServingGetsItsOwnNonce) {
  const std::string page = std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) +
                           "\">a{}</style><style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"></style>";
  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) {
    PreparedPage p = prepare_page(page, "style-src 'self';", kHashes);
    EXPECT_EQ(p.body.find(kStyleNoncePlaceholder), std::string::npos);
    auto at = p.csp.find("'nonce-");
    ASSERT_NE(at, std::string::npos) << p.csp;
    std::string nonce = p.csp.substr(at + 7, p.csp.find('\'', at + 7) - at - 7);
    EXPECT_EQ(nonce.size(), 24u);  // 16 bytes in base64
    // Both placeholders carry the one nonce of this serving.
    EXPECT_EQ(p.body, "<style nonce=\"" + nonce + "\">a{}</style><style nonce=\"" + nonce + "\"></style>");
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 20u);
}

TEST(PreparePage, PagesWithoutThePlaceholderGetNoNonce) {
  PreparedPage p = prepare_page("<p style=\"color:red\">x</p>", "style-src 'self' 'unsafe-inline';", kHashes);
  EXPECT_EQ(p.body, "<p style=\"color:red\">x</p>");
  EXPECT_EQ(p.csp.find("nonce"), std::string::npos);
  EXPECT_NE(p.csp.find("script-src 'self' 'sha256-AAAA' 'sha256-BBBB'"), std::string::npos);
}

}  // namespace
}  // namespace velmo::config
