#pragma once
// What the user has in front of them, for the planner: the frontmost application, its window
// title and process id, a text block from the window and its controls. This build works in the
// "title-only" mode: the text block is the window title and the control list stays empty.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmo::platform {
struct Platform;
}  // namespace velmo::platform

namespace velmo::app_bridge {

inline constexpr const char* kBridgeBackend = "title-only";
inline constexpr size_t kTextBlobCap = 32768;
inline constexpr size_t kControlsCap = 200;

struct AppBridgeControl {
  std::string role, name;
  std::optional<std::string> value;
};

struct AppBridgeSnapshot {
  std::optional<std::string> app;
  std::optional<std::string> window_title;
  std::optional<uint32_t> pid;
  std::string text_blob;
  std::vector<AppBridgeControl> controls;
  int64_t ts_ms = 0;
  std::string backend = kBridgeBackend;
  std::optional<std::string> error;
  bool truncated = false;
};
core::OJson to_json(const AppBridgeSnapshot& s);

// Never fails; blocks while the foreground probe runs.
AppBridgeSnapshot capture_app_bridge(platform::Platform& p);

}  // namespace velmo::app_bridge
