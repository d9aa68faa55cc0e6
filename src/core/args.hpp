#pragma once
// Reading command arguments by key, with the JSON reader's rejection texts.
//
// Every failure becomes one CommandError:
//   "invalid args `{key}` for command `{command}`: {reason}"
// Reasons: "command {} missing required key {}", "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "missing field `{}`", "unknown variant `{}`, expected {}",
// "invalid length {}, expected {}".
//
// Optional parameters: missing or null both mean absent. Integers written with a fraction or an
// exponent are refused. Records may come as an object or as an array of their fields.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "core/json.hpp"

namespace velmo::core {

// The rejection of one argument: its key, the command's name and the reason.
inline constexpr const char* kInvalidArgsText = "invalid args `{}` for command `{}`: {}";
// The reasons. Missing key: the command's name and the key; the others: what came and what was expected.
inline constexpr const char* kMissingKeyText = "command {} missing required key {}";
inline constexpr const char* kInvalidTypeText = "invalid type: {}, expected {}";
inline constexpr const char* kInvalidValueText = "invalid value: {}, expected {}";
inline constexpr const char* kMissingFieldText = "missing field `{}`";
inline constexpr const char* kUnknownVariantText = "unknown variant `{}`, expected {}";
inline constexpr const char* kInvalidLengthText = "invalid length {}, expected {}";
inline constexpr const char* kStructText = "struct {}";
inline constexpr const char* kStructWithText = "struct {} with {} elements";
inline constexpr const char* kFewerElementsText = "fewer elements in array";
inline constexpr const char* kSequenceText = "a sequence";
inline constexpr const char* kStringText = "a string";
inline constexpr const char* kPairText = "a tuple of size 2";

// Reason of a value that cannot be read (without the "invalid args" wrapper).
struct ValueError {
  std::string reason;
};

// How the JSON reader names an unexpected value: "null", "boolean `true`", "integer `5`",
// "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& v);
// Shortest round-trip text of a double in the JSON reader's layout ("5.0", "1e20", "1.5e-7").
std::string format_float(double d);

namespace val {
// Each throws ValueError with the reader's reason.
std::string text(const Json& v);
bool boolean(const Json& v);
uint64_t u64(const Json& v);
uint32_t u32(const Json& v);
uint16_t u16(const Json& v);
uint8_t u8(const Json& v);
int64_t i64(const Json& v);
int32_t i32(const Json& v);
double f64(const Json& v);
float f32(const Json& v);
// A JSON array whose every element reads with `elem`; anything else: expected "a sequence".
template <class F>
auto list(const Json& v, F elem) -> std::vector<decltype(elem(v))> {
  if (!v.is_array()) throw ValueError{core::format(kInvalidTypeText, describe_unexpected(v), kSequenceText)};
  std::vector<decltype(elem(v))> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(elem(e));
  return out;
}
// list(v, u8), quicker for the long byte arrays that carry file contents.
std::vector<uint8_t> u8_list(const Json& v);
// A unit enumeration spelled as one of `variants`, or as a map whose single key is one and whose
// value is null; answers the index.
size_t variant(const Json& v, std::initializer_list<std::string_view> variants);
}  // namespace val

// Record fields. Required: must be present (object form) or in the array. Optional: missing or null
// is absent (the reader is not called); in the array form it is given, as null when absent.
// Default: missing keeps the caller's default; null is read (and usually refused by the reader).
// DefaultAbsent: like Optional, and it may also be left off the array's end.
// Only Default and DefaultAbsent fields may be left off the array's end.
enum class Presence { Required, Optional, Default, DefaultAbsent };
struct Field {
  std::string_view name;
  Presence presence;
  std::function<void(const Json&)> read;
};
// Reads a record named `name` (used in "struct {name}" texts); throws ValueError.
void read_record(const Json& v, std::string_view name, std::initializer_list<Field> fields);

// The argument object of one call, read parameter by parameter in declaration order.
class ArgReader {
 public:
  ArgReader(const Json& args, std::string_view command) : args_(args), command_(command) {}

  std::string_view command() const { return command_; }

  // Generic: required / optional parameter read with a value reader.
  template <class F>
  auto req(std::string_view key, F read) -> decltype(read(std::declval<const Json&>())) {
    const Json* v = lookup(key);
    if (!v) missing(key);
    try {
      auto out = read(*v);
      refuse_duplicates(key, *v);
      return out;
    } catch (const ValueError& e) {
      reject(key, e.reason);
    }
  }
  template <class F>
  auto opt(std::string_view key, F read) -> std::optional<decltype(read(std::declval<const Json&>()))> {
    const Json* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    try {
      auto out = read(*v);
      refuse_duplicates(key, *v);
      return out;
    } catch (const ValueError& e) {
      reject(key, e.reason);
    }
  }

  std::string text(std::string_view key) { return req(key, val::text); }
  std::optional<std::string> opt_text(std::string_view key) { return opt(key, val::text); }
  bool boolean(std::string_view key) { return req(key, val::boolean); }
  std::optional<bool> opt_boolean(std::string_view key) { return opt(key, val::boolean); }
  uint64_t u64(std::string_view key) { return req(key, val::u64); }
  std::optional<uint64_t> opt_u64(std::string_view key) { return opt(key, val::u64); }
  uint32_t u32(std::string_view key) { return req(key, val::u32); }
  std::optional<uint32_t> opt_u32(std::string_view key) { return opt(key, val::u32); }
  int64_t i64(std::string_view key) { return req(key, val::i64); }
  std::optional<int64_t> opt_i64(std::string_view key) { return opt(key, val::i64); }
  int32_t i32(std::string_view key) { return req(key, val::i32); }
  double f64(std::string_view key) { return req(key, val::f64); }
  std::optional<double> opt_f64(std::string_view key) { return opt(key, val::f64); }
  std::vector<std::string> text_list(std::string_view key) {
    return req(key, [](const Json& v) { return val::list(v, val::text); });
  }
  std::vector<float> f32_list(std::string_view key) {
    return req(key, [](const Json& v) { return val::list(v, val::f32); });
  }
  std::vector<uint8_t> u8_list(std::string_view key) { return req(key, val::u8_list); }
  std::vector<uint16_t> u16_list(std::string_view key) {
    return req(key, [](const Json& v) { return val::list(v, val::u16); });
  }

  [[noreturn]] void reject(std::string_view key, std::string_view reason) const;

 private:
  // The value under key; a key given twice is refused here.
  const Json* lookup(std::string_view key) const;
  [[noreturn]] void missing(std::string_view key) const;
  // A key given twice deeper inside a value that a record reader did not meet (free-form values,
  // fields a record ignores): the value is not what the client meant, so it is refused too.
  void refuse_duplicates(std::string_view key, const Json& v) const;

  const Json& args_;
  std::string_view command_;
};

}  // namespace velmo::core
