#pragma once
// The platform bundle: the adapters through which the back end reaches the operating system (the
// clock, the environment, and one interface per facility), handed to every command in its call
// context. The program runs with the real adapters; tests build a bundle of fakes. A new facility
// adds its interface in a header of its own here, one member below, and its real adapter in
// real_platform().
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "platform/secret_store.hpp"

namespace velmo::platform {

// The process environment, read through one door so tests can set it.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullopt when unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real environment of the process.
std::shared_ptr<Environment> system_environment();
// A fixed environment (for tests): only these variables are set.
std::shared_ptr<Environment> fixed_environment(std::map<std::string, std::string> vars);

struct Platform {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Environment> env;
  std::shared_ptr<SecretStore> secrets;
};

// The real adapters, created on first use and shared by the whole process.
Platform& real_platform();

}  // namespace velmo::platform
