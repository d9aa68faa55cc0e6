#include "perception/foreground.hpp"

#include "command/app_handle.hpp"
#include "core/clock.hpp"
#include "core/thread.hpp"
#include "perception/journal.hpp"
#include "platform/foreground_x11.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::perception {

namespace {

// Longest a probe may wait for the X server; a sample every 500 ms must never pile up.
constexpr std::chrono::milliseconds kProbeBound{250};

ForegroundInfo raw_probe(platform::Platform& p) {
  ForegroundInfo info;
  auto win = p.foreground->active_window(kProbeBound);
  info.ts_ms = p.clock->now_ms();
  if (!win) return info;
  info.app = win->app;
  info.window_title = win->title;
  if (info.app) info.pid = win->pid;
  return info;
}

}  // namespace

OJson to_json(const ForegroundInfo& f) {
  auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson j = OJson::object();
  j["app"] = opt(f.app);
  j["app_path"] = opt(f.app_path);
  j["window_title"] = opt(f.window_title);
  j["pid"] = f.pid ? OJson(*f.pid) : OJson(nullptr);
  j["ts_ms"] = f.ts_ms;
  return j;
}

ForegroundInfo probe_foreground_app(platform::Platform& p) {
  ForegroundInfo info = raw_probe(p);
  // An empty name or title is absent, never an empty text.
  if (info.app && info.app->empty()) info.app.reset();
  if (info.window_title && info.window_title->empty()) info.window_title.reset();
  if (info.app_path && info.app_path->empty()) info.app_path.reset();
  if (!info.app) info.pid.reset();  // the pid is the named application's
  return info;
}

bool ForegroundWatcher::sample() {
  if (kill_.killed() || !switches_.foreground_enabled()) return false;
  const ForegroundInfo info = probe_foreground_app(platform_);
  std::string key = info.app.value_or("");
  key += '|';
  key += info.window_title.value_or("");
  if (key == last_key_ || key == "|") return false;
  journal_insert_event(store_, "foreground", info.app, info.window_title, info.app_path);
  app_.emit_all(kForegroundEvent, to_json(info));
  last_key_ = std::move(key);
  return true;
}

void foreground_watch_loop(store::Store& store, command::AppHandle& app, platform::Platform& p, const KillSwitch& kill,
                           const PerceptionSwitches& switches, const std::stop_token& stop) {
  ForegroundWatcher watcher(store, app, p, kill, switches);
  while (p.clock->sleep_until_stopped(kForegroundIntervalMs, stop)) watcher.sample();
}

bool start_foreground_watcher(ThreadGroup& threads, store::Store& store, command::AppHandle& app, platform::Platform& p,
                              const KillSwitch& kill, const PerceptionSwitches& switches) {
  return threads.start(kForegroundThreadName, [&store, &app, &p, &kill, &switches](std::stop_token stop) {
    foreground_watch_loop(store, app, p, kill, switches, stop);
  });
}

}  // namespace velmo::perception
