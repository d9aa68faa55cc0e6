#include "plugins/notification.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "plugins/plugins.hpp"

namespace velmo::plugins {

namespace {

constexpr const char* kListText = "expected a list";

std::string text_of(const Json& o, const char* name) {
  if (!o.is_object()) return {};
  auto it = o.find(name);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

const Json* list_of(const Json& args, const char* name, const std::string& full) {
  if (!args.is_object() || !args.contains(name) || !args[name].is_array())
    fail(velmo::format(kInvalidArgsText, name, full, kListText));
  return &args[name];
}

}  // namespace

NotificationCenter::NotificationCenter(std::shared_ptr<platform::Notifier> notifier, std::string app_name)
    : notifier_(std::move(notifier)), app_name_(std::move(app_name)) {}

void NotificationCenter::show(const Json& options) {
  if (!options.is_object()) fail(velmo::format(kNotificationFailed, "the options are not an object"));
  platform::DesktopNotification n;
  n.app_name = app_name_;
  n.title = text_of(options, "title");
  n.body = text_of(options, "body");
  n.icon = text_of(options, "icon");
  // D-Bus strings cannot carry NUL.
  for (const std::string* s : {&n.title, &n.body, &n.icon})
    if (s->find('\0') != std::string::npos) fail(velmo::format(kNotificationFailed, "a text contains a NUL character"));
  std::optional<int64_t> page_id;
  if (auto it = options.find("id"); it != options.end() && it->is_number_integer()) page_id = it->get<int64_t>();
  auto out = notifier_->notify(n);
  if (!out.id) fail(velmo::format(kNotificationFailed, out.error));
  std::lock_guard lock(mu_);
  active_[page_id.value_or(*out.id)] = Active{*out.id, n.title, n.body};
}

void NotificationCenter::forget_closed() {
  for (uint32_t gone : notifier_->take_closed())
    std::erase_if(active_, [gone](const auto& entry) { return entry.second.service_id == gone; });
}

void NotificationCenter::withdraw(int64_t page_id) {
  uint32_t id = 0;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(page_id);
    if (it == active_.end()) return;
    id = it->second.service_id;
    active_.erase(it);
  }
  notifier_->close(id);
}

OJson NotificationCenter::run(const std::string& cmd, const std::string& full, const Json& args) {
  if (cmd == "is_permission_granted") return OJson(true);
  if (cmd == "request_permission" || cmd == "permission_state") return OJson(kPermissionGranted);
  if (cmd == "check_permissions") return OJson{{"display", kPermissionGranted}};
  if (cmd == "notify" || cmd == "show") {
    const Json* o = args.is_object() && args.contains("options") ? &args["options"] : &args;
    show(*o);
    return OJson(nullptr);
  }
  if (cmd == "batch") {
    for (const Json& o : *list_of(args, "notifications", full)) show(o);
    return OJson(nullptr);
  }
  if (cmd == "get_active") {
    std::lock_guard lock(mu_);
    forget_closed();
    OJson list = OJson::array();
    for (const auto& [id, a] : active_) {
      OJson o = OJson::object();
      o["id"] = id;
      o["title"] = a.title;
      o["body"] = a.body;
      list.push_back(std::move(o));
    }
    return list;
  }
  if (cmd == "remove_active" && !(args.is_object() && args.contains("notifications"))) {
    // Without a list: every notification still shown.
    std::vector<int64_t> ids;
    {
      std::lock_guard lock(mu_);
      forget_closed();
      for (const auto& [id, a] : active_) ids.push_back(id);
    }
    for (int64_t id : ids) withdraw(id);
    return OJson(nullptr);
  }
  if (cmd == "cancel" || cmd == "remove_active") {
    for (const Json& v : *list_of(args, "notifications", full)) {
      if (v.is_number_integer()) withdraw(v.get<int64_t>());
      else if (v.is_object() && v.contains("id") && v["id"].is_number_integer()) withdraw(v["id"].get<int64_t>());
    }
    return OJson(nullptr);
  }
  if (cmd == "get_pending") return OJson::array();  // nothing is scheduled for later
  fail(not_supported(full));
}

}  // namespace velmo::plugins
