// Notifications over the session bus with GIO's synchronous calls; each call has its own time
// limit so a service that never answers cannot hold a command.
#include <gio/gio.h>

#include <mutex>

#include "core/glib_ptr.hpp"
#include "platform/notifier.hpp"

namespace velmo::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;

class GioNotifier final : public Notifier {
 public:
  NotifyOutcome notify(const DesktopNotification& n) override {
    NotifyOutcome out;
    GDBusConnection* bus = connection(out.error);
    if (!bus) return out;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GErrorPtr err;
    GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, n.icon.c_str(), n.title.c_str(), n.body.c_str(),
                      &actions, &hints, n.timeout_ms),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, err.out()));
    if (!reply) {
      out.error = err ? err.message() : "the notification service did not answer";
      return out;
    }
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    out.id = id;
    return out;
  }

  bool close(uint32_t id) override {
    std::string why;
    GDBusConnection* bus = connection(why);
    if (!bus) return false;
    GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, kInterface, "CloseNotification", g_variant_new("(u)", id), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    return reply != nullptr;
  }

 private:
  GDBusConnection* connection(std::string& why) {
    std::lock_guard lock(mu_);
    if (!bus_) {
      GErrorPtr err;
      bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
      if (!bus_) why = err ? err.message() : "no session bus";
    }
    return bus_.get();
  }

  std::mutex mu_;
  GObjectPtr<GDBusConnection> bus_;
};

}  // namespace

std::shared_ptr<Notifier> dbus_notifier() { return std::make_shared<GioNotifier>(); }

}  // namespace velmo::platform
