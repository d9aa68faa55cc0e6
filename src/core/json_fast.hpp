#pragma once
// The quick paths behind parse_json and dump_json (core/json.hpp). Requests and answers can be
// tens of megabytes (byte arrays sent as numbers, model answers, command output), and the
// library's own reader and writer take a character at a time.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmo::core::json_fast {

enum class Outcome {
  Read,       // the value is in `out`
  Malformed,  // the text breaks JSON's grammar: the library's reader refuses it as well
  Unsure,     // too deep, a number out of range, a byte order mark: for the library's reader
};

// Reads well-formed text that nests at most kMaxJsonDepth levels and whose numbers are plain.
// Whenever it does not read a value, the library's reader decides (and gives the reason), so the
// two always agree on what is read and why something is refused. A key given twice keeps its
// place and holds `duplicate_marker` when `mark_duplicates`, else the last value.
Outcome read(std::string_view text, bool mark_duplicates, const Json& duplicate_marker, Json& out);

// Appends the compact text of `v`, byte for byte what the library writes (invalid UTF-8 in
// strings replaced by U+FFFD).
void write(std::string& out, const Json& v);
void write(std::string& out, const OJson& v);

// Appends `s` as a JSON string, as write() writes a string value; false (and nothing appended)
// when `s` is not valid UTF-8.
bool write_text(std::string& out, std::string_view s);

// Appends what write() writes for the value read() reads from `text` (Read), without building the
// value: strings and numbers already written the writer's way are copied as they stand. Otherwise
// nothing is appended and the outcome says why, as read() would (read() then decides).
Outcome recode(std::string_view text, std::string& out);

}  // namespace velmo::core::json_fast
