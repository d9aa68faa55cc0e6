// The HTML reduction is plain string work fixed byte for byte: tables of inputs and outputs.
#include <gtest/gtest.h>

#include <string>

#include "web/html.hpp"

namespace velmo::web {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(HtmlText, EntitiesDecodeInOrderAndOnlyTheSeven) {
  const Case cases[] = {
      {"a &amp; b &lt;i&gt; &quot;q&quot; &#39;s&#x27;", "a & b <i> \"q\" 's'"},
      {"&amp;lt;", "<"},  // the ampersand entity goes first
      {"&copy; &#60; &AMP;", "&copy; &#60; &AMP;"},
      {"x&nbsp;y", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}

TEST(HtmlText, TagsStripWhitespaceCollapsesAndCutsCountCharacters) {
  EXPECT_EQ(strip_html_tags("<b>bold</b> &amp; <i class=\"x\">it</i>"), "bold & it");
  EXPECT_EQ(strip_html_tags("a < b"), "a < b");  // no closing bracket: not a tag
  EXPECT_EQ(collapse_whitespace(" \t a\n\r\n b\xC2\xA0\xE3\x80\x80 c  "), "a b c");
  EXPECT_EQ(collapse_whitespace("\xC2\xA0"), "");

  std::string accented;
  for (int i = 0; i < 12001; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(truncate_chars("  " + std::string(12000, 'a') + "  ", 12000), std::string(12000, 'a'));
  std::string cut = truncate_chars(accented, 12000);
  EXPECT_EQ(cut, accented.substr(0, 24000) + "\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("ab cd", 3), "ab \xE2\x80\xA6");  // not trimmed again after the cut
}

TEST(HtmlText, SearchAttributesAndPercentDecoding) {
  EXPECT_EQ(find_ascii_ci("xxHeLLo", "hello"), 2u);
  EXPECT_EQ(find_ascii_ci("abc", ""), std::nullopt);
  EXPECT_EQ(find_ascii_ci("ab", "abc"), std::nullopt);
  EXPECT_EQ(find_ascii_ci("\xC3\x89", "\xC3\xA9"), std::nullopt);  // only A-Z fold

  EXPECT_EQ(extract_attr("<a HREF=\"x.html\">", "href"), "x.html");
  EXPECT_EQ(extract_attr("<a href='x.html'>", "href"), std::nullopt);
  EXPECT_EQ(extract_attr("<a href=\"open", "href"), std::nullopt);

  const Case cases[] = {
      {"a+b%2Fc", "a b/c"},     {"%2f%41", "/A"},  {"100%zz", "100%zz"},
      {"end%4", "end%4"},       {"end%", "end%"},  {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(HtmlReduce, BlockElementsAreRemovedByTheOpenerRule) {
  const Case cases[] = {
      {"a<SCRIPT type=\"x\">var x;</ScRiPt>b", "ab"},
      {"a<navx>kept</navx>b", "a<navx>kept</navx>b"},
      {"a<nav>gone</nav>b<nav/>c</nav>d", "abd"},
      {"a<style>p{}", "a"},  // no closer: the rest goes
      {"a<script\rx>k</script>b", "a<script\rx>k</script>b"},  // a carriage return does not count
      {"a<script", "a"},
      {"<svg><path/></svg><template>t</template><noscript>n</noscript><footer>f</footer>ok", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_blocks(c.in), c.out) << c.in;
}

TEST(HtmlReduce, TitleBodyAndText) {
  auto p = reduce_html("<html><head><TITLE>The &amp; <b>Page</b></title></head>"
                       "<body class=\"x\"><p>One&nbsp;two</p>\n<p>three</p></body><p>after</p>",
                       "http://h/");
  EXPECT_EQ(p.title, "The & Page");
  EXPECT_EQ(p.text, "One two three");

  EXPECT_EQ(reduce_html("<p>no body</p> here", "http://h/").text, "no body here");
  EXPECT_EQ(reduce_html("<title>t</title><body>open <i>end", "http://h/").text, "open end");
  EXPECT_EQ(reduce_html("<title>never closed", "http://h/").title, "");
  // An element whose name merely begins with "body" matches too.
  EXPECT_EQ(reduce_html("x<bodyguard>in</bodyguard>", "http://h/").text, "in");
}

TEST(HtmlReduce, LinksResolveAgainstTheFinalAddress) {
  struct Link {
    std::string base, href, want;
  };
  const Link cases[] = {
      {"https://h/docs/page.html?x=1", "a.html", "https://h/docs/a.html"},
      {"https://h/docs/page.html?x=1", "/b", "https://h/b"},
      {"https://h/docs/page.html?x=1", "//other/c", "https://other/c"},
      {"https://h", "a", "https://h/a"},
      {"http://h/x/", "../y", "http://h/x/../y"},
      {"http://h/", "https://abs/z", "https://abs/z"},
      {"no-scheme", "rel", "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_href(c.base, c.href), c.want) << c.base << " + " << c.href;
}

TEST(HtmlReduce, LinksAreFilteredAndCapped) {
  const std::string body =
      "<body>"
      "<a href=\"#top\">top</a>"
      "<a href=\"javascript:x()\">js</a>"
      "<a href=\"mailto:a@b\">mail</a>"
      "<a href=\"JavaScript:y\">Upper</a>"
      "<a href=\"/empty\"> </a>"
      "<a href=\"/hash\">#frag</a>"
      "<a href='single'>single</a>"
      "<a href=\" /spaced \"><b>Bold</b>   text</a>"
      "<a class=\"x\">nothing</a>"
      "</body>";
  auto p = reduce_html(body, "http://h/dir/p");
  ASSERT_EQ(p.links.size(), 3u);
  EXPECT_EQ(p.links[0].text, "Upper");
  EXPECT_EQ(p.links[0].href, "http://h/dir/JavaScript:y");
  // A single-quoted href is not seen: the next double-quoted one later in the body is taken.
  EXPECT_EQ(p.links[1].text, "single");
  EXPECT_EQ(p.links[1].href, "http://h/spaced");
  EXPECT_EQ(p.links[2].text, "Bold text");
  EXPECT_EQ(p.links[2].href, "http://h/spaced");
}

TEST(HtmlReduce, AnchorWithoutAnyLaterHrefIsSkippedAndFortyIsTheLimit) {
  auto none = reduce_html("<body><a class=\"x\">nothing</a></body>", "http://h/");
  EXPECT_TRUE(none.links.empty());

  std::string many = "<body>";
  for (int i = 0; i < 45; ++i) many += "<a href=\"/p" + std::to_string(i) + "\">" + std::string(130, 'w') + "</a>";
  auto p = reduce_html(many, "http://h/");
  ASSERT_EQ(p.links.size(), 40u);
  EXPECT_EQ(p.links[39].href, "http://h/p39");
  EXPECT_EQ(p.links[0].text, std::string(120, 'w').append("\xE2\x80\xA6"));
}

}  // namespace
}  // namespace velmo::web
