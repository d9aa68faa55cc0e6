#pragma once
// The one error type a command fails with: its text reaches the caller exactly as it stands.
#include <stdexcept>
#include <string>

namespace velmo::core {

struct CommandError : std::runtime_error {
  explicit CommandError(std::string msg) : std::runtime_error(std::move(msg)) {}
};

[[noreturn]] inline void fail(std::string msg) { throw CommandError(std::move(msg)); }

}  // namespace velmo::core
