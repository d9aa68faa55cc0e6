#include "platform/platform.hpp"

#include <chrono>
#include <cstdlib>

#include "platform/accessibility.hpp"
#include "platform/files.hpp"
#include "platform/foreground_x11.hpp"
#include "platform/keys.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

class FixedEnvironment final : public Environment {
 public:
  explicit FixedEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

class SteadyClock final : public MonotonicClock {
 public:
  int64_t now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

class SystemProcessLister final : public ProcessLister {
 public:
  std::vector<ProcessEntry> list() override { return list_processes(); }
};

}  // namespace

std::shared_ptr<MonotonicClock> steady_clock() { return std::make_shared<SteadyClock>(); }

std::shared_ptr<ProcessLister> system_process_lister() { return std::make_shared<SystemProcessLister>(); }

std::shared_ptr<Environment> system_environment() { return std::make_shared<SystemEnvironment>(); }

std::shared_ptr<Environment> fixed_environment(std::map<std::string, std::string> vars) {
  return std::make_shared<FixedEnvironment>(std::move(vars));
}

Platform& real_platform() {
  static Platform p = [] {
    Platform r;
    // The process-wide clock lives as long as the process; the bundle only borrows it.
    r.clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
    r.monotonic = steady_clock();
    r.env = system_environment();
    r.http = curl_http_client();
    r.foreground = make_x11_foreground_probe(r.env);
    r.accessibility = make_atspi_accessibility(r.env);
    r.keys = make_xtest_key_sinks(r.env);
    r.runner = system_process_runner();
    r.opener = make_desktop_opener(r.env, r.runner);
    r.processes = system_process_lister();
    r.files = system_files();
    r.services = make_systemd_user_services(r.runner);
    r.system_info = proc_system_info();
    r.proc_fs = real_proc_fs();
    r.secrets = libsecret_store();
    r.notifier = dbus_notifier();
    return r;
  }();
  return p;
}

}  // namespace velmo::platform
