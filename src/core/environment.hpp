#pragma once
// The process environment as an interface: code below the platform bundle reads variables through
// one of these, handed to it by the run (the platform bundle's `env`), so tests give it their own.
#include <optional>
#include <string>
#include <string_view>

namespace velmo::core {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullopt when unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

}  // namespace velmo::core
