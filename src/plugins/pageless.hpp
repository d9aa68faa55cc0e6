#pragma once
// The built-in ("plugin:") commands of the modes without a window (browser mode, headless mode):
// the application's facts and page events. Everything else needs the desktop window.
#include <string>
#include <string_view>

#include "command/app_handle.hpp"
#include "command/front_door.hpp"
#include "config/app_config.hpp"
#include "config/capabilities.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/environment.hpp"

namespace velmo::plugins {

inline constexpr const char* kEmitToNeedsTarget = "plugin:event|emit_to needs a target label";

class PagelessPlugins {
 public:
  // `unavailable` names the mode in the answer to a command it does not offer ("Command {} is
  // not available in ...").
  PagelessPlugins(const config::CapabilityTable& capabilities, const config::AppContext& context,
                  command::AppHandle& app, const core::Environment& environment, core::Pattern<std::string> unavailable);

  // Answers one call the same way the desktop window would for a page of its own in "main" (the
  // grant check included). A command route: no waiting here.
  void operator()(const command::Caller& caller, const std::string& name, const core::Json& args,
                  const command::Settle& settle);

 private:
  const config::CapabilityTable& capabilities_;
  const config::AppContext& context_;
  command::AppHandle& app_;
  const core::Environment& environment_;
  core::Pattern<std::string> unavailable_;
  // Pages without a window reach no files: the scope the shared commands see is empty.
  config::FsScope no_files_;
};

}  // namespace velmo::plugins
