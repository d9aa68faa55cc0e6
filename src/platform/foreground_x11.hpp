#pragma once
// The frontmost window of an X11 session, read through the EWMH hints the window manager keeps:
// _NET_ACTIVE_WINDOW on the root window, then the window's _NET_WM_PID, _NET_WM_NAME (or WM_NAME)
// and WM_CLASS.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/environment.hpp"

namespace velmo::platform {

struct X11Foreground {
  std::optional<std::string> app;    // WM_CLASS class name (else instance name, else process_name)
  // _NET_WM_NAME when it is UTF8_STRING, else WM_NAME; valid UTF-8, white space trimmed at its end
  std::optional<std::string> title;
  std::optional<uint32_t> pid;       // _NET_WM_PID
};

// The frontmost window, as the platform bundle offers it (tests stand in a made-up one).
class ForegroundProbe {
 public:
  virtual ~ForegroundProbe() = default;
  // The active window; nullopt when there is none or no answer within `bound`.
  virtual std::optional<X11Foreground> active_window(std::chrono::milliseconds bound) = 0;
};

// The X11 probe below, on the display the environment names.
std::shared_ptr<ForegroundProbe> make_x11_foreground_probe(std::shared_ptr<core::Environment> env);

// Asks the X server named by `display` for the active window. Answers nullopt when there is no
// display, no active window, or no answer within `bound`: a stalled server never blocks a caller
// for longer, and later calls do not queue behind the stalled request (each gives up after its own
// bound until that request has returned). Empty texts are absent. Thread-safe.
std::optional<X11Foreground> x11_active_window(const std::string& display, std::chrono::milliseconds bound);

}  // namespace velmo::platform
