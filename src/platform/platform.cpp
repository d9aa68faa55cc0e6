#include "platform/platform.hpp"

#include <cstdlib>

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

}  // namespace

std::shared_ptr<Environment> system_environment() { return std::make_shared<SystemEnvironment>(); }

std::shared_ptr<Environment> fixed_environment(std::map<std::string, std::string> vars) {
  return std::make_shared<FixedEnvironment>(std::move(vars));
}

Platform& real_platform() {
  static Platform p = [] {
    Platform r;
    // The process-wide clock lives as long as the process; the bundle only borrows it.
    r.clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
    r.env = system_environment();
    r.secrets = libsecret_store();
    return r;
  }();
  return p;
}

}  // namespace velmo::platform
