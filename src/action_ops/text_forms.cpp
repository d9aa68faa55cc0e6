#include "action_ops/text_forms.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/text.hpp"

namespace velmo::action_ops {

namespace {

bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool blank(char32_t c) { return c == U' ' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string truncate_with_marker(std::string_view s, size_t limit, std::string_view marker) {
  if (s.size() <= limit) return std::string(s);
  std::string out(core::text::cut_utf8(s, limit));
  out += marker;
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = core::text::next_code_point(s, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (printable(c)) {
          core::text::append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
  }
  out += "\"";
  return out;
}

bool is_hidden_char(char32_t c) { return core::text::is_hidden(c); }

bool has_hidden(std::string_view s) { return core::text::has_hidden(s); }

std::string visible_text(std::string_view s) { return core::text::visible_text(s); }

std::string quoted_argument(std::string_view s) {
  bool plain = !s.empty() && !core::text::has_hidden(s);
  size_t i = 0;
  while (plain && i < s.size()) {
    char32_t c = core::text::next_code_point(s, i);
    plain = c != U'"' && c != U'\'' && c != U'\\' && !blank(c);
  }
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string quoted_name(std::string_view s) { return has_hidden(s) ? quoted_argument(s) : std::string(s); }

std::string quoted_command(std::string_view program, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += quoted_argument(args[i]);
  }
  return fmt::format("{} {}", quoted_argument(program), joined);
}

std::string shown_argument(std::string_view s) { return visible_text(quoted_argument(s)); }

std::string shown_name(std::string_view s) { return visible_text(quoted_name(s)); }

std::string shown_command(std::string_view program, const std::vector<std::string>& args) {
  return visible_text(quoted_command(program, args));
}

std::string debug_optional(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + debug_quoted(*s) + ")";
}

std::string ellipsis_tail(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation(static_cast<unsigned char>(s[start]))) ++start;
  return "…" + std::string(s.substr(start));
}

}  // namespace velmo::action_ops
