#include "core/args.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/error.hpp"

namespace velmo::core {

namespace {

constexpr std::string_view kStringOrMap = "string or map";
constexpr std::string_view kSingleKeyMap = "map with a single key";
constexpr std::string_view kUnitContent = "unit";
// How an unexpected value is named (describe_unexpected).
constexpr const char* kBooleanText = "boolean `{}`";
constexpr const char* kIntegerText = "integer `{}`";
constexpr const char* kFloatText = "floating point `{}`";
constexpr const char* kStringValueText = "string {}";

// How the reader quotes a string: Rust's debug form of a str.
std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
  throw ValueError{core::format(kInvalidTypeText, describe_unexpected(v), expected)};
}

[[noreturn]] void invalid_value(const Json& v, std::string_view expected) {
  throw ValueError{core::format(kInvalidValueText, describe_unexpected(v), expected)};
}

// Whole numbers: unsigned or signed JSON integers; floats (5.0, 1e3) are the wrong type.
template <class T>
T read_integer(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) invalid_value(v, expected);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) invalid_value(v, expected);
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) invalid_value(v, expected);
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        invalid_value(v, expected);
    }
    return static_cast<T>(i);
  }
  invalid_type(v, expected);
}

bool absent_when_null(Presence p) { return p == Presence::Optional || p == Presence::DefaultAbsent; }

std::string join_variants(std::initializer_list<std::string_view> variants) {
  if (variants.size() == 0) return "there are no variants";
  std::string out;
  size_t i = 0;
  for (auto n : variants) {
    if (variants.size() == 2 && i == 1) out += " or ";
    else if (i > 0) out += ", ";
    out += "`" + std::string(n) + "`";
    ++i;
  }
  if (variants.size() > 2) out = "one of " + out;
  return out;
}

}  // namespace

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then the reader's layout: plain decimals for exponents in
  // (-5, 16], scientific ("1e20", "1.5e-7") otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int len = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  std::string out;
  if (kk > 0 && kk <= 16) {
    if (len <= kk) {
      out = digits + std::string(kk - len, '0') + ".0";
    } else {
      out = digits.substr(0, kk) + "." + digits.substr(kk);
    }
  } else if (kk > -5 && kk <= 0) {
    out = "0." + std::string(-kk, '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (len > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return core::format(kBooleanText, v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return core::format(kIntegerText, v.get<uint64_t>());
    case Json::value_t::number_integer: return core::format(kIntegerText, v.get<int64_t>());
    case Json::value_t::number_float: return core::format(kFloatText, format_float(v.get<double>()));
    case Json::value_t::string: return core::format(kStringValueText, debug_quote(v.get<std::string>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    default: return "unknown";
  }
}

namespace val {

std::string text(const Json& v) {
  if (!v.is_string()) invalid_type(v, kStringText);
  return v.get<std::string>();
}
bool boolean(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}
uint64_t u64(const Json& v) { return read_integer<uint64_t>(v, "u64"); }
uint32_t u32(const Json& v) { return read_integer<uint32_t>(v, "u32"); }
uint16_t u16(const Json& v) { return read_integer<uint16_t>(v, "u16"); }
uint8_t u8(const Json& v) { return read_integer<uint8_t>(v, "u8"); }
int64_t i64(const Json& v) { return read_integer<int64_t>(v, "i64"); }
int32_t i32(const Json& v) { return read_integer<int32_t>(v, "i32"); }
double f64(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}
float f32(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f32");
  // Narrowing saturates to infinity beyond the float range (a plain cast would be undefined).
  double d = v.get<double>();
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

std::vector<uint8_t> u8_list(const Json& v) {
  if (!v.is_array()) return list(v, u8);
  const auto& items = v.get_ref<const Json::array_t&>();
  std::vector<uint8_t> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto* n = items[i].get_ptr<const Json::number_unsigned_t*>();
    out[i] = n && *n <= 0xFF ? static_cast<uint8_t>(*n) : u8(items[i]);
  }
  return out;
}

size_t variant(const Json& v, std::initializer_list<std::string_view> variants) {
  const std::string* name = nullptr;
  const Json* content = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // {"variant": null} also names a unit variant; the map must hold exactly that one key.
    if (v.size() != 1) invalid_value(v, kSingleKeyMap);
    name = &v.begin().key();
    content = &v.begin().value();
  } else {
    invalid_type(v, kStringOrMap);
  }
  size_t i = 0;
  for (auto n : variants) {
    if (n == *name) {
      // The variants carry nothing, so the only content a map may give is null.
      if (content && !content->is_null()) invalid_type(*content, kUnitContent);
      return i;
    }
    ++i;
  }
  throw ValueError{core::format(kUnknownVariantText, *name, join_variants(variants))};
}

}  // namespace val

void read_record(const Json& v, std::string_view name, std::initializer_list<Field> fields) {
  if (v.is_object()) {
    // Present members are read in the object's (sorted) key order, then missing ones are checked
    // in declaration order.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (const auto& f : fields) {
        if (f.name != it.key()) continue;
        if (is_duplicate_marker(it.value())) throw ValueError{duplicate_field(f.name)};
        if (absent_when_null(f.presence) && it.value().is_null()) break;
        f.read(it.value());
        break;
      }
    }
    for (const auto& f : fields) {
      if (f.presence == Presence::Required && !v.contains(std::string(f.name)))
        throw ValueError{core::format(kMissingFieldText, f.name)};
    }
    return;
  }
  if (v.is_array()) {
    const std::string struct_text = core::format(kStructWithText, name, fields.size());
    size_t i = 0;
    for (const auto& f : fields) {
      if (i >= v.size()) {
        // Only a field with a default may be left off the end; an optional one is given as null.
        if (f.presence != Presence::Default && f.presence != Presence::DefaultAbsent)
          throw ValueError{core::format(kInvalidLengthText, i, struct_text)};
        ++i;
        continue;
      }
      const Json& e = v[i];
      if (!(absent_when_null(f.presence) && e.is_null())) f.read(e);
      ++i;
    }
    if (v.size() > fields.size())
      throw ValueError{core::format(kInvalidLengthText, v.size(), kFewerElementsText)};
    return;
  }
  invalid_type(v, core::format(kStructText, name));
}

const Json* ArgReader::lookup(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  if (is_duplicate_marker(*it)) reject(key, duplicate_field(key));
  return &*it;
}

void ArgReader::refuse_duplicates(std::string_view key, const Json& v) const {
  if (auto dup = find_duplicate(v)) reject(key, duplicate_field(*dup));
}

void ArgReader::missing(std::string_view key) const {
  reject(key, core::format(kMissingKeyText, command_, key));
}

void ArgReader::reject(std::string_view key, std::string_view reason) const {
  throw CommandError(core::format(kInvalidArgsText, key, command_, reason));
}

}  // namespace velmo::core
