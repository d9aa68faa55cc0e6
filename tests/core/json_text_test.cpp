#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/text.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

TEST(JsonConventions, RecordsKeepDeclarationOrderFreeFormSortsEveryLevel) {
  Json free = Json::object();
  free["zeta"] = 1;
  free["alpha"] = Json{{"y", 1}, {"b", 2}};
  free["Mid"] = Json::array({Json{{"d", 1}, {"c", 2}}});
  OJson record = OJson::object();
  record["second_field"] = 2;
  record["first"] = free;  // a free-form object inside a record stays sorted
  record["a_last"] = true;
  EXPECT_EQ(dump_json(record),
            R"({"second_field":2,"first":{"Mid":[{"c":2,"d":1}],"alpha":{"b":2,"y":1},"zeta":1},"a_last":true})");
  // Byte order: upper case before lower case, "ä" (0xC3) after every ASCII letter.
  Json j = {{"ä", 1}, {"b", 2}, {"B", 3}, {"_", 4}};
  EXPECT_EQ(dump_json(j), R"({"B":3,"_":4,"b":2,"ä":1})");
}

TEST(JsonConventions, InvalidUtf8IsReplacedNotThrown) {
  OJson v = std::string("a\xff" "b");
  EXPECT_EQ(dump_json(v), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Text, LowerTrimAlnumAndCuts) {
  EXPECT_EQ(text::lower("ÀÉÎ Straße İ"), "àéî straße i̇");  // full mapping: İ -> i + combining dot
  EXPECT_EQ(text::lower("ABC"), "abc");
  EXPECT_EQ(text::trim("\u00a0\u2003 x y\t\n\u3000"), "x y");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_TRUE(text::is_alnum(U'é'));
  EXPECT_TRUE(text::is_alnum(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(text::is_alnum(U'Ⅻ'));  // letter number
  EXPECT_FALSE(text::is_alnum(U'-'));
  EXPECT_FALSE(text::is_alnum(U'😀'));
  std::string s = "aé€😀";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(text::cut_utf8(s, 2), "a");
  EXPECT_EQ(text::cut_utf8(s, 3), "aé");
  EXPECT_EQ(text::cut_utf8(s, 5), "aé");
  EXPECT_EQ(text::cut_utf8(s, 6), "aé€");
  EXPECT_EQ(text::cut_utf8(s, 100), s);
  EXPECT_EQ(text::char_count(s), 4u);
  EXPECT_EQ(text::first_chars(s, 2), "aé");
  EXPECT_EQ(text::lossy_utf8("ok\xC3(\xEF\xBF\xBD"), "ok\xEF\xBF\xBD(\xEF\xBF\xBD");
  EXPECT_FALSE(text::is_valid_utf8("\xC3"));
  EXPECT_TRUE(text::is_valid_utf8(s));
}

}  // namespace
}  // namespace velmo
