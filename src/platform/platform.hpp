#pragma once
// The platform bundle: the adapters through which the back end reaches the operating system (the
// clock, the environment, and one interface per facility), handed to every command in its call
// context. The program runs with the real adapters; tests build a bundle of fakes. A new facility
// adds its interface in a header of its own here, one member below, and its real adapter in
// real_platform().
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/environment.hpp"
#include "platform/http.hpp"
#include "platform/notifier.hpp"
#include "platform/system_info.hpp"
#include "platform/secret_store.hpp"

namespace velmo::platform {

class AxSystem;
class Files;
class ForegroundProbe;
class KeySinkFactory;
class Opener;
class ProcessLister;
class ProcessRunner;
class ServiceManager;

// Time that only moves forward (for rates and intervals), in nanoseconds from an arbitrary start.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual int64_t now_ns() = 0;
};
std::shared_ptr<MonotonicClock> steady_clock();

// The process environment, read through one door so tests can set it (the interface lives in core,
// so the layers beneath the bundle can be handed one).
using Environment = core::Environment;

// The real environment of the process.
std::shared_ptr<Environment> system_environment();
// A fixed environment (for tests): only these variables are set.
std::shared_ptr<Environment> fixed_environment(std::map<std::string, std::string> vars);

struct Platform {
  std::shared_ptr<core::Clock> clock;              // wall clock and sleeping
  std::shared_ptr<MonotonicClock> monotonic;       // rates and intervals
  std::shared_ptr<Environment> env;
  std::shared_ptr<HttpClient> http;                // HTTP requests (libcurl)
  std::shared_ptr<ForegroundProbe> foreground;     // the frontmost window (X11)
  std::shared_ptr<AxSystem> accessibility;         // other applications' controls (AT-SPI)
  std::shared_ptr<KeySinkFactory> keys;            // synthetic key input (XTest)
  std::shared_ptr<Opener> opener;                  // the user's file browser
  std::shared_ptr<Files> files;                    // the file actions' file system (descriptors)
  std::shared_ptr<ProcessRunner> runner;           // programs the back end runs (child processes)
  std::shared_ptr<ProcessLister> processes;        // the machine's running processes
  std::shared_ptr<ServiceManager> services;        // the user's service manager (systemd)
  std::shared_ptr<SystemInfo> system_info;         // machine facts (/proc, uname)
  std::shared_ptr<ProcFs> proc_fs;                 // start times and signals of processes
  std::shared_ptr<SecretStore> secrets;            // the login keyring (Secret Service)
  std::shared_ptr<Notifier> notifier;              // desktop notifications (D-Bus)
};

// The real adapters, created on first use and shared by the whole process.
Platform& real_platform();

// Makes Xlib safe to use from several threads (the window shell, the foreground watcher, key
// synthesis); called once at start, before anything opens a display.
void init_x_threads();

}  // namespace velmo::platform
