#include "app_bridge/app_bridge.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "perception/foreground.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::app_bridge {

OJson to_json(const AppBridgeSnapshot& s) {
  OJson controls = OJson::array();
  for (const auto& c : s.controls) {
    OJson o = OJson::object();
    o["role"] = c.role;
    o["name"] = c.name;
    o["value"] = c.value ? OJson(*c.value) : OJson(nullptr);
    controls.push_back(std::move(o));
  }
  OJson o = OJson::object();
  o["app"] = s.app ? OJson(*s.app) : OJson(nullptr);
  o["window_title"] = s.window_title ? OJson(*s.window_title) : OJson(nullptr);
  o["pid"] = s.pid ? OJson(*s.pid) : OJson(nullptr);
  o["text_blob"] = s.text_blob;
  o["controls"] = std::move(controls);
  o["ts_ms"] = s.ts_ms;
  o["backend"] = s.backend;
  o["error"] = s.error ? OJson(*s.error) : OJson(nullptr);
  o["truncated"] = s.truncated;
  return o;
}

AppBridgeSnapshot capture_app_bridge(platform::Platform& p) {
  AppBridgeSnapshot s;
  perception::ForegroundInfo fg = perception::probe_foreground_app(p);
  s.app = fg.app;
  s.window_title = fg.window_title;
  s.pid = fg.pid;
  s.text_blob = fg.window_title.value_or("");
  s.ts_ms = p.clock->now_ms();
  if (s.text_blob.size() > kTextBlobCap) {
    s.text_blob = std::string(text::cut_utf8(s.text_blob, kTextBlobCap)) + text::kTruncatedMarker;
    s.truncated = true;
  }
  if (s.controls.size() > kControlsCap) {
    s.controls.resize(kControlsCap);
    s.truncated = true;
  }
  return s;
}

}  // namespace velmo::app_bridge
