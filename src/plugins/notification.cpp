#include "plugins/notification.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "plugins/handler_table.hpp"
#include "core/format.hpp"
#include "plugins/plugins.hpp"

using namespace velmo::core;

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
    fail(core::format(kInvalidArgsText, name, full, kListText));
  return &args[name];
}

}  // namespace

NotificationCenter::NotificationCenter(std::shared_ptr<platform::Notifier> notifier, std::string app_name,
                                       ResourceTable& ids)
    : notifier_(std::move(notifier)), app_name_(std::move(app_name)), ids_(ids) {}

void NotificationCenter::show(const Json& options) {
  if (!options.is_object()) fail(core::format(kNotificationFailed, "the options are not an object"));
  platform::DesktopNotification n;
  n.app_name = app_name_;
  n.title = text_of(options, "title");
  n.body = text_of(options, "body");
  n.icon = text_of(options, "icon");
  // D-Bus strings cannot carry NUL.
  for (const std::string* s : {&n.title, &n.body, &n.icon})
    if (s->find('\0') != std::string::npos) fail(core::format(kNotificationFailed, "a text contains a NUL character"));
  std::optional<int64_t> page_id;
  if (auto it = options.find("id"); it != options.end() && it->is_number_integer()) page_id = it->get<int64_t>();
  // A page id shown before names the notification this one replaces on the desktop.
  uint32_t before = 0;
  if (page_id) {
    MutexLock lock(mu_);
    forget_closed();
    if (auto it = active_.find(*page_id); it != active_.end()) before = it->second.service_id;
  }
  n.replaces_id = before;
  auto out = notifier_->notify(n);
  if (!out) fail(core::format(kNotificationFailed, out.error()));
  {
    MutexLock lock(mu_);
    if (page_id) {
      auto [it, fresh] = active_.try_emplace(*page_id);
      // The page's id now names this one; an id the table had handed out for another is let go.
      if (!fresh && it->second.table_id) ids_.remove(static_cast<uint64_t>(it->first), ResourceKind::Notification);
      it->second = Active{*out, n.title, n.body, false};
    } else {
      // An id of the table that no notification named by the page holds already.
      int64_t id = 0;
      do {
        id = static_cast<int64_t>(ids_.add(ResourceKind::Notification));
        if (!active_.contains(id)) break;
        ids_.remove(static_cast<uint64_t>(id), ResourceKind::Notification);
      } while (true);
      active_[id] = Active{*out, n.title, n.body, true};
    }
  }
  // A service that showed it beside the old one instead: the old one goes, so the page's id names
  // one notification.
  if (before != 0 && before != *out) (void)notifier_->close(before);
}

void NotificationCenter::forget(std::map<int64_t, Active>::iterator it) {
  if (it->second.table_id) ids_.remove(static_cast<uint64_t>(it->first), ResourceKind::Notification);
  active_.erase(it);
}

void NotificationCenter::forget_closed() {
  for (uint32_t gone : notifier_->take_closed())
    for (auto it = active_.begin(); it != active_.end();) {
      auto next = std::next(it);
      if (it->second.service_id == gone) forget(it);
      it = next;
    }
}

void NotificationCenter::close(uint64_t rid) { withdraw(static_cast<int64_t>(rid)); }

void NotificationCenter::withdraw(int64_t page_id) {
  uint32_t id = 0;
  {
    MutexLock lock(mu_);
    auto it = active_.find(page_id);
    if (it == active_.end()) return;
    id = it->second.service_id;
    forget(it);
  }
  (void)notifier_->close(id);  // a notification the service no longer has is gone either way
}

OJson NotificationCenter::run(const std::string& cmd, const std::string& full, const Json& args) {
  using Handler = OJson (*)(NotificationCenter&, const std::string& full, const Json& args);
  constexpr Handler granted = [](NotificationCenter&, const std::string&, const Json&) {
    return OJson(kPermissionGranted);
  };
  constexpr Handler show_one = [](NotificationCenter& n, const std::string&, const Json& args) {
    const Json* o = args.is_object() && args.contains("options") ? &args["options"] : &args;
    n.show(*o);
    return OJson(nullptr);
  };
  constexpr Handler withdraw_listed = [](NotificationCenter& n, const std::string& full, const Json& args) {
    for (const Json& v : *list_of(args, "notifications", full)) {
      if (v.is_number_integer()) n.withdraw(v.get<int64_t>());
      else if (v.is_object() && v.contains("id") && v["id"].is_number_integer()) n.withdraw(v["id"].get<int64_t>());
    }
    return OJson(nullptr);
  };
  static const HandlerTable<Handler> commands = {
      {"is_permission_granted", [](NotificationCenter&, const std::string&, const Json&) { return OJson(true); }},
      {"request_permission", granted},
      {"permission_state", granted},
      {"check_permissions",
       [](NotificationCenter&, const std::string&, const Json&) { return OJson{{"display", kPermissionGranted}}; }},
      {"notify", show_one},
      {"show", show_one},
      {"batch",
       [](NotificationCenter& n, const std::string& full, const Json& args) {
         for (const Json& o : *list_of(args, "notifications", full)) n.show(o);
         return OJson(nullptr);
       }},
      {"get_active",
       [](NotificationCenter& n, const std::string&, const Json&) {
         MutexLock lock(n.mu_);
         n.forget_closed();
         OJson list = OJson::array();
         for (const auto& [id, a] : n.active_) {
           OJson o = OJson::object();
           o["id"] = id;
           o["title"] = a.title;
           o["body"] = a.body;
           list.push_back(std::move(o));
         }
         return list;
       }},
      {"remove_active",
       [](NotificationCenter& n, const std::string& full, const Json& args) {
         if (args.is_object() && args.contains("notifications")) return withdraw_listed(n, full, args);
         // Without a list: every notification still shown.
         std::vector<int64_t> ids;
         {
           MutexLock lock(n.mu_);
           n.forget_closed();
           for (const auto& [id, a] : n.active_) ids.push_back(id);
         }
         for (int64_t id : ids) n.withdraw(id);
         return OJson(nullptr);
       }},
      {"cancel", withdraw_listed},
      // Nothing is scheduled for later.
      {"get_pending", [](NotificationCenter&, const std::string&, const Json&) { return OJson::array(); }},
  };
  const Handler* run = commands.find(cmd);
  if (!run) fail(not_supported(full));
  return (*run)(*this, full, args);
}

}  // namespace velmo::plugins
