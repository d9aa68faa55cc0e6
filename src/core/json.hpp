#pragma once
// JSON conventions of the command bridge.
//
// Records (fixed structs) are written with their fields in declaration order: build them as OJson.
// Free-form objects built key by key at run time are written with keys in ascending byte order at
// every level: build them as Json (std::map keeps the keys sorted). A Json nested in an OJson keeps
// its sorted order when converted.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::core {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a text may have. Much of the library recurses over values
// (copy, compare, dump), so deeper input is refused while it is read, before anything recurses.
inline constexpr size_t kMaxJsonDepth = 512;

// Why a text could not be read (each follows "invalid request: " in a front end's answer).
inline constexpr const char* kJsonTooDeep = "nested deeper than {} levels";
inline constexpr const char* kJsonNumberOutOfRange = "number out of range: {}";
inline constexpr const char* kJsonSyntax = "not valid JSON (at byte {})";
// A key given twice in one object, as the record reader reports it.
inline constexpr const char* kDuplicateField = "duplicate field `{}`";

// Compact text (no spaces), UTF-8 kept as is; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const OJson& v);
std::string dump_json(const Json& v);

struct JsonParseOptions {
  // A key given twice in one object keeps its place but holds a duplicate marker instead of a
  // value, so that whoever reads that key refuses it. Off: the last one wins.
  bool mark_duplicates = false;
};

// Parses text into a Json value; nullopt (and the reason, one of the texts above, in *why) when it
// is not JSON, holds a number no double holds, or nests deeper than kMaxJsonDepth. Never throws.
std::optional<Json> parse_json(std::string_view text, std::string* why = nullptr, JsonParseOptions opts = {});

// Frees what v holds, leaving it empty. Much quicker than the destructor for a big value (the
// library's destructor moves every element of a container once more before freeing it): a request
// holding a byte array of millions of numbers is let go of in a fraction of the time.
void release_json(Json& v);

// The value parse_json leaves under a repeated key (with mark_duplicates).
bool is_duplicate_marker(const Json& v);
// The first repeated key anywhere inside v (depth first), if any.
std::optional<std::string> find_duplicate(const Json& v);
// "duplicate field `{key}`"
std::string duplicate_field(std::string_view key);

// One request of the command bridge, as headless and browser mode read it:
//   {"id": <any>, "cmd": "<name>", "args": <any>}   (id and args may be absent)
inline constexpr const char* kMalformedRequest = "invalid request: {}";
inline constexpr const char* kNotARequest = "expected {\"id\": ..., \"cmd\": \"<name>\", \"args\": {...}}";

struct BridgeRequest {
  Json id;    // null when absent or unreadable
  std::string cmd;
  std::optional<Json> args;  // absent when the request has none
  // Set when the request cannot be read: the whole answer text ("invalid request: ...").
  std::optional<std::string> error;
};
BridgeRequest read_request(std::string_view text);

}  // namespace velmo::core
