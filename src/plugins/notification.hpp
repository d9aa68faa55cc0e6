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
#include "plugins/resources.hpp"

namespace velmo::plugins {

inline constexpr const char* kNotificationFailed = "failed to show the notification: {}";
inline constexpr const char* kPermissionGranted = "granted";

class NotificationCenter {
 public:
  // `ids` outlives this; a notification the page gave no id of its own takes one from it.
  NotificationCenter(std::shared_ptr<platform::Notifier> notifier, std::string app_name, ResourceTable& ids);
  // Runs notification command `cmd` (full key `full` for messages). Throws CommandError.
  core::OJson run(const std::string& cmd, const std::string& full, const core::Json& args) EXCLUDES(mu_);
  // Withdraws the notification the table's id `rid` names (resources|close).
  void close(uint64_t rid) EXCLUDES(mu_);

 private:
  // A notification shown and not yet closed, as the page knows it.
  struct Active {
    uint32_t service_id = 0;
    std::string title, body;
    bool table_id = false;  // its id came from the resource table, which is told when it goes
  };
  void show(const core::Json& options) EXCLUDES(mu_);
  void withdraw(int64_t page_id) EXCLUDES(mu_);
  // Forgets the notifications the service has closed since the last look.
  void forget_closed() REQUIRES(mu_);
  // Forgets one; the table lets go of its id when the id was the table's.
  void forget(std::map<int64_t, Active>::iterator it) REQUIRES(mu_);

  std::shared_ptr<platform::Notifier> notifier_;
  std::string app_name_;
  ResourceTable& ids_;
  core::Mutex mu_;
  // By the page's id (the table's where the page gave none).
  std::map<int64_t, Active> active_ GUARDED_BY(mu_);
};

}  // namespace velmo::plugins
