#include "plugins/net_plugins.hpp"

#include <fmt/format.h>

#include "command/dispatcher.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "plugins/handler_table.hpp"
#include "plugins/plugins.hpp"

using namespace velmo::core;

namespace velmo::plugins {

namespace {
// The log line of a command that failed unexpectedly.
constexpr const char* kFailedLog = "[plugins] {} failed: {}";
}  // namespace

NetPlugins::NetPlugins(std::shared_ptr<platform::HttpClient> http, std::shared_ptr<platform::Notifier> notifier,
                       UpdaterSettings updater, std::string app_name, ResourceTable& ids)
    : updater_(http, std::move(updater), ids), fetches_(http, ids), notifications_(std::move(notifier), std::move(app_name), ids) {}

void NetPlugins::run(const config::PluginKey& key, const std::string& full, const Json& args, UrlRule allowed,
                     Emit emit, Settle settle) {
  // Argument errors are answered before any work starts.
  using Work = Updater::Work;
  using Family = Work (*)(NetPlugins&, const config::PluginKey& key, const std::string& full, const Json& args,
                          UrlRule& allowed, Emit& emit);
  static const HandlerTable<Family> families = {
      {"updater",
       [](NetPlugins& n, const config::PluginKey& key, const std::string& full, const Json& args, UrlRule&,
          Emit& emit) { return n.updater_.begin(key.command, full, args, std::move(emit)); }},
      {"http",
       [](NetPlugins& n, const config::PluginKey& key, const std::string& full, const Json& args, UrlRule& allowed,
          Emit&) -> Work {
         return [&n, cmd = key.command, full, args, allowed = std::move(allowed)] {
           return n.fetches_.run(cmd, full, args, allowed);
         };
       }},
      {"notification",
       [](NetPlugins& n, const config::PluginKey& key, const std::string& full, const Json& args, UrlRule&,
          Emit&) -> Work {
         return [&n, cmd = key.command, full, args] { return n.notifications_.run(cmd, full, args); };
       }},
  };
  const Family* family = families.find(key.family);
  if (!family) fail(not_supported(full));
  Work run_it = (*family)(*this, key, full, args, allowed, emit);
  auto answer = std::make_shared<Settle>(std::move(settle));
  auto work = Runtime::get().blocking([full, run_it = std::move(run_it), settle = answer] {
    try {
      OJson answer = run_it();
      (*settle)(true, dump_json(answer));
    } catch (const CommandError& e) {
      (*settle)(false, e.what());
    } catch (const std::exception& e) {
      // What went wrong inside is for the log; the page gets the dispatcher's text for it.
      stderr_line(core::format(kFailedLog, full, e.what()));
      (*settle)(false, command::kInternalError);
    }
  });
  // The work settles its own answer; only a call no thread could take is settled here.
  if (work.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  try {
    work.get();
  } catch (const std::exception& e) {
    stderr_line(core::format(kFailedLog, full, e.what()));
    (*answer)(false, command::kInternalError);
  }
}

void NetPlugins::close(uint64_t rid, ResourceKind kind) {
  if (kind == ResourceKind::Fetch) fetches_.close(rid);
  else if (kind == ResourceKind::Update) updater_.close(rid);
  else if (kind == ResourceKind::Notification) notifications_.close(rid);
}

}  // namespace velmo::plugins
