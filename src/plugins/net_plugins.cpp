#include "plugins/net_plugins.hpp"

#include <fmt/format.h>

#include "command/dispatcher.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "plugins/plugins.hpp"

namespace velmo::plugins {

NetPlugins::NetPlugins(std::shared_ptr<platform::HttpClient> http, std::shared_ptr<platform::Notifier> notifier,
                       UpdaterSettings updater, std::string app_name, ResourceTable& ids)
    : updater_(http, std::move(updater), ids), fetches_(http, ids), notifications_(std::move(notifier), std::move(app_name)) {}

void NetPlugins::run(const config::PluginKey& key, const std::string& full, const Json& args, UrlRule allowed,
                     Emit emit, Settle settle) {
  // Argument errors are answered before any work starts.
  std::string on_event;
  uint64_t rid = 0;
  if (key.family == "updater" && key.command != "check") {
    ArgReader a(args, full);
    rid = a.u64("rid");
    if (key.command != "install") {
      on_event = event_name_arg(a, "onEvent");
    }
  }
  auto answer = std::make_shared<Settle>(std::move(settle));
  auto work = Runtime::get().blocking([this, key, full, args, allowed = std::move(allowed), emit = std::move(emit),
                                       settle = answer, on_event, rid] {
    try {
      OJson answer(nullptr);
      if (key.family == "updater") {
        auto send = [&](const OJson& ev) { emit(on_event, ev); };
        if (key.command == "check") answer = updater_.check();
        else if (key.command == "download") updater_.download(rid, send);
        else if (key.command == "install") updater_.install(rid);
        else if (key.command == "download_and_install") {
          updater_.download(rid, send);
          updater_.install(rid);
        } else fail(not_supported(full));
      } else if (key.family == "http") {
        answer = fetches_.run(key.command, full, args, allowed);
      } else {
        answer = notifications_.run(key.command, full, args);
      }
      (*settle)(true, dump_json(answer));
    } catch (const CommandError& e) {
      (*settle)(false, e.what());
    } catch (const std::exception& e) {
      // What went wrong inside is for the log; the page gets the dispatcher's text for it.
      stderr_line(fmt::format("[plugins] {} failed: {}", full, e.what()));
      (*settle)(false, kInternalError);
    }
  });
  // The work settles its own answer; only a call no thread could take is settled here.
  if (work.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  try {
    work.get();
  } catch (const std::exception& e) {
    stderr_line(fmt::format("[plugins] {} failed: {}", full, e.what()));
    (*answer)(false, kInternalError);
  }
}

void NetPlugins::close(uint64_t rid, ResourceKind kind) {
  if (kind == ResourceKind::Fetch) fetches_.close(rid);
  else if (kind == ResourceKind::Update) updater_.close(rid);
}

}  // namespace velmo::plugins
