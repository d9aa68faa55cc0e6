#pragma once
// Texts that reach the system as C strings (paths, programs, arguments, environment entries,
// service names) end at their first NUL. A checked text and the text the system acts on must be
// the same one, so a text holding a NUL is refused before anything looks at it.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"

namespace velmo::core {

// The field's name is inserted: "path contains a NUL character".
inline constexpr const char* kNulFieldText = "{} contains a NUL character";

inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
inline bool has_nul(const std::string& s) { return has_nul(std::string_view(s)); }
inline bool has_nul(const char* s) = delete;  // a C string cannot hold one
inline bool has_nul(const std::optional<std::string>& s) { return s && has_nul(*s); }
inline bool has_nul(const std::vector<std::string>& list) {
  for (const auto& s : list)
    if (has_nul(s)) return true;
  return false;
}
inline bool has_nul(const std::optional<std::vector<std::string>>& list) { return list && has_nul(*list); }
inline bool has_nul(const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env)
    if (has_nul(k) || has_nul(v)) return true;
  return false;
}

inline std::string nul_field_text(std::string_view field) { return core::format(kNulFieldText, field); }

// Fails the command with "{field} contains a NUL character" when `value` holds a NUL.
template <class T>
void require_no_nul(std::string_view field, const T& value) {
  if (has_nul(value)) fail(nul_field_text(field));
}

}  // namespace velmo::core
