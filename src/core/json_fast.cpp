#include "core/json_fast.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace velmo::core::json_fast {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Non-zero when one of the eight bytes is a quote, a backslash, a control character or not ASCII:
// the bytes a string's text cannot simply be copied over.
uint64_t special_bytes(uint64_t w) {
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  // Every byte at or above 0x80 is reported through `w` itself, so the usual masking of the
  // subtractions by ~w is not needed; a borrow only ever follows a byte that is reported anyway.
  return ((w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes) | w) & kHighs;
}

// Text goes to its string through a small buffer of this size, in one append per buffer, rather
// than one append per run between escapes (a model's answer has a quote, a line end or a letter
// beyond ASCII every few bytes).
constexpr size_t kChunk = 4096;
// Room past kChunk: one step of the loops below (a block of 64 bytes, escaped) writes less.
constexpr size_t kChunkSlack = 512;

// The length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), 0 when it is not one. Two-
// and three-byte sequences of the common ranges are checked here; the rest by the full check.
inline size_t utf8_length_at(const char* p, const char* end) {
  const auto b = [p](ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  const auto cont = [&](ptrdiff_t i) { return (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && cont(1)) return 2;
  if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && end - p >= 3 && cont(1) && cont(2)) return 3;
  return text::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
}

bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

uint32_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// One step over a special byte that needs no decision beyond a table look-up: an escape the
// writer writes, a backslash escape of one letter the reader reads, or a two- or three-byte UTF-8
// sequence of the common ranges. With four bytes at hand the step is taken without branching
// on the kind of byte (such bytes come every few bytes in a model's text, in no order).
// Indexed by the length of the sequence: the continuation bytes it needs and the bytes it keeps,
// in the little-endian word of four bytes from its lead byte on (0 and 1: nothing).
constexpr uint32_t kContMask[4] = {0, 0, 0xC000, 0xC0C000};
constexpr uint32_t kContWant[4] = {0, 0, 0x8000, 0x808000};
constexpr uint32_t kKeep[4] = {0, 0, 0xFFFF, 0xFFFFFF};

constexpr uint8_t common_utf8_length(int c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return 3;
  return 0;
}

// The writer's step for each byte: bytes taken (0: no table step), bytes written, and the escape
// it writes (as a little-endian word; 0 for a UTF-8 sequence, which is written as it is).
struct WriteSteps {
  uint64_t word[256] = {};
  uint8_t take[256] = {};
  uint8_t length[256] = {};
  constexpr WriteSteps() {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0x80; c < 256; ++c) take[c] = length[c] = common_utf8_length(c);
    const auto set = [&](int c, std::initializer_list<char> text) {
      uint64_t w = 0;
      int i = 0;
      for (char ch : text) w |= static_cast<uint64_t>(static_cast<unsigned char>(ch)) << (8 * i++);
      word[c] = w;
      take[c] = 1;
      length[c] = static_cast<uint8_t>(i);
    };
    for (int c = 0; c < 0x20; ++c) set(c, {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]});
    set('"', {'\\', '"'});
    set('\\', {'\\', '\\'});
    set('\b', {'\\', 'b'});
    set('\f', {'\\', 'f'});
    set('\n', {'\\', 'n'});
    set('\r', {'\\', 'r'});
    set('\t', {'\\', 't'});
  }
};

// The reader's step for each byte: bytes taken (0: no table step; a backslash takes two), bytes
// written, the sequence length whose continuation bytes are checked (0 for a backslash), and the
// byte each one-letter escape stands for (indexed by the letter; 0: none).
struct ReadSteps {
  uint8_t take[256] = {};
  uint8_t length[256] = {};
  uint8_t sequence[256] = {};
  uint8_t unescaped[256] = {};
  constexpr ReadSteps() {
    for (int c = 0x80; c < 256; ++c) take[c] = length[c] = sequence[c] = common_utf8_length(c);
    take[static_cast<unsigned char>('\\')] = 2;
    length[static_cast<unsigned char>('\\')] = 1;
    unescaped[static_cast<unsigned char>('"')] = '"';
    unescaped[static_cast<unsigned char>('\\')] = '\\';
    unescaped[static_cast<unsigned char>('/')] = '/';
    unescaped[static_cast<unsigned char>('b')] = '\b';
    unescaped[static_cast<unsigned char>('f')] = '\f';
    unescaped[static_cast<unsigned char>('n')] = '\n';
    unescaped[static_cast<unsigned char>('r')] = '\r';
    unescaped[static_cast<unsigned char>('t')] = '\t';
  }
};

