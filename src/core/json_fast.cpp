#include "core/json_fast.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "core/text.hpp"

namespace velmo::json_fast {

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

// The first byte from p on that special_bytes reports, or end.
const char* next_special(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - p >= 8; p += 8) {
      // The lowest byte reported is always one of them: a borrow only runs upwards from one.
      if (const uint64_t m = special_bytes(load8(p))) return p + (std::countr_zero(m) >> 3);
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
    carried_ = 0;
    // A long text is taken into one allocation: its raw length bounds the decoded one.
    if (const char* close = closing_quote(); close && close - p_ > 256)
      out.reserve(out.size() + static_cast<size_t>(close - p_));
    for (;;) {
      const char* run = p_ - carried_;
      carried_ = 0;
      p_ = next_special(p_, end_);
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return false;
      // A character beyond ASCII: checked, and taken with the run that follows it.
      const size_t n = text::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                                  reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return false;
      p_ += n;
      carried_ = n;
    }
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

  bool escape(std::string& out) {
    ++p_;
    if (p_ >= end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, static_cast<char32_t>(cp));
    return true;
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
  size_t carried_ = 0;  // bytes of a checked character that start the next run
};

// ---- writing ----

constexpr char kHex[] = "0123456789abcdef";

// Appends s as a JSON string; false (and nothing appended) when s is not valid UTF-8.
bool write_string(std::string& out, const std::string& s) {
  const size_t mark = out.size();
  // Room for some escapes and for what follows the text, so that a long one is not copied again.
  if (out.capacity() - out.size() < s.size() + 2) out.reserve(out.size() + s.size() + s.size() / 8 + 64);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  size_t carried = 0;  // bytes of a checked character that start the next run
  for (;;) {
    const char* run = p - carried;
    carried = 0;
    p = next_special(p, end);
    out.append(run, static_cast<size_t>(p - run));
    if (p >= end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const size_t n = text::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                  reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        out.resize(mark);
        return false;
      }
      // Taken with the run that follows.
      p += n;
      carried = n;
      continue;
    }
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out += '"';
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

}  // namespace velmo::json_fast
