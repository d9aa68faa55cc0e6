#pragma once
// Key specs ("Hello", "Ctrl+S", "{Enter}", "Ctrl+Shift+{tab}") parsed into key events and posted
// as synthetic keyboard input to whatever has the keyboard focus.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "platform/keys.hpp"

namespace velmo::platform {
struct Platform;
}  // namespace velmo::platform

namespace velmo::action_ops {
class UiRateLimiter;
}  // namespace velmo::action_ops
namespace velmo::perception {
class KillSwitch;
}  // namespace velmo::perception
namespace velmo::store {
class Store;
}  // namespace velmo::store

namespace velmo::app_driver {

inline constexpr const char* kKeysBackend = "xtest";
inline constexpr const char* kKeySyntaxText = "key syntax: {}";
inline constexpr const char* kUnterminatedText = "unterminated {{ at position starting for '{}'";
inline constexpr const char* kUnknownSpecialText = "unknown special key '{{{}}}'";
inline constexpr const char* kEmptyChordText = "empty chord terminal: {}";
inline constexpr const char* kUnterminatedChordText = "unterminated {{ in chord: {}";
inline constexpr const char* kUnknownChordKeyText = "unknown chord key '{{{}}}'";
inline constexpr const char* kNonMappableText = "non-mappable chord key '{}'";
inline constexpr const char* kNoMappingText = "no X11 keysym for VK 0x{:02x}; consider ui_click on the target instead";
inline constexpr const char* kSendKeysRollback =
    "Undo depends on target app (typically Ctrl+Z if the app supports undo).";
// The journal's record of a send: events, delay, characters, and whether chords and special keys were in it.
inline constexpr const char* kSendKeysCommand = "events={} delay={}ms · keys='{}chars · {}chord · {}special'";
// The keys were posted, but the application with the keyboard focus did not show it had taken them.
inline constexpr const char* kKeysNotTakenText =
    "the keys were sent, but the application with the keyboard focus did not take them within {} ms (it is busy "
    "or not responding): check what it received before acting on it again";
inline constexpr const char* kKeysWaitStoppedText =
    "the keys were sent, but the kill switch was turned on before the application had taken them";
inline constexpr uint64_t kDefaultKeyDelayMs = 5;
// How long a send waits for the focused application to take its keys.
inline constexpr std::chrono::milliseconds kKeysTakenLimit{5000};
inline constexpr uint64_t kMaxKeyDelayMs = 500;

struct KeyEvent {
  enum class Kind { ModifierDown, ModifierUp, Tap, Char };
  Kind kind = Kind::Tap;
  uint16_t vk = 0;     // ModifierDown, ModifierUp, Tap
  char32_t ch = 0;     // Char
  bool operator==(const KeyEvent&) const = default;
};

// The events of a spec, or the parser's error text (without the "key syntax: " prefix).
struct ParsedKeys {
  std::vector<KeyEvent> events;
  std::optional<std::string> error;
};
ParsedKeys parse_key_spec(std::string_view keys);

std::optional<uint16_t> special_key_vk(std::string_view name);
std::optional<uint16_t> vk_to_mac_keycode(uint16_t vk);
// Modifier flag of a modifier's virtual-key code (0 for other codes).
uint64_t modifier_flag(uint16_t vk);

struct PostOutcome {
  bool ok = true;
  uint64_t events_sent = 0;
  std::optional<std::string> error;
};
// Posts the events in order with `delay_ms` after each; stops at the first that cannot be posted
// and releases the modifiers still held.
PostOutcome post_key_events(const std::vector<KeyEvent>& events, uint64_t delay_ms, platform::KeySink& sink);

// Gate, parse, post, journal row; throws CommandError for a refusal or a spec that does not parse.
core::OJson send_keys_command(platform::Platform& p, store::Store& store, const perception::KillSwitch& kill, action_ops::UiRateLimiter& limiter,
                              const std::string& keys, std::optional<uint64_t> per_event_delay_ms, const std::string& token);

}  // namespace velmo::app_driver