constexpr WriteSteps kWriteSteps;
constexpr ReadSteps kReadSteps;

// Copies plain bytes from p to dst up to the first special one (or end), at most eight; answers
// how many. Up to eight bytes are stored at dst whatever the answer, so dst needs that much room.
inline size_t copy_plain(const char* p, const char* end, char* dst) {
  if constexpr (std::endian::native == std::endian::little) {
    if (end - p >= 8) {
      const uint64_t w = load8(p);
      std::memcpy(dst, &w, sizeof w);
      const uint64_t m = special_bytes(w);
      return m ? static_cast<size_t>(std::countr_zero(m) >> 3) : 8;
    }
  }
  size_t n = 0;
  for (; p + n < end && n < 8 && !is_special(static_cast<unsigned char>(p[n])); ++n) dst[n] = p[n];
  return n;
}

#if defined(__SSE2__)
constexpr size_t kBlock = 64;

// Bit i set when byte i of the 64 from p on is a quote, a backslash, a control character or not
// ASCII. The blocks' loops below take the special bytes one after another from this mask, so the
// next one is found without waiting for the last to be handled.
[[gnu::always_inline]] inline uint64_t special_mask64(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(hit) | _mm_movemask_epi8(v));
    m |= static_cast<uint64_t>(bits & 0xFFFF) << (16 * k);
  }
  return m;
}

