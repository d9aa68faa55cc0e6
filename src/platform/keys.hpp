#pragma once
// Synthetic keyboard input for the application that has the keyboard focus. Keys are named by
// Windows virtual-key codes (the key-spec vocabulary); characters are typed as text.
//
// The real sink is XTest on the X display; tests hand a recording one in the platform bundle.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/environment.hpp"
#include "core/status.hpp"

namespace velmo::platform {

inline constexpr const char* kNoDisplayText = "no X display available for key synthesis";
inline constexpr const char* kNoXTestText = "XTest extension not available on the X display";
inline constexpr const char* kPostFailedText = "key event could not be posted";

// What the wait for the focused application to take the keys found.
enum class KeysTaken {
  Taken,        // it answered a marker sent after the keys, so it has handled every one of them
  NoMarker,     // nothing that answers a marker has the keyboard focus: the keys were delivered, no more is known
  NotTaken,     // it did not answer within the time given (busy, stopped or gone)
  Stopped,      // the wait was ended by `stop`
};

class KeySink {
 public:
  virtual ~KeySink() = default;
  // Prepares to post; fails with why keys cannot be posted at all.
  virtual core::Status open() = 0;
  // Press (down) or release one key by virtual-key code. `flags` are the modifier flags held.
  virtual bool key(uint16_t vk, bool down, uint64_t flags) = 0;
  // Press or release the key that types one character.
  virtual bool character(char32_t c, bool down, uint64_t flags) = 0;
  virtual void pause_ms(uint64_t ms) = 0;
  // Waits, at most `limit` and while `stop` answers false, until the application that has the
  // keyboard focus has handled every key posted so far.
  virtual KeysTaken wait_taken(std::chrono::milliseconds limit, const std::function<bool()>& stop) = 0;
  // Ends the sequence (restores anything changed to type it).
  virtual void close() = 0;
};

// Makes a fresh sink for each key sequence.
class KeySinkFactory {
 public:
  virtual ~KeySinkFactory() = default;
  virtual std::unique_ptr<KeySink> make_sink() = 0;
};

// XTest on the X display the environment names.
std::shared_ptr<KeySinkFactory> make_xtest_key_sinks(std::shared_ptr<core::Environment> env);

}  // namespace velmo::platform
