#include "plugins/pageless.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/error.hpp"
#include "core/format.hpp"
#include "plugins/plugins.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::plugins {

namespace {
// The built-in commands offered without a window: everything else needs the desktop.
constexpr std::string_view kPagelessPlugins[] = {
    "plugin:app|version", "plugin:app|name",        "plugin:app|identifier", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
};
}  // namespace

PagelessPlugins::PagelessPlugins(const config::CapabilityTable& capabilities, const config::AppContext& context,
                                 AppHandle& app, const core::Environment& environment, Pattern<std::string> unavailable)
    : capabilities_(capabilities),
      context_(context),
      app_(app),
      environment_(environment),
      unavailable_(unavailable),
      no_files_{config::ScopeRules{}, config::PathVars::current(environment)} {}

void PagelessPlugins::operator()(const Caller& caller, const std::string& cmd, const Json& args,
                                 const Settle& settle) {
  // The same grant check as the desktop window, for a page the program serves in "main".
  if (config::admit(capabilities_, cmd, config::Caller{config::kMainLabel, config::kMainLabel, caller.own_page})
          .empty())
    return settle(false, command_not_allowed(cmd));
  if (auto dup = find_duplicate(args)) return settle(false, duplicate_field(*dup));
  const auto key = config::split_plugin_key(cmd);
  if (!key || !std::count(std::begin(kPagelessPlugins), std::end(kPagelessPlugins), std::string_view(cmd)))
    return settle(false, core::format(unavailable_, cmd));
  // Without a window, an emit_to has to name its target.
  if (cmd == "plugin:event|emit_to") {
    const auto t = args.is_object() ? args.find("target") : args.end();
    const bool usable = t != args.end() && (t->is_string() || (t->is_object() && t->contains("label") &&
                                                               (*t)["label"].is_string()));
    if (!usable) return settle(false, kEmitToNeedsTarget);
  }
  PluginEnv env{context_, no_files_, app_, config::kMainLabel, {}, {}, environment_};
  std::optional<OJson> answer = run_plugin(*key, args, env);
  if (!answer) return settle(false, core::format(unavailable_, cmd));
  settle(true, dump_json(*answer));
}

}  // namespace velmo::plugins
