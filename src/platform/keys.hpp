#pragma once
// Synthetic keyboard input for the application that has the keyboard focus. Keys are named by
// Windows virtual-key codes (the key-spec vocabulary); characters are typed as text.
//
// The real sink is XTest on the X display; tests install a recording one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmo::platform {

inline constexpr const char* kNoDisplayText = "no X display available for key synthesis";
inline constexpr const char* kNoXTestText = "XTest extension not available on the X display";
inline constexpr const char* kPostFailedText = "key event could not be posted";

class KeySink {
 public:
  virtual ~KeySink() = default;
  // Prepares to post; answers why keys cannot be posted at all.
  virtual std::optional<std::string> open() = 0;
  // Press (down) or release one key by virtual-key code. `flags` are the modifier flags held.
  virtual bool key(uint16_t vk, bool down, uint64_t flags) = 0;
  // Press or release the key that types one character.
  virtual bool character(char32_t c, bool down, uint64_t flags) = 0;
  virtual void pause_ms(uint64_t ms) = 0;
  // Ends the sequence (restores anything changed to type it).
  virtual void close() = 0;
};

// A fresh sink for one sequence (XTest unless a test installed a factory).
std::unique_ptr<KeySink> open_key_sink();
void set_key_sink_factory_for_tests(std::function<std::unique_ptr<KeySink>()> factory);

std::unique_ptr<KeySink> make_xtest_key_sink();

}  // namespace velmo::platform
