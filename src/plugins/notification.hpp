#pragma once
// The notification family on the desktop's notification service. Permission is always granted
// (the desktop decides what it shows); channels and action types have no counterpart here.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "platform/notifier.hpp"

namespace velmo::shell {

inline constexpr const char* kNotificationFailed = "failed to show the notification: {}";
inline constexpr const char* kPermissionGranted = "granted";

class NotificationCenter {
 public:
  NotificationCenter(std::shared_ptr<platform::Notifier> notifier, std::string app_name);
  // Runs notification command `cmd` (full key `full` for messages). Throws CommandError.
  OJson run(const std::string& cmd, const std::string& full, const Json& args);

 private:
  void show(const Json& options);
  void withdraw(int64_t page_id);

  std::shared_ptr<platform::Notifier> notifier_;
  std::string app_name_;
  std::mutex mu_;
  std::map<int64_t, uint32_t> shown_;  // the page's id -> the service's id
};

}  // namespace velmo::shell
