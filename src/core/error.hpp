#pragma once
// The one error type a command fails with: its text reaches the caller exactly as it stands.
#include <stdexcept>
#include <string>

namespace velmo::core {

struct CommandError : std::runtime_error {
  explicit CommandError(std::string msg) : std::runtime_error(std::move(msg)) {}
};

// What a call answers when quitting ended it, and what an action is refused with while the program
// quits.
inline constexpr const char* kQuittingText = "stopped: the program is quitting";

[[noreturn]] inline void fail(std::string msg) { throw CommandError(std::move(msg)); }

}  // namespace velmo::core
