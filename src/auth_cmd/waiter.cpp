#include "auth_cmd/waiter.hpp"

#include <fmt/format.h>

#include "auth/credentials.hpp"

namespace velmo::auth_cmd {

void loopback_waiter(auth::CallbackChannel& rx, command::AppHandle& app, const core::Environment& env,
                     const std::string& expected_state, std::chrono::milliseconds limit, std::stop_token stop) {
  auth::debug_log(env, "loopback waiter thread started");
  std::optional<auth::CallbackParams> got;
  {
    std::stop_callback on_stop(stop, [&rx] { rx.close(); });
    got = rx.recv_for(limit);
  }
  if (stop.stop_requested()) {
    auth::debug_log(env, "loopback waiter: the run is ending");
    return;
  }
  core::OJson payload = core::OJson::object();  // keys written in sorted order
  if (!got) {
    auth::debug_log(env, "loopback waiter: recv_timeout exceeded (mpsc channel)");
    payload["error"] = "loopback timed out";
    payload["ok"] = false;
  } else if (got->error) {
    auth::debug_log(env, fmt::format("loopback waiter: callback had error: {}", *got->error));
    payload["error"] = *got->error;
    payload["ok"] = false;
  } else if (!got->code || !got->state || *got->state != expected_state) {
    auth::debug_log(env, "loopback waiter: state mismatch or missing fields");
    payload["error"] = "state mismatch";
    payload["ok"] = false;
  } else {
    auth::debug_log(env, "loopback waiter: GOT VALID CALLBACK, emitting auth-callback ok=true");
    payload["code"] = *got->code;
    payload["ok"] = true;
  }
  (void)app.emit_all(kAuthCallbackEvent, payload);
}

}  // namespace velmo::auth_cmd
