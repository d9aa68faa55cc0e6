#pragma once
// The waiter of one sign-in attempt: turns what the loopback server received into the one
// "auth-callback" event for every page.
#include <chrono>
#include <string>

#include "auth/loopback.hpp"
#include "command/app_handle.hpp"

namespace velmo {

inline constexpr const char* kAuthCallbackEvent = "auth-callback";
inline constexpr std::chrono::milliseconds kWaiterLimit{905 * 1000};

void loopback_waiter(auth::CallbackChannel& rx, AppHandle& app, const std::string& expected_state,
                     std::chrono::milliseconds limit);

}  // namespace velmo
