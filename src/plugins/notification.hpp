#pragma once
// The notification family on the desktop's notification service. Permission is always granted
// (the desktop decides what it shows); channels and action types have no counterpart here.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/thread_annotations.hpp"
#include "platform/notifier.hpp"

namespace velmo::plugins {

inline constexpr const char* kNotificationFailed = "failed to show the notification: {}";
inline constexpr const char* kPermissionGranted = "granted";

class NotificationCenter {
 public:
  NotificationCenter(std::shared_ptr<platform::Notifier> notifier, std::string app_name);
  // Runs notification command `cmd` (full key `full` for messages). Throws CommandError.
  OJson run(const std::string& cmd, const std::string& full, const Json& args) EXCLUDES(mu_);

 private:
  // A notification shown and not yet closed, as the page knows it.
  struct Active {
    uint32_t service_id = 0;
    std::string title, body;
  };
  void show(const Json& options) EXCLUDES(mu_);
  void withdraw(int64_t page_id) EXCLUDES(mu_);
  // Forgets the notifications the service has closed since the last look.
  void forget_closed() REQUIRES(mu_);

  std::shared_ptr<platform::Notifier> notifier_;
  std::string app_name_;
  Mutex mu_;
  // By the page's id (the service's id where the page gave none).
  std::map<int64_t, Active> active_ GUARDED_BY(mu_);
};

}  // namespace velmo::plugins
