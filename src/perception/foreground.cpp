#include "perception/foreground.hpp"

#include <mutex>

#include "command/app_handle.hpp"
#include "core/clock.hpp"
#include "core/thread.hpp"
#include "perception/journal.hpp"
#include "platform/foreground_x11.hpp"

namespace velmo::perception {

namespace {

// Longest a probe may wait for the X server; a sample every 500 ms must never pile up.
constexpr std::chrono::milliseconds kProbeBound{250};

std::mutex g_probe_mu;
ForegroundProbe& injected_probe() {
  static ForegroundProbe p;
  return p;
}

ForegroundInfo real_probe() {
  ForegroundInfo info;
  auto win = platform::x11_active_window(kProbeBound);
  info.ts_ms = now_ms();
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

ForegroundInfo probe_foreground_app() {
  ForegroundProbe probe;
  {
    std::lock_guard lk(g_probe_mu);
    probe = injected_probe();
  }
  ForegroundInfo info = probe ? probe() : real_probe();
  // An empty name or title is absent, never an empty text.
  if (info.app && info.app->empty()) info.app.reset();
  if (info.window_title && info.window_title->empty()) info.window_title.reset();
  if (info.app_path && info.app_path->empty()) info.app_path.reset();
  if (!info.app) info.pid.reset();  // the pid is the named application's
  return info;
}

void set_foreground_probe(ForegroundProbe probe) {
  std::lock_guard lk(g_probe_mu);
  injected_probe() = std::move(probe);
}

bool ForegroundWatcher::sample() {
  if (is_killed() || !foreground_enabled()) return false;
  const ForegroundInfo info = probe_foreground_app();
  std::string key = info.app.value_or("");
  key += '|';
  key += info.window_title.value_or("");
  if (key == last_key_ || key == "|") return false;
  journal_insert_event("foreground", info.app, info.window_title, info.app_path);
  app_.emit_all(kForegroundEvent, to_json(info));
  last_key_ = std::move(key);
  return true;
}

void foreground_watch_loop(AppHandle& app, Clock& clock, const std::function<bool()>& keep_going) {
  ForegroundWatcher watcher(app);
  while (!keep_going || keep_going()) {
    clock.sleep_ms(kForegroundIntervalMs);
    watcher.sample();
  }
}

bool start_foreground_watcher(AppHandle& app) {
  return spawn_detached(kForegroundThreadName, [&app] { foreground_watch_loop(app, system_clock()); });
}

}  // namespace velmo::perception