// Copies n bytes (n < 64) sixteen at a time: up to fifteen bytes more are read from src and
// written to dst, so both need that much room.
[[gnu::always_inline]] inline void copy_run(char* dst, const char* src, size_t n) {
  for (size_t k = 0; k < n; k += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
}
#endif

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes code point cp (not a surrogate) as UTF-8 at dst; answers the number of bytes.
size_t encode_utf8(uint32_t cp, char* dst) {
  const auto b = [](uint32_t v) { return static_cast<char>(v); };
  if (cp < 0x80) {
    dst[0] = b(cp);
    return 1;
  }
  if (cp < 0x800) {
    dst[0] = b(0xC0 | (cp >> 6));
    dst[1] = b(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    dst[0] = b(0xE0 | (cp >> 12));
    dst[1] = b(0x80 | ((cp >> 6) & 0x3F));
    dst[2] = b(0x80 | (cp & 0x3F));
    return 3;
  }
  dst[0] = b(0xF0 | (cp >> 18));
  dst[1] = b(0x80 | ((cp >> 12) & 0x3F));
  dst[2] = b(0x80 | ((cp >> 6) & 0x3F));
  dst[3] = b(0x80 | (cp & 0x3F));
  return 4;
}

class Reader {
 public:
  Reader(std::string_view text, bool mark, const Json& marker)
      : p_(text.data()), end_(text.data() + text.size()), mark_(mark), marker_(marker) {}

  bool run(Json& root) {
    Json* target = &root;
    for (;;) {
      // A value goes into *target.
      skip_ws();
      if (p_ >= end_) return false;
      switch (*p_) {
        case '{':
          if (stack_.size() >= kMaxJsonDepth) return unsure();
          *target = Json::object();
          stack_.push_back(target);
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            stack_.pop_back();
            break;
          }
          if (!(target = key())) return false;
          continue;
        case '[':
          if (stack_.size() >= kMaxJsonDepth) return unsure();
          *target = Json::array();
          stack_.push_back(target);
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            stack_.pop_back();
            break;
          }
          target = &target->get_ref<Json::array_t&>().emplace_back();
          continue;
        case '"':
          *target = Json::string_t();
          if (!string(target->get_ref<Json::string_t&>())) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          *target = true;
          break;
        case 'f':
          if (!literal("false")) return false;
          *target = false;
          break;
        case 'n':
          if (!literal("null")) return false;
          *target = nullptr;
          break;
        default:
          if (!number(*target)) return false;
      }
      // After a value: the next one in the innermost container, or the container's end.
      for (;;) {
        skip_ws();
        if (stack_.empty()) return p_ == end_;
        if (p_ >= end_) return false;
        Json* top = stack_.back();
        const bool object = top->is_object();
        if (*p_ == ',') {
          ++p_;
          if (object) {
            skip_ws();
            target = key();
            if (!target) return false;
          } else {
            target = &top->get_ref<Json::array_t&>().emplace_back();
          }
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        stack_.pop_back();
      }
    }
  }

  // Single values read from a place in the text (for the recoder), under the same rules as run().
  void seek(const char* p) { p_ = p; }
  const char* at() const { return p_; }
  // At an opening quote: the decoded string into `out`; false when it breaks JSON's grammar.
  bool read_string(std::string& out) { return string(out); }
  // At a number's first byte: its value into `out`; false when it breaks JSON's grammar or is out
  // of range (unsure_ then set).
  bool read_number(Json& out) { return number(out); }

  // Set when the text stopped the reader for a reason other than its grammar.
  bool unsure_ = false;

 private:
  bool unsure() {
    unsure_ = true;
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // At a key of the innermost object: reads it and its colon; where its value goes, or null.
  Json* key() {
    if (p_ >= end_ || *p_ != '"') return nullptr;
    key_.clear();
    if (!string(key_)) return nullptr;
    skip_ws();
    if (p_ >= end_ || *p_ != ':') return nullptr;
    ++p_;
    auto& obj = stack_.back()->get_ref<Json::object_t&>();
    auto [it, added] = obj.try_emplace(key_);
    if (added || !mark_) return &it->second;
    it->second = marker_;
    // The repeated value is read but kept nowhere the caller looks.
    return &discarded_.emplace_back();
  }

  // At an opening quote: appends the text to `out` and steps past the closing quote.
  bool string(std::string& out) {
    ++p_;
    char buf[kChunk + kChunkSlack];
    size_t n = 0;
    bool reserved = false;
    const auto flush = [&] {
      // A long text is taken into one allocation: its raw length bounds the decoded one.
      if (!reserved) {
        if (const char* close = closing_quote()) out.reserve(out.size() + n + static_cast<size_t>(close - p_));
        reserved = true;
      }
      out.append(buf, n);
      n = 0;
    };
#if defined(__SSE2__)
    // Blocks of 64 bytes while a block and the reach of its copies lie within the text.
    while (end_ - p_ >= static_cast<ptrdiff_t>(kBlock + 16)) {
      if (n >= kChunk) flush();
      const char* const block = p_;
      uint64_t m = special_mask64(block);
      size_t pos = 0;
      while (m) {
        const auto i = static_cast<size_t>(std::countr_zero(m));
        copy_run(buf + n, block + pos, i - pos);
        n += i - pos;
        p_ = block + i;
        if (*p_ == '"') {
          ++p_;
          out.append(buf, n);
          return true;
        }
        if (!special(buf, n)) return false;
        pos = static_cast<size_t>(p_ - block);
        if (pos >= kBlock) break;  // a character or escape that runs into the next block
        m &= ~uint64_t{0} << pos;
      }
      if (pos < kBlock) {
        copy_run(buf + n, block + pos, kBlock - pos);
        n += kBlock - pos;
        pos = kBlock;
      }
      p_ = block + pos;
    }
#endif
    for (;;) {
      if (n >= kChunk) flush();
      const size_t plain = copy_plain(p_, end_, buf + n);
      p_ += plain;
      n += plain;
      if (plain == 8) continue;
      if (p_ >= end_) return false;
      if (!is_special(static_cast<unsigned char>(*p_))) continue;  // eight bytes were not at hand
      if (*p_ == '"') {
        ++p_;
        out.append(buf, n);
        return true;
      }
      if (!special(buf, n)) return false;
    }
  }

  // At a special byte of a string's text other than its closing quote: writes what it stands for
  // at buf + n (at most eight bytes), steps past it and adds what was written to n; false when it
  // breaks JSON's grammar.
  [[gnu::always_inline]] bool special(char* buf, size_t& n) {
    const auto c = static_cast<unsigned char>(*p_);
    if constexpr (std::endian::native == std::endian::little) {
      const unsigned take = kReadSteps.take[c];
      if (take != 0 && end_ - p_ >= 4) {
        const uint32_t w = load4(p_);
        const unsigned seq = kReadSteps.sequence[c];
        // For a backslash: what a one-letter escape stands for; 0 for \u and what is no escape.
        const unsigned unescaped = seq == 0 ? kReadSteps.unescaped[(w >> 8) & 0xFF] : 0;
        if (seq != 0 || unescaped != 0) {
          if ((w & kContMask[seq]) != kContWant[seq]) return false;
          const uint32_t word = unescaped | (w & kKeep[seq]);
          std::memcpy(buf + n, &word, sizeof word);
          n += kReadSteps.length[c];
          p_ += take;
          return true;
        }
      }
    }
    if (c == '\\') {
      const size_t written = escape(buf + n);
      n += written;
      return written != 0;
    }
    if (c < 0x20) return false;
    // A character beyond ASCII: checked and taken as it is.
    const size_t len = utf8_length_at(p_, end_);
    if (len == 0) return false;
    std::memcpy(buf + n, p_, len);
    p_ += len;
    n += len;
    return true;
  }

  // The quote that ends the string whose text starts at p_ (one not escaped by a backslash), or
  // null when there is none.
  const char* closing_quote() const {
    const char* at = p_;
    while (const void* q = std::memchr(at, '"', static_cast<size_t>(end_ - at))) {
      const char* quote = static_cast<const char*>(q);
      size_t slashes = 0;
      while (quote - slashes > p_ && quote[-1 - static_cast<ptrdiff_t>(slashes)] == '\\') ++slashes;
      if (slashes % 2 == 0) return quote;
      at = quote + 1;
    }
    return nullptr;
  }

  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // At a backslash: writes what the escape stands for at dst (at most four bytes) and answers how
  // many bytes that is, 0 when it is not a valid escape.
  size_t escape(char* dst) {
    ++p_;
    if (p_ >= end_) return 0;
    const char c = *p_++;
    switch (c) {
      case '"': *dst = '"'; return 1;
      case '\\': *dst = '\\'; return 1;
      case '/': *dst = '/'; return 1;
      case 'b': *dst = '\b'; return 1;
      case 'f': *dst = '\f'; return 1;
      case 'n': *dst = '\n'; return 1;
      case 'r': *dst = '\r'; return 1;
      case 't': *dst = '\t'; return 1;
      case 'u': break;
      default: return 0;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return 0;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return 0;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return 0;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return 0;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return encode_utf8(cp, dst);
  }

  // A number as the library reads it: a whole number without sign is unsigned, one with a minus
  // sign signed, anything with a fraction or an exponent a double.
  bool number(Json& target) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const size_t ndigits = static_cast<size_t>(p_ - digits);
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == exp) return false;
    }
    if (whole && ndigits <= 18) {
      uint64_t v = 0;
      for (const char* d = digits; d < p_; ++d) v = v * 10 + static_cast<uint64_t>(*d - '0');
      if (negative) target = -static_cast<int64_t>(v);
      else target = v;
      return true;
    }
    if (whole) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return unsure();
        target = v;
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return unsure();
        target = v;
      }
      return true;
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return unsure();
    target = d;
    return true;
  }

  const char* p_;
  const char* end_;
  bool mark_;
  const Json& marker_;
  std::vector<Json*> stack_;
  std::deque<Json> discarded_;  // stable addresses while values are built into them
  std::string key_;
};

