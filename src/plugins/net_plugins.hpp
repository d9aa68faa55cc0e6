#pragma once
// The updater, http and notification families: their work blocks (network, session bus), so it
// runs on the runtime's blocking threads and the answer is settled from there. Every id they hand
// out comes from the shell's resource table.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/capabilities.hpp"
#include "core/json.hpp"
#include "platform/http.hpp"
#include "platform/notifier.hpp"
#include "plugins/http_fetch.hpp"
#include "plugins/notification.hpp"
#include "plugins/resources.hpp"
#include "plugins/updater.hpp"

namespace velmo::plugins {

class NetPlugins {
 public:
  using Settle = std::function<void(bool ok, std::string text)>;
  // Sends an event to the window that made the call.
  using Emit = std::function<void(std::string_view event, const core::OJson& payload)>;

  // `ids` outlives this.
  NetPlugins(std::shared_ptr<platform::HttpClient> http, std::shared_ptr<platform::Notifier> notifier,
             UpdaterSettings updater, std::string app_name, ResourceTable& ids);

  // Reads the arguments (a bad one throws CommandError before any work starts), then runs the
  // command on a blocking thread and settles its answer there: the command's own text on failure,
  // "internal error" for anything unexpected. `allowed` is the caller's own http scope.
  void run(const config::PluginKey& key, const std::string& full, const core::Json& args, UrlRule allowed, Emit emit,
           Settle settle);

  // Lets go of the request, update or notification that `rid` named (resources|close).
  void close(uint64_t rid, ResourceKind kind);
  // Gives up every http request, update check and update download in progress (the program is
  // ending): the update calls answer that the program is quitting.
  void cancel_fetches() {
    fetches_.cancel_all();
    updater_.stop_all();
  }

 private:
  Updater updater_;
  HttpFetches fetches_;
  NotificationCenter notifications_;
};

}  // namespace velmo::plugins
