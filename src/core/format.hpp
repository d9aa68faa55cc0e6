#pragma once
// Texts with fields ("window not found: {}") are named constants filled in by `core::format`.
// The pattern is checked while compiling: fmt refuses a malformed pattern or a field without an
// argument, and `Pattern` also refuses an argument without a field, which fmt lets pass.
//
//   constexpr const char* kWindowNotFound = "window not found: {}";
//   fail(core::format(kWindowNotFound, label));
//
// A function that takes a pattern from its caller declares the argument types it fills in:
// `void make_dirs(const std::string& path, Pattern<std::string> failure)`.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmo::core {

namespace detail {

// The number of arguments a pattern reads: one per automatic field (`{}`, `{:>4}`, and a nested
// width or precision field), or the highest index + 1 with numbered fields. `{{` and `}}` are
// literal braces. The pattern's syntax is fmt's to check.
consteval size_t pattern_argument_count(std::string_view s) {
  size_t automatic = 0, numbered = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{') continue;
    if (i + 1 < s.size() && s[i + 1] == '{') {
      ++i;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      size_t index = 0;
      while (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') index = index * 10 + static_cast<size_t>(s[++i] - '0');
      if (index + 1 > numbered) numbered = index + 1;
    } else {
      ++automatic;
    }
  }
  return automatic > numbered ? automatic : numbered;
}

// Not constexpr: reaching it while compiling a pattern is the compile error, and its name is the message.
void pattern_has_more_arguments_than_fields();

}  // namespace detail

// A pattern checked at compile time against the types of the arguments it is filled with.
template <class... Args>
class Pattern {
 public:
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Pattern(const S& pattern) : checked_(pattern) {  // NOLINT(google-explicit-constructor)
    if (detail::pattern_argument_count(std::string_view(pattern)) < sizeof...(Args))
      detail::pattern_has_more_arguments_than_fields();
  }

  fmt::string_view get() const { return fmt::string_view(checked_); }

 private:
  fmt::format_string<Args...> checked_;  // fmt's own check: syntax, and an argument for every field
};

// The pattern with its fields filled in from `args`, as fmt::format writes them.
template <class... Args>
std::string format(Pattern<std::type_identity_t<Args>...> pattern, const Args&... args) {
  return fmt::vformat(pattern.get(), fmt::make_format_args(args...));
}

}  // namespace velmo::core
