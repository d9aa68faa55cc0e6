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
