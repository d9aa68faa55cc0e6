// Text forms written into answers and rows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "action_ops/text_forms.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace velmo {
namespace {

namespace text = core::text;

TEST(ActionTextForms, DebugForm) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "None"},
           {"", "Some(\"\")"},
           {"Button", "Some(\"Button\")"},
           {"a\"b\\c", "Some(\"a\\\"b\\\\c\")"},
           {"t\tr\rn\n", "Some(\"t\\tr\\rn\\n\")"},
           {std::string("nul\0x", 5), "Some(\"nul\\0x\")"},
           {"\x01\x7f", "Some(\"\\u{1}\\u{7f}\")"},
           {"it's é 😀", "Some(\"it's é 😀\")"},
           {"\xC2\xA0\xE2\x80\x8B", "Some(\"\\u{a0}\\u{200b}\")"},
       })
    EXPECT_EQ(action_ops::debug_optional(c.in), c.out);
}

// The one table of hidden characters the page's cards are checked against too.
core::Json hidden_table() {
  std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/ui/src/chat/fixtures/hidden-characters.json");
  std::stringstream text;
  text << in.rdbuf();
  return core::Json::parse(text.str());
}

std::vector<char32_t> code_points(const core::Json& ranges) {
  std::vector<char32_t> out;
  for (const auto& r : ranges) {
    const std::string s = r.get<std::string>();
    const size_t dots = s.find("..");
    const auto first = static_cast<char32_t>(std::stoul(s.substr(0, dots), nullptr, 16));
    const auto last = dots == std::string::npos ? first : static_cast<char32_t>(std::stoul(s.substr(dots + 2), nullptr, 16));
    for (char32_t c = first; c <= last; ++c) out.push_back(c);
  }
  return out;
}

std::string bytes_of(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Journal rows showed a line break as a blank, a right-to-left override not at all, and a grapheme
// joiner or a Hangul filler as nothing, so a row read as something other than what ran.
TEST(ActionTextForms, HiddenCharactersAreWrittenOut) {
  const core::Json table = hidden_table();
  ASSERT_TRUE(table.contains("cases"));
  for (char32_t c : code_points(table["hidden"])) {
    std::string one;
    text::append_utf8(one, c);
    std::string mark;
    text::append_written_out(mark, c);
    EXPECT_TRUE(action_ops::is_hidden_char(c)) << std::hex << static_cast<uint32_t>(c);
    EXPECT_EQ(action_ops::visible_text(one), mark);
  }
  for (char32_t c : code_points(table["shown"])) {
    std::string one;
    text::append_utf8(one, c);
    EXPECT_FALSE(action_ops::has_hidden(one)) << std::hex << static_cast<uint32_t>(c);
  }
  struct Case {
    std::string in, visible, argument;
  };
  std::vector<Case> cases;
  for (const auto& c : table["cases"])
    cases.push_back({c["text"].get<std::string>(), c["visible"].get<std::string>(), c["argument"].get<std::string>()});
  for (const auto& c : table["back_end"])
    cases.push_back({bytes_of(c["bytes"].get<std::string>()), c["visible"].get<std::string>(), c["argument"].get<std::string>()});
  for (const auto& c : cases) {
    EXPECT_EQ(action_ops::visible_text(c.in), c.visible) << c.in;
    EXPECT_EQ(action_ops::shown_argument(c.in), c.argument) << c.in;
    EXPECT_EQ(action_ops::has_hidden(c.in), c.visible != c.in) << c.in;
    EXPECT_EQ(action_ops::shown_name(c.in), action_ops::has_hidden(c.in) ? c.argument : c.in) << c.in;
    // The written-out form is itself plain: a second pass leaves it as it is.
    EXPECT_EQ(action_ops::visible_text(c.visible), c.visible) << c.in;
  }
  EXPECT_EQ(action_ops::shown_command("sh", {"-c", "echo tidy notes\ntouch /tmp/x"}),
            "sh -c \"echo tidy notes\\ntouch /tmp/x\"");
  EXPECT_EQ(action_ops::shown_command("/bin/true", {}), "/bin/true ");
  EXPECT_EQ(action_ops::shown_command("ls\u034F", {"a\u3164"}), "\"lsU+034F\" \"aU+3164\"");
}

TEST(ActionTextForms, TruncateAndEllipsis) {
  EXPECT_EQ(action_ops::truncate_with_marker("abc", 3), "abc");
  EXPECT_EQ(action_ops::truncate_with_marker("abcd", 3), "abc\n… [truncated]");
  EXPECT_EQ(action_ops::truncate_with_marker("abé", 3), "ab\n… [truncated]");
  EXPECT_EQ(action_ops::ellipsis_tail("abc", 3), "abc");
  EXPECT_EQ(action_ops::ellipsis_tail("éabc", 4), "…abc");
  EXPECT_EQ(action_ops::ellipsis_tail("xéabc", 5), "…éabc");
}

TEST(ActionTextForms, CapturedTextTreatsClippedAsLonger) {
  EXPECT_EQ(platform::captured_text("abcd", false, 4, "!"), "abcd");
  EXPECT_EQ(platform::captured_text("abcd", true, 4, "!"), "abcd!");
  EXPECT_EQ(platform::captured_text("a\xff", false, 4, "!"), "a\xEF\xBF\xBD");
  // An invalid byte grows to three on decoding and may push the text past the limit.
  EXPECT_EQ(platform::captured_text("abc\xff", false, 4, "!"), "abc!");
}

// The journal's form: a hidden character is written out and the same text typed is escaped, so the
// two read differently.
TEST(ActionTextForms, MarkedTextEscapesTypedTextThatReadsAsAMark) {
  const struct {
    std::string in, marked;
  } cases[] = {
      {"U+001B\x1b", R"(\U+001BU+001B)"},
      {"\x1b" "A" "\u200B" "9\U000E0001" "F", R"(U+001B\AU+200B\9U+E0001\F)"},
      {"\\n\n\\t\t\\r\r", R"(\\n\n\\t\t\\r\r)"},
      {"\\xFF\xff", R"(\\xFF\xFF)"},
      {"\n" "A U+ U+G u+001b", R"(\nA U+ U+G u+001b)"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::marked_text(c.in), c.marked) << c.in;
}

}  // namespace
}  // namespace velmo