// ---- writing ----

constexpr char kHex[] = "0123456789abcdef";

// Writes what the writer writes for the special byte at p (p < end) at dst, at most eight bytes;
// answers the bytes taken from p (0: not valid UTF-8) and sets `written`.
[[gnu::always_inline]] inline size_t write_special(const char* p, const char* end, char* dst, size_t& written) {
  const auto c = static_cast<unsigned char>(*p);
  if constexpr (std::endian::native == std::endian::little) {
    const unsigned take = kWriteSteps.take[c];
    if (take != 0 && end - p >= 4) {
      const uint32_t w = load4(p);
      if ((w & kContMask[take]) != kContWant[take]) return 0;
      const uint64_t word = kWriteSteps.word[c] | (w & kKeep[take]);
      std::memcpy(dst, &word, sizeof word);
      written = kWriteSteps.length[c];
      return take;
    }
  }
  if (c >= 0x80) {
    const size_t len = utf8_length_at(p, end);
    std::memcpy(dst, p, len);
    written = len;
    return len;
  }
  const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  switch (c) {
    case '"': dst[0] = '\\', dst[1] = '"', written = 2; break;
    case '\\': dst[0] = '\\', dst[1] = '\\', written = 2; break;
    case '\b': dst[0] = '\\', dst[1] = 'b', written = 2; break;
    case '\f': dst[0] = '\\', dst[1] = 'f', written = 2; break;
    case '\n': dst[0] = '\\', dst[1] = 'n', written = 2; break;
    case '\r': dst[0] = '\\', dst[1] = 'r', written = 2; break;
    case '\t': dst[0] = '\\', dst[1] = 't', written = 2; break;
    default: std::memcpy(dst, esc, sizeof esc), written = sizeof esc;
  }
  return 1;
}

