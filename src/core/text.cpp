#include "core/text.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

namespace velmo::core::text {

char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    for (uint64_t w; end - p >= 8; p += 8) {
      std::memcpy(&w, p, sizeof w);
      if (const uint64_t high = w & 0x8080808080808080ULL) {
        if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(high) >> 3;
        break;
      }
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Appends the lossy decoding of one piece (small enough for ICU's 32-bit lengths) to `out`.
void append_lossy_piece(std::string& out, std::string_view bytes) {
  const auto n = static_cast<int32_t>(bytes.size());
  UErrorCode err = U_ZERO_ERROR;
  int32_t ulen = 0;
  u_strFromUTF8WithSub(nullptr, 0, &ulen, bytes.data(), n, 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return;
  std::vector<UChar> units(static_cast<size_t>(ulen) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), ulen + 1, &ulen, bytes.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return;
  int32_t olen = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &olen, units.data(), ulen, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(olen));
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data() + at, olen, &olen, units.data(), ulen, &err);
  if (U_FAILURE(err)) out.resize(at);
}

}  // namespace

bool is_hidden(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

bool has_hidden(std::string_view s) {
  bool any = false;
  walk_hidden(
      s, [](std::string_view) {}, [&](char32_t) { any = true; }, [&](unsigned char) { any = true; });
  return any;
}

void append_written_out(std::string& out, char32_t c) {
  switch (c) {
    case U'\n': out += "\\n"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
}

void append_written_out_byte(std::string& out, unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(b));
  out += buf;
}

std::string visible_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  walk_hidden(
      s, [&](std::string_view piece) { out.append(piece); }, [&](char32_t c) { append_written_out(out, c); },
      [&](unsigned char b) { append_written_out_byte(out, b); });
  return out;
}

std::string marked_text(std::string_view s) {
  const auto hex = [](char c) { return hex_digit_value(c) >= 0; };
  std::string out;
  out.reserve(s.size());
  // Whether the last thing written was a U+XXXX, whose digits a typed hex digit would extend.
  bool after_code = false;
  walk_hidden(
      s,
      [&](std::string_view piece) {
        for (size_t i = 0; i < piece.size(); ++i) {
          const char c = piece[i];
          if (c == '\\' || (i == 0 && after_code && hex(c)) ||
              (c == 'U' && i + 2 < piece.size() && piece[i + 1] == '+' && hex(piece[i + 2])))
            out += '\\';
          out += c;
        }
        after_code = false;
      },
      [&](char32_t c) {
        append_written_out(out, c);
        after_code = c != U'\n' && c != U'\t' && c != U'\r';
      },
      [&](unsigned char b) {
        append_written_out_byte(out, b);
        after_code = false;
      });
  return out;
}

std::string lossy_utf8(std::string_view bytes) { return detail::lossy_utf8_in_pieces(bytes, size_t{1} << 26); }

std::string detail::lossy_utf8_in_pieces(std::string_view bytes, size_t piece) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // ICU replaces each maximal subpart of an ill-formed sequence with one U+FFFD. Long input goes
  // in pieces cut before a byte that starts a fresh sequence (a sequence has at most three
  // continuation bytes), so the cut never changes the result.
  const size_t kPiece = std::max<size_t>(piece, 4);
  std::string out;
  out.reserve(bytes.size());
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.size();
    if (end - start > kPiece) {
      const size_t cut = start + kPiece;
      end = cut;
      for (int back = 0; back < 3 && is_continuation(static_cast<unsigned char>(bytes[end])); ++back) --end;
      // Four continuation bytes in a row: none of them can belong to the same sequence as the last.
      if (is_continuation(static_cast<unsigned char>(bytes[end]))) end = cut;
    }
    append_lossy_piece(out, bytes.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string valid = lossy_utf8(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t ulen = 0;
  u_strFromUTF8(nullptr, 0, &ulen, valid.data(), static_cast<int32_t>(valid.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<size_t>(ulen) + 1);
  u_strFromUTF8(src.data(), ulen + 1, &ulen, valid.data(), static_cast<int32_t>(valid.size()), &err);
  err = U_ZERO_ERROR;
  int32_t llen = u_strToLower(nullptr, 0, src.data(), ulen, "", &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> low(static_cast<size_t>(llen) + 1);
  u_strToLower(low.data(), llen + 1, src.data(), ulen, "", &err);
  err = U_ZERO_ERROR;
  int32_t olen = 0;
  u_strToUTF8(nullptr, 0, &olen, low.data(), llen, &err);
  err = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(olen), '\0');
  u_strToUTF8(out.data(), olen, &olen, low.data(), llen, &err);
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alnum(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    char32_t c = next_code_point(s, i);
    if (!is_white_space(c)) break;
    start = i;
  }
  size_t end = s.size();
  while (end > start) {
    // step back to the start of the last character
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    size_t i = b;
    char32_t c = next_code_point(s, i);
    if (i != end || !is_white_space(c)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string_view cut_utf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
// Both decoders: a malformed escape is kept as it stands, or ends the decoding with nullopt when `strict`.
std::optional<std::string> decode_percent(std::string_view s, bool plus_is_space, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const int hi = i + 2 < s.size() ? hex_digit_value(s[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_digit_value(s[i + 2]) : -1;
      if (lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}
}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) { return *decode_percent(s, plus_is_space, false); }

std::optional<std::string> percent_decode_strict(std::string_view s) { return decode_percent(s, false, true); }

}  // namespace velmo::core::text
