#pragma once
// Text rules shared by every subsystem: full Unicode lower-casing, White_Space trimming,
// Alphabetic/numeric tests (ICU), and UTF-8 handling by bytes that never splits a character.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::core::text {

std::string lower(std::string_view s);   // full lower-case mapping (root locale)
std::string_view trim(std::string_view s);  // drops White_Space characters at both ends
bool is_white_space(char32_t c);
bool is_alnum(char32_t c);  // Alphabetic property or a Numeric general category (Nd, Nl, No)

// Decodes the code point at s[i] (advancing i); U+FFFD for a malformed sequence (i advances 1).
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view s);
// The length of the well-formed UTF-8 sequence of two to four bytes starting at p (before end), 0
// when there is none there (an ASCII byte included).
size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end);
// Replaces each maximal subpart of an ill-formed sequence with one U+FFFD (the Unicode and WHATWG
// practice); valid text, NUL bytes included, comes back unchanged.
std::string lossy_utf8(std::string_view bytes);
namespace detail {
// lossy_utf8 decoding at most `piece` bytes at a time (tests use small pieces).
std::string lossy_utf8_in_pieces(std::string_view bytes, size_t piece);
}  // namespace detail
// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view s, size_t max_bytes);
// Number of characters (code points).
size_t char_count(std::string_view s);
// The first n characters.
std::string_view first_chars(std::string_view s, size_t n);
// Appended to a text cut short (command output, captured text).
inline constexpr const char* kTruncatedMarker = "\n… [truncated]";

// Hidden characters: those a reader would not see or that change what is seen around them.
// Controls (line breaks, tabs, escape...), format characters (bidirectional controls, zero-width
// characters, tags), line and paragraph separators, every default-ignorable code point (variation
// selectors, the grapheme joiner, Mongolian free variation selectors, Hangul fillers...) and
// surrogates. In UTF-8 text a byte that is not part of a well-formed sequence is hidden too.
bool is_hidden(char32_t c);
// Whether `s` holds a hidden character or a byte that is not UTF-8.
bool has_hidden(std::string_view s);
// Appends the written-out form of hidden character `c`: \n, \t, \r, every other one as U+XXXX.
void append_written_out(std::string& out, char32_t c);
// Appends the written-out form of a byte that is not UTF-8: \xHH.
void append_written_out_byte(std::string& out, unsigned char b);
// `s` with each hidden character written out (see append_written_out) and each byte that is not
// UTF-8 as \xHH. The result holds no hidden character, so a second pass leaves it as it is.
std::string visible_text(std::string_view s);
// `s` as the journal keeps it: visible_text, with the typed text that could read as a written-out
// character escaped by a backslash before it (a backslash, a "U+" before a hex digit, a hex digit
// right after a written-out U+XXXX), so a reader tells a hidden character from the same letters
// typed. Read back: \n, \t, \r, \xHH and U+ with its hex digits are written-out characters; a
// backslash before any other character makes that character typed text.
std::string marked_text(std::string_view s);
// Walks `s` one character at a time: `plain(piece)` for a run of characters that are not hidden,
// `hidden(c)` for a hidden character, `byte(b)` for a byte that is not UTF-8.
template <class Plain, class Hidden, class Byte>
void walk_hidden(std::string_view s, Plain&& plain, Hidden&& hidden, Byte&& byte);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// Decodes %XX escapes into bytes, and '+' into a space when `plus_is_space` (form data). A '%' not
// followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space);
// Decodes %XX escapes into bytes; nullopt when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view s);

template <class Plain, class Hidden, class Byte>
void walk_hidden(std::string_view s, Plain&& plain, Hidden&& hidden, Byte&& byte) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const auto* run = begin;
  const auto* p = begin;
  auto flush = [&] {
    if (p > run) plain(s.substr(static_cast<size_t>(run - begin), static_cast<size_t>(p - run)));
  };
  while (p < end) {
    if (*p < 0x80) {
      if (*p < 0x20 || *p == 0x7F) {
        flush();
        hidden(static_cast<char32_t>(*p));
        run = ++p;
      } else {
        ++p;
      }
      continue;
    }
    const size_t n = utf8_sequence_length(p, end);
    if (n == 0) {
      flush();
      byte(*p);
      run = ++p;
      continue;
    }
    size_t i = static_cast<size_t>(p - begin);
    const char32_t c = next_code_point(s, i);
    if (is_hidden(c)) {
      flush();
      hidden(c);
      run = p + n;
    }
    p += n;
  }
  flush();
}

}  // namespace velmo::core::text