// The most one step of the loops below writes: a block of 64 bytes, each escaped as \u00XX, and
// the sixteen-byte stores of its copies.
constexpr size_t kStepRoom = 64 * 6 + 16;

// Writes the escaped text of [p, end) at d + w on (no quotes); answers where the writing ended, or
// npos when the text is not valid UTF-8. `room(p, w)` is called before each step and makes sure d
// has kStepRoom bytes from w on (it may move d).
template <class Room>
[[gnu::always_inline]] inline size_t escape_into(char*& d, size_t w, const char* p, const char* const end, Room room) {
#if defined(__SSE2__)
  // Blocks of 64 bytes while a block and the reach of its copies lie within the text.
  while (end - p >= static_cast<ptrdiff_t>(kBlock + 16)) {
    room(p, w);
    uint64_t m = special_mask64(p);
    size_t pos = 0;
    while (m) {
      const auto i = static_cast<size_t>(std::countr_zero(m));
      copy_run(d + w, p + pos, i - pos);
      w += i - pos;
      size_t written = 0;
      const size_t took = write_special(p + i, end, d + w, written);
      if (took == 0) return std::string::npos;
      w += written;
      pos = i + took;
      if (pos >= kBlock) break;  // a character that runs into the next block
      m &= ~uint64_t{0} << pos;
    }
    if (pos < kBlock) {
      copy_run(d + w, p + pos, kBlock - pos);
      w += kBlock - pos;
      pos = kBlock;
    }
    p += pos;
  }
#endif
  while (p < end) {
    room(p, w);
    const size_t plain = copy_plain(p, end, d + w);
    p += plain;
    w += plain;
    if (plain == 8 || p >= end) continue;
    if (!is_special(static_cast<unsigned char>(*p))) continue;  // eight bytes were not at hand
    size_t written = 0;
    const size_t took = write_special(p, end, d + w, written);
    if (took == 0) return std::string::npos;
    p += took;
    w += written;
  }
  return w;
}

// Texts up to this long are escaped on the stack and appended; longer ones straight into `out`.
constexpr size_t kShortText = 512;

// Appends s as a JSON string; false (and nothing appended) when s is not valid UTF-8.
bool write_string(std::string& out, std::string_view s) {
  const char* const p = s.data();
  const char* const end = p + s.size();
  if (s.size() <= kShortText) {
    char buf[kShortText * 6 + kStepRoom + 2];
    char* d = buf;
    d[0] = '"';
    const size_t w = escape_into(d, 1, p, end, [](const char*, size_t) {});
    if (w == std::string::npos) return false;
    d[w] = '"';
    out.append(buf, w + 1);
    return true;
  }
  // A long text is written where it ends up: `out` is grown ahead of the writing (for the text,
  // some escapes and the closing quote) and cut to length at the end.
  const size_t mark = out.size();
  out.resize(mark + s.size() + s.size() / 8 + kStepRoom + 2);
  char* d = out.data();
  d[mark] = '"';
  const size_t w = escape_into(d, mark + 1, p, end, [&](const char* at, size_t at_w) {
    const size_t need = at_w + kStepRoom + static_cast<size_t>(end - at) + 1;
    if (need > out.size()) {
      out.resize(std::max(need + need / 8, out.size() + out.size() / 2));
      d = out.data();
    }
  });
  if (w == std::string::npos) {
    out.resize(mark);
    return false;
  }
  d[w] = '"';
  out.resize(w + 1);
  return true;
}

