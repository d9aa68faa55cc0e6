// The updater, http and notification families on the real network and session bus.
#include "core/args.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"

namespace velmo::shell {

plugins::NetPlugins& DesktopShell::net() {
  core::MutexLock lock(net_mu_);
  if (!net_) {
    plugins::UpdaterSettings s;
    s.endpoint = ctx_.config.updater.endpoints.empty() ? std::string() : ctx_.config.updater.endpoints.front();
    s.pubkey = ctx_.config.updater.pubkey;
    s.current_version = ctx_.package.version.text();
    s.arch = plugins::machine_arch();
    s.program_path = program_path_;
    platform::Platform& p = dispatcher_.platform();
    net_ = std::make_unique<plugins::NetPlugins>(p.http, p.notifier, std::move(s), ctx_.config.product_name,
                                                 resources_);
  }
  return *net_;
}

void DesktopShell::run_net_plugin(const config::PluginKey& key, const std::string& full, const core::Json& args,
                                  const std::vector<const config::CommandGrant*>& grants, const std::string& caller,
                                  std::shared_ptr<PendingReply> reply) {
  plugins::UrlRule allowed;
  if (key.family == "http")
    allowed = [table = &ctx_.capabilities, grants](const std::string& url) {
      return config::url_allowed(*table, grants, "http", url);
    };
  net().run(
      key, full, args, std::move(allowed),
      [this, caller](std::string_view event, const core::OJson& payload) { emit_to(caller, event, payload); },
      // Counted like a command in flight until it is answered: the shell waits for it before it goes away.
      [reply, held = dispatcher_.count_in_flight()](bool ok, std::string text) {
        (void)held;
        reply->settle(ok, std::move(text));
      });
}

}  // namespace velmo::shell
