#pragma once
// JSON conventions of the command bridge.
//
// Records (fixed structs) are written with their fields in declaration order: build them as OJson.
// Free-form objects built key by key at run time are written with keys in ascending byte order at
// every level: build them as Json (std::map keeps the keys sorted). A Json nested in an OJson keeps
// its sorted order when converted.
#include <nlohmann/json.hpp>
#include <string>

namespace velmo {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Compact text (no spaces), UTF-8 kept as is; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const OJson& v);
std::string dump_json(const Json& v);

// Parses text into a Json value; nullopt (and the reason in *why) when it is not JSON.
std::optional<Json> parse_json(std::string_view text, std::string* why = nullptr);

}  // namespace velmo
