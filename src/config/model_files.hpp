#pragma once
// The on-device model folder that the pages load their embedding model from: "/models/<rest>" on
// the page origin is the file <app data folder>/models/<rest>. Both front ends (the desktop page
// scheme and browser mode) resolve requests here, so the rules are the same in both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/environment.hpp"
#include "core/unique_fd.hpp"

namespace velmo::config::model_files {

// The route on the page origin and the folder's name under the application data folder.
inline constexpr std::string_view kRoutePrefix = "/models/";
inline constexpr const char* kFolderName = "models";

inline constexpr const char* kNotFoundText = "not found\n";
inline constexpr const char* kForbiddenText = "forbidden\n";

enum class Outcome {
  Found,
  Refused,  // a path that tries to leave the folder or cannot name a file in it
  Missing,  // no such regular file (also: no data folder, a folder, a device or pipe)
};

struct Opened {
  Outcome outcome = Outcome::Missing;
  core::UniqueFd fd;              // read-only, set when found
  uint64_t size = 0;              // bytes, when found
  std::string_view content_type;  // by extension, when found
};

// True for a request path (as sent, before decoding) inside the route.
bool is_model_request(std::string_view raw_path);

// <app data folder>/models, or nullopt when the data folder is unknown.
std::optional<std::string> folder(const core::Environment& env);

// Opens `raw_rest` (the request path after "/models/", still percent-encoded, without query or
// fragment) beneath `root`. Each segment is decoded exactly once; empty, "." and ".." segments,
// malformed escapes, encoded "/" and NUL are refused, as are links that resolve outside `root`.
Opened open_in(const std::string& root, std::string_view raw_rest);

// open_in(folder(env), ...) for a whole request path "/models/...".
Opened open_request(const core::Environment& env, std::string_view raw_path);

// 200, 403 or 404.
int http_status(Outcome o);

// "application/json", "application/octet-stream" (also for unknown extensions) or "text/plain".
std::string_view content_type_for(std::string_view name);

}  // namespace velmo::config::model_files
