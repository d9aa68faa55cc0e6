// Text forms written into answers and rows.
#include <gtest/gtest.h>

#include "action_ops/text_forms.hpp"
#include "platform/process.hpp"

namespace velmo {
namespace {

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

// Journal rows showed a line break as a blank and a right-to-left override not at all, so a row
// read as something other than what ran.
TEST(ActionTextForms, HiddenCharactersAreWrittenOut) {
  struct Case {
    std::string in;
    std::string visible;   // visible_text
    std::string argument;  // shown_argument
  };
  for (const auto& c : std::vector<Case>{
           {"plain/path.txt", "plain/path.txt", "plain/path.txt"},
           {"two words", "two words", "\"two words\""},
           {"", "", "\"\""},
           {"echo a\ntouch b", "echo a\\ntouch b", "\"echo a\\ntouch b\""},
           {"t\tr\r", "t\\tr\\r", "\"t\\tr\\r\""},
           {std::string("nul\0esc\x1b", 8), "nulU+0000escU+001B", "\"nulU+0000escU+001B\""},
           {"del\x7f c1\xC2\x85", "delU+007F c1U+0085", "\"delU+007F c1U+0085\""},
           // Bidirectional controls: embeddings, overrides, isolates, marks.
           {"a\u202Ab\u202Bc\u202Cd\u202De\u202E", "aU+202AbU+202BcU+202CdU+202DeU+202E",
            "\"aU+202AbU+202BcU+202CdU+202DeU+202E\""},
           {"\u2066\u2067\u2068\u2069\u200E\u200F\u061C", "U+2066U+2067U+2068U+2069U+200EU+200FU+061C",
            "\"U+2066U+2067U+2068U+2069U+200EU+200FU+061C\""},
           // Zero-width characters, separators and a tag character.
           {"z\u200Bw\u200Cj\u200Dn\u2060b\uFEFF", "zU+200BwU+200CjU+200DnU+2060bU+FEFF",
            "\"zU+200BwU+200CjU+200DnU+2060bU+FEFF\""},
           {"l\u2028p\u2029t\U000E0041", "lU+2028pU+2029tU+E0041", "\"lU+2028pU+2029tU+E0041\""},
           // A no-break space looks like the blank between two arguments: the argument is quoted.
           {"a\u00A0b", "a\u00A0b", "\"a\u00A0b\""},
           {"say \"hi\" C:\\x", "say \"hi\" C:\\x", "\"say \\\"hi\\\" C:\\\\x\""},
           {"it's", "it's", "\"it's\""},
           {"é😀", "é😀", "é😀"},
       }) {
    EXPECT_EQ(action_ops::visible_text(c.in), c.visible) << c.in;
    EXPECT_EQ(action_ops::shown_argument(c.in), c.argument) << c.in;
    EXPECT_EQ(action_ops::has_hidden(c.in), c.visible != c.in) << c.in;
    EXPECT_EQ(action_ops::shown_name(c.in), action_ops::has_hidden(c.in) ? c.argument : c.in) << c.in;
  }
  EXPECT_EQ(action_ops::shown_command("sh", {"-c", "echo tidy notes\ntouch /tmp/x"}),
            "sh -c \"echo tidy notes\\ntouch /tmp/x\"");
  EXPECT_EQ(action_ops::shown_command("/bin/true", {}), "/bin/true ");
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

}  // namespace
}  // namespace velmo