template <class J>
void write_value(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: out += "null"; return;
    case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::detail::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::detail::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::detail::value_t::number_float: {
      const double d = v.template get<double>();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      char buf[64];
      char* e = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, e);
      return;
    }
    case nlohmann::detail::value_t::string: {
      const auto& s = v.template get_ref<const std::string&>();
      if (!write_string(out, s)) out += v.dump(-1, ' ', false, J::error_handler_t::replace);
      return;
    }
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!write_string(out, it.key())) out += J(it.key()).dump(-1, ' ', false, J::error_handler_t::replace);
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      // Byte arrays and the like: rare, written by the library itself.
      out += v.dump(-1, ' ', false, J::error_handler_t::replace);
  }
}


// ---- recoding ----

// Reads a text and writes what write() writes for the value read() reads from it, without
// building the value: the text is first read into a list of tokens, then written from them. A
// string or number whose text is already written the way write() writes it (most of a model's
// answer) is copied as it stands; anything else is read into its value and written again. Keys
// are taken in ascending byte order, the last of a repeated key winning, as in a Json object.
class Recoder {
 public:
  explicit Recoder(std::string_view text)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), reader_(text, false, null_) {}

  Outcome run(std::string& out) {
    if (text_.starts_with("\xEF\xBB\xBF")) return Outcome::Unsure;  // as read() does
    if (!tokenize()) return reader_.unsure_ || unsure_ ? Outcome::Unsure : Outcome::Malformed;
    out.reserve(out.size() + text_.size() + scratch_.size() + 16);
    size_t i = 0;
    emit(i, out);
    return Outcome::Read;
  }

 private:
  enum class Kind : uint8_t {
    Object,   // `end`: the index of its Close
    Array,    // the same
    Close,
    Text,     // written as it stands in the text: [begin, end)
    Scratch,  // written as it stands in scratch_: [begin, end)
  };
  struct Token {
    Kind kind;
    uint32_t key = kNoKey;  // for a key: its decoded text in keys_
    size_t begin = 0, end = 0;
  };
  static constexpr uint32_t kNoKey = UINT32_MAX;

  bool unsure() {
    unsure_ = true;
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  void add_text(const char* from) {
    tokens_.push_back({Kind::Text, kNoKey, static_cast<size_t>(from - text_.data()), static_cast<size_t>(p_ - text_.data())});
  }
  void add_scratch(size_t from) { tokens_.push_back({Kind::Scratch, kNoKey, from, scratch_.size()}); }

  void open(Kind kind) {
    stack_.push_back(tokens_.size());
    tokens_.push_back({kind});
  }
  void close() {
    tokens_[stack_.back()].end = tokens_.size();
    stack_.pop_back();
    tokens_.push_back({Kind::Close});
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    const char* from = p_;
    p_ += word.size();
    add_text(from);
    return true;
  }

  // The same walk as Reader::run, taking tokens instead of building values.
  bool tokenize() {
    for (;;) {
      skip_ws();
      if (p_ >= end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          if (stack_.size() >= kMaxJsonDepth) return unsure();
          const bool object = *p_ == '{';
          open(object ? Kind::Object : Kind::Array);
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            close();
            break;
          }
          if (object && !key()) return false;
          continue;
        }
        case '"':
          if (!string(false)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
      }
      for (;;) {
        skip_ws();
        if (stack_.empty()) return p_ == end_;
        if (p_ >= end_) return false;
        const bool object = tokens_[stack_.back()].kind == Kind::Object;
        if (*p_ == ',') {
          ++p_;
          if (object) {
            skip_ws();
            if (!key()) return false;
          }
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        close();
      }
    }
  }

  bool key() {
    if (p_ >= end_ || *p_ != '"') return false;
    if (!string(true)) return false;
    skip_ws();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // The bytes of the special byte at q (q < end_, not a quote) that write() writes as they stand:
  // a valid UTF-8 sequence or an escape in the writer's own form; 0 for anything else (then the
  // string is read and written again, and the reader decides whether it is JSON at all).
  [[gnu::always_inline]] size_t canonical_step(const char* q, bool key) const {
    const auto c = static_cast<unsigned char>(*q);
    if (c >= 0x80) {
      if constexpr (std::endian::native == std::endian::little) {
        const unsigned take = kWriteSteps.take[c];
        if (take != 0 && end_ - q >= 4) return (load4(q) & kContMask[take]) == kContWant[take] ? take : 0;
      }
      return utf8_length_at(q, end_);
    }
    // A key's escapes are read, so that keys compare by what they stand for.
    if (c != '\\' || key || end_ - q < 2) return 0;
    switch (q[1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': return 2;
      case 'u': {
        if (end_ - q < 6 || q[2] != '0' || q[3] != '0' || (q[4] != '0' && q[4] != '1')) return 0;
        const char h = q[5];
        const int low = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
        if (low < 0) return 0;
        const int cp = (q[4] - '0') * 16 + low;
        return cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r' ? 0 : 6;
      }
      default: return 0;
    }
  }

  // At an opening quote: a string token (a key also gets its decoded text).
  bool string(bool key) {
    const char* const start = p_;
    const char* q = p_ + 1;
#if defined(__SSE2__)
    while (end_ - q >= static_cast<ptrdiff_t>(kBlock)) {
      uint64_t m = special_mask64(q);
      size_t pos = 0;
      while (m) {
        const auto i = static_cast<size_t>(std::countr_zero(m));
        if (q[i] == '"') {
          p_ = q + i + 1;
          return add_string(start, key);
        }
        const size_t step = canonical_step(q + i, key);
        if (step == 0) return rewrite_string(start, key);
        pos = i + step;
        if (pos >= kBlock) break;  // a character or escape that runs into the next block
        m &= ~uint64_t{0} << pos;
      }
      q += std::max(pos, kBlock);  // no special byte left in the block, or past it
    }
#endif
    while (q < end_) {
      const auto c = static_cast<unsigned char>(*q);
      if (!is_special(c)) {
        ++q;
        continue;
      }
      if (c == '"') {
        p_ = q + 1;
        return add_string(start, key);
      }
      const size_t step = canonical_step(q, key);
      if (step == 0) return rewrite_string(start, key);
      q += step;
    }
    return false;  // no closing quote
  }

  // A string from `start` to p_ written as it stands.
  bool add_string(const char* start, bool key) {
    add_text(start);
    // Without escapes (a key's are rewritten) the text between the quotes is what it stands for.
    if (key) add_key(std::string_view(start + 1, static_cast<size_t>(p_ - start - 2)));
    return true;
  }

  void add_key(std::string_view decoded) {
    tokens_.back().key = static_cast<uint32_t>(keys_.size());
    keys_.push_back(decoded);
  }

  // A string read into its text and written again.
  bool rewrite_string(const char* start, bool key) {
    std::string decoded;
    reader_.seek(start);
    if (!reader_.read_string(decoded)) return false;
    p_ = reader_.at();
    const size_t from = scratch_.size();
    write_string(scratch_, decoded);  // the reader's text is valid UTF-8
    add_scratch(from);
    if (key) {
      if (keys_.size() >= kNoKey) return unsure();
      add_key(kept_keys_.emplace_back(std::move(decoded)));
    }
    return true;
  }

  // A whole number of up to 18 digits (not -0) is written as it stands; anything else is read
  // into its value and written again.
  bool number() {
    const char* const start = p_;
    Json value;
    reader_.seek(start);
    if (!reader_.read_number(value)) return false;
    p_ = reader_.at();
    const std::string_view t(start, static_cast<size_t>(p_ - start));
    const size_t digits = t.size() - (t.front() == '-' ? 1 : 0);
    if (digits <= 18 && t != "-0" && t.find_first_of(".eE") == std::string_view::npos) {
      add_text(start);
      return true;
    }
    const size_t from = scratch_.size();
    write_value(scratch_, value);
    add_scratch(from);
    return true;
  }

  size_t after(size_t i) const {
    const Token& t = tokens_[i];
    return t.kind == Kind::Object || t.kind == Kind::Array ? t.end + 1 : i + 1;
  }

  // Writes the value whose first token is i; i moves past it. Nesting is bounded by tokenize().
  void emit(size_t& i, std::string& out) {
    const Token& t = tokens_[i];
    switch (t.kind) {
      case Kind::Text:
        out.append(text_.data() + t.begin, t.end - t.begin);
        ++i;
        return;
      case Kind::Scratch:
        out.append(scratch_.data() + t.begin, t.end - t.begin);
        ++i;
        return;
      case Kind::Array: {
        const size_t close = t.end;
        out += '[';
        for (++i; i < close;) {
          emit(i, out);
          if (i < close) out += ',';
        }
        out += ']';
        i = close + 1;
        return;
      }
      case Kind::Object: {
        const size_t close = t.end;
        const size_t base = members_.size();
        bool sorted = true;
        for (size_t k = i + 1; k < close; k = after(k + 1)) {
          if (members_.size() > base && !(key_of(members_.back()) < key_of(k))) sorted = false;
          members_.push_back(k);
        }
        if (!sorted) order_members(base);
        out += '{';
        for (size_t m = base; m < members_.size(); ++m) {
          if (m > base) out += ',';
          size_t k = members_[m];
          emit(k, out);  // the key, a string token; k moves on to its value
          out += ':';
          emit(k, out);
        }
        out += '}';
        members_.resize(base);
        i = close + 1;
        return;
      }
      case Kind::Close: return;  // not reached: a container's loop stops at its Close
    }
  }

  std::string_view key_of(size_t k) const { return keys_[tokens_[k].key]; }

  // Members from `base` on into ascending key order, the last of equal keys kept.
  void order_members(size_t base) {
    const auto first = members_.begin() + static_cast<ptrdiff_t>(base);
    std::stable_sort(first, members_.end(), [this](size_t a, size_t b) { return key_of(a) < key_of(b); });
    auto kept = first;
    for (auto it = first; it != members_.end(); ++it) {
      if (it + 1 != members_.end() && key_of(*it) == key_of(*(it + 1))) continue;
      *kept++ = *it;
    }
    members_.erase(kept, members_.end());
  }

  static inline const Json null_{};
  std::string_view text_;
  const char* p_;
  const char* end_;
  Reader reader_;
  bool unsure_ = false;
  std::vector<Token> tokens_;
  std::vector<size_t> stack_;
  std::string scratch_;                 // strings and numbers written anew
  std::vector<std::string_view> keys_;  // decoded keys, by Token::key
  std::deque<std::string> kept_keys_;   // decoded keys that are not in the text as they stand
  std::vector<size_t> members_;         // the members being ordered, innermost object last
};
}  // namespace

Outcome read(std::string_view text, bool mark_duplicates, const Json& duplicate_marker, Json& out) {
  // The library's reader passes over a byte order mark at the start.
  if (text.starts_with("\xEF\xBB\xBF")) return Outcome::Unsure;
  Reader r(text, mark_duplicates, duplicate_marker);
  if (r.run(out)) return Outcome::Read;
  return r.unsure_ ? Outcome::Unsure : Outcome::Malformed;
}

void write(std::string& out, const Json& v) { write_value(out, v); }
void write(std::string& out, const OJson& v) { write_value(out, v); }

bool write_text(std::string& out, std::string_view s) { return write_string(out, s); }

Outcome recode(std::string_view text, std::string& out) {
  const size_t mark = out.size();
  Outcome outcome = Recoder(text).run(out);
  if (outcome != Outcome::Read) out.resize(mark);
  return outcome;
}

}  // namespace velmo::core::json_fast
