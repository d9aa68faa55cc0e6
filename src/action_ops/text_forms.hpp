#pragma once
// Small text forms the actions write into answers and journal rows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace velmo::action_ops {

// When `s` is longer than `limit` bytes: its longest prefix of at most `limit` bytes that ends on a
// character boundary, followed by `marker`; otherwise `s` unchanged.
std::string truncate_with_marker(std::string_view s, size_t limit,
                                 std::string_view marker = core::text::kTruncatedMarker);

// Quoted form of a text: "…" with \" \\ \t \r \n \0 escaped and non-printable characters
// written \u{hex}.
std::string debug_quoted(std::string_view s);
// None, or Some("…") around debug_quoted.
std::string debug_optional(const std::optional<std::string>& s);

// "…" followed by the longest tail of whole characters of `s` that is at most `max_bytes` long,
// when `s` is longer than that; otherwise `s`.
std::string ellipsis_tail(std::string_view s, size_t max_bytes);

}  // namespace velmo::action_ops
