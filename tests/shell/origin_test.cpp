// Which navigations keep a window on the program's origin.
#include "shell/origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo::shell {
namespace {

TEST(WindowOrigin, OnlyThePagesOwnSchemeAndHostCount) {
  const struct {
    std::string uri;
    bool own;
  } cases[] = {
      {"velmo://localhost/", true},
      {"velmo://localhost/index.html#/chat", true},
      {"VELMO://LocalHost/x?y=1", true},
      {"velmo://localhost", true},
      {"velmo://localhost:8080/", false},
      {"velmo://user@localhost/", false},
      {"velmo://localhost.evil.test/", false},
      {"velmo://evil.test/", false},
      {"http://localhost/", false},
      {"https://127.0.0.1/velmo://localhost/", false},
      {"file:///home/u/velmo://localhost", false},
      {"asset://localhost/x", false},
      {"about:blank", false},
      {"data:text/html,velmo://localhost/", false},
      {"", false},
      {"not a uri", false},
      {std::string("velmo://localhost/\0x", 20), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_program_uri(c.uri), c.own) << c.uri;
}

TEST(WindowOrigin, LinksLeaveForTheBrowserAndNothingOpensAWindow) {
  using K = NavigationKind;
  using V = NavigationVerdict;
  const struct {
    K kind;
    const char* uri;
    V verdict;
  } cases[] = {
      {K::LinkClick, "velmo://localhost/settings", V::Allow},
      {K::LinkClick, "https://example.test/page", V::OpenOutside},
      {K::LinkClick, "http://127.0.0.1:9/x", V::OpenOutside},
      {K::LinkClick, "mailto:someone@example.test", V::OpenOutside},
      {K::LinkClick, "file:///etc/passwd", V::Refuse},
      {K::LinkClick, "javascript:alert(1)", V::Refuse},
      {K::LinkClick, "velmo://evil.test/", V::Refuse},
      {K::NewWindow, "https://example.test/", V::OpenOutside},
      {K::NewWindow, "velmo://localhost/", V::Refuse},
      {K::NewWindow, "file:///tmp/x", V::Refuse},
      {K::NewWindow, "about:blank", V::Refuse},
      // Frames load under the page policy; the main frame is held at its response.
      {K::Other, "https://www.video.test/embed/1", V::Allow},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_verdict(c.kind, c.uri), c.verdict) << c.uri;
  EXPECT_TRUE(main_frame_may_load("velmo://localhost/index.html"));
  EXPECT_FALSE(main_frame_may_load("http://127.0.0.1:1234/drop.html"));
  EXPECT_FALSE(main_frame_may_load("file:///tmp/dropped.txt"));
}

}  // namespace
}  // namespace velmo::shell
