// The updater, http and notification families: their work blocks (network, session bus), so it
// runs on the runtime's blocking threads and the reply is settled from there.
#include <fmt/format.h>

#include "command/app_handle.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/platform.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"

namespace velmo::shell {

plugins::Updater& DesktopShell::updater() {
  std::lock_guard lock(net_mu_);
  if (!updater_) {
    plugins::UpdaterSettings s;
    s.endpoint = ctx_.config.updater.endpoints.empty() ? std::string() : ctx_.config.updater.endpoints.front();
    s.pubkey = ctx_.config.updater.pubkey;
    s.current_version = ctx_.package.version.text();
    s.arch = plugins::machine_arch();
    s.program_path = program_path_;
    updater_ = std::make_unique<plugins::Updater>(platform::real_platform().http, std::move(s));
  }
  return *updater_;
}

plugins::NotificationCenter& DesktopShell::notifications() {
  std::lock_guard lock(net_mu_);
  if (!notifications_)
    notifications_ = std::make_unique<plugins::NotificationCenter>(platform::real_platform().notifier, ctx_.config.product_name);
  return *notifications_;
}

void DesktopShell::run_net_plugin(const config::PluginKey& key, const std::string& full, const Json& args,
                                  const std::vector<const config::CommandGrant*>& grants, const std::string& caller,
                                  std::shared_ptr<PendingReply> reply) {
  plugins::HttpFetches* fetches = nullptr;
  if (key.family == "http") {
    std::lock_guard lock(net_mu_);
    if (!fetches_) {
      // The grants of the first call bound every later one: all http grants share the same rules.
      const auto* table = &ctx_.capabilities;
      auto kept = grants;
      fetches_ = std::make_unique<plugins::HttpFetches>(platform::real_platform().http, [table, kept](const std::string& url) {
        return config::url_allowed(*table, kept, "http", url);
      });
    }
    fetches = fetches_.get();
  }
  // Argument errors are answered before any work starts.
  std::string on_event;
  uint64_t rid = 0;
  if (key.family == "updater" && key.command != "check") {
    ArgReader a(args, full);
    rid = a.u64("rid");
    if (key.command != "install") {
      on_event = plugins::event_name_arg(a, "onEvent");
    }
  }
  // Counted like a command in flight: the shell waits for it before it goes away.
  Runtime::get().blocking([this, key, full, args, caller, reply, fetches, on_event, rid,
                           held = dispatcher_.count_in_flight()] {
    try {
      OJson answer(nullptr);
      if (key.family == "updater") {
        plugins::Updater& u = updater();
        auto send = [&](const OJson& ev) { emit_to(caller, on_event, ev); };
        if (key.command == "check") answer = u.check();
        else if (key.command == "download") u.download(rid, send);
        else if (key.command == "install") u.install(rid);
        else if (key.command == "download_and_install") {
          u.download(rid, send);
          u.install(rid);
        } else fail(plugins::not_supported(full));
      } else if (key.family == "http") {
        answer = fetches->run(key.command, full, args);
      } else {
        answer = notifications().run(key.command, full, args);
      }
      reply->settle(true, dump_json(answer));
    } catch (const CommandError& e) {
      reply->settle(false, e.what());
    } catch (const std::exception& e) {
      reply->settle(false, fmt::format("{} failed: {}", full, e.what()));
    }
  });
}

}  // namespace velmo::shell
