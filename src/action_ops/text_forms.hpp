#pragma once
// Small text forms the actions write into answers and journal rows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a person approves is shown as it will be used: the hidden characters of core/text.hpp
// (controls, format characters, separators, default-ignorable code points, bytes that are not
// UTF-8) are written out.
bool is_hidden_char(char32_t c);
bool has_hidden(std::string_view s);
// `s` with each hidden character written out: \n, \t, \r, every other one as U+XXXX, a byte that
// is not UTF-8 as \xHH.
std::string visible_text(std::string_view s);
// One argument as shown: unchanged when it is not empty and holds no blank, quote, backslash or
// hidden character; otherwise between double quotes with \" and \\ escaped and hidden characters
// written out as visible_text does. Where one argument ends and the next begins stays plain.
std::string shown_argument(std::string_view s);
// A path or name as shown: unchanged unless it holds a hidden character, then as shown_argument.
std::string shown_name(std::string_view s);
// A program and its arguments as the journal shows them: "{} {}" with each one shown_argument.
std::string shown_command(std::string_view program, const std::vector<std::string>& args);
// The same forms with the hidden characters left in (shown_x(s) is visible_text(quoted_x(s))): a
// journal row is given these and writes them out itself, so that it can tell them from typed text.
std::string quoted_argument(std::string_view s);
std::string quoted_name(std::string_view s);
std::string quoted_command(std::string_view program, const std::vector<std::string>& args);

// "…" followed by the longest tail of whole characters of `s` that is at most `max_bytes` long,
// when `s` is longer than that; otherwise `s`.
std::string ellipsis_tail(std::string_view s, size_t max_bytes);

}  // namespace velmo::action_ops
