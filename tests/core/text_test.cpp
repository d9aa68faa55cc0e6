// Lossy UTF-8 decoding: one U+FFFD per maximal subpart of an ill-formed sequence.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/text.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

const LossyCase kLossyCases[] = {
    {"valid text", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 z"},
    {"NUL kept", "a\0b\0"s, "a\0b\0"s},
    {"literal U+FFFD", R, R},
    {"empty", "", ""},
    {"2-byte lead cut off", "ok\xC3(", "ok" + R + "("},
    {"3-byte cut after 2", "\xE2\x82x", R + "x"},
    {"4-byte cut after 3", "\xF0\x9F\x98x", R + "x"},
    {"4-byte cut at the end", "a\xF0\x9F\x98", "a" + R},
    {"lone continuations", "\x80\xBF", R + R},
    {"overlong 2-byte", "\xC0\x80", R + R},
    {"overlong 3-byte", "\xE0\x80\x80", R + R + R},
    {"overlong 4-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
    {"surrogate", "\xED\xA0\x80", R + R + R},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
    {"F5 and above", "\xF5\xF8\xFF", R + R + R},
    {"F5 with continuations", "\xF5\x80\x80\x80", R + R + R + R},
    {"cut sequence then NUL", "\xE2\x82\0x"s, R + "\0x"s},
    {"two cut sequences in a row", "\xE2\x82\xF0\x9F", R + R},
};

TEST(LossyUtf8, OneReplacementPerMaximalSubpart) {
  for (const auto& c : kLossyCases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.name;
    EXPECT_TRUE(text::is_valid_utf8(text::lossy_utf8(c.in))) << c.name;
  }
}

// Long input is decoded in pieces; a cut inside a sequence or a run of stray bytes never
// changes the answer.
TEST(LossyUtf8, PiecesGiveTheSameAnswer) {
  std::string in;
  for (const auto& c : kLossyCases) in += c.in + "|";
  in += "\x80\x80\x80\x80\x80\x80\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::string whole = text::lossy_utf8(in);
  for (size_t piece = 4; piece <= 12; ++piece) EXPECT_EQ(text::detail::lossy_utf8_in_pieces(in, piece), whole) << piece;
}

// Both percent decoders: lenient (a malformed escape stays, '+' optionally a space) and strict.
TEST(PercentDecode, EscapesPlusAndMalformedEscapes) {
  struct Case {
    std::string in, lenient, form;
    std::optional<std::string> strict;
  };
  const Case cases[] = {
      {"a%20b+c", "a b+c", "a b c", "a b+c"},
      {"%2f%2F%00", "//\0"s, "//\0"s, "//\0"s},
      {"%e2%82%AC", "\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"100%", "100%", "100%", std::nullopt},
      {"%4", "%4", "%4", std::nullopt},
      {"%zz+", "%zz+", "%zz ", std::nullopt},
      {"%%41", "%A", "%A", std::nullopt},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::percent_decode(c.in, false), c.lenient) << c.in;
    EXPECT_EQ(text::percent_decode(c.in, true), c.form) << c.in;
    EXPECT_EQ(text::percent_decode_strict(c.in), c.strict) << c.in;
  }
}

}  // namespace
}  // namespace velmo
