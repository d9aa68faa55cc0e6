#pragma once
// The waiter of one sign-in attempt: turns what the loopback server received into the one
// "auth-callback" event for every page.
#include <chrono>
#include <stop_token>
#include <string>

#include "auth/loopback.hpp"
#include "command/app_handle.hpp"
#include "core/environment.hpp"

namespace velmo::auth_cmd {

inline constexpr const char* kAuthCallbackEvent = "auth-callback";
inline constexpr std::chrono::milliseconds kWaiterLimit{905 * 1000};

// Waits for the sign-in callback and emits its outcome; notes go to the debug log in the private
// folder `env` names. A stop (the run is ending) ends the wait, and nothing is emitted then: the
// waiter runs in the run's threads, which end before `app` does.
void loopback_waiter(auth::CallbackChannel& rx, command::AppHandle& app, const core::Environment& env,
                     const std::string& expected_state, std::chrono::milliseconds limit,
                     std::stop_token stop = {});

}  // namespace velmo::auth_cmd
