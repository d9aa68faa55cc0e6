#pragma once
// Desktop notifications: the session's notification service (org.freedesktop.Notifications).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status.hpp"

namespace velmo::platform {

struct DesktopNotification {
  std::string app_name;
  std::string title;
  std::string body;
  std::string icon;         // icon name or file path; empty for none
  int32_t timeout_ms = -1;  // -1: the service's default
  uint32_t replaces_id = 0;  // the service's id of a notification shown before that this one replaces; 0: none
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // The id the service gave, or why it could not be shown.
  virtual core::Result<uint32_t> notify(const DesktopNotification& n) = 0;
  // Withdraws a notification shown before; fails when the service refused.
  virtual core::Status close(uint32_t id) = 0;
  // The ids of notifications the service reported closed (by the user, a time-out or a
  // withdrawal) since the last call. Only the service itself can report one closed.
  virtual std::vector<uint32_t> take_closed() = 0;
};

// The real adapter: the session bus through GIO, connected on first use.
std::shared_ptr<Notifier> dbus_notifier();

}  // namespace velmo::platform
