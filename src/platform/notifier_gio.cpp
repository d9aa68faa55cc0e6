// Notifications over the session bus with GIO's synchronous calls; each call has its own time
// limit so a service that never answers cannot hold a command.
#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

#include "core/glib_ptr.hpp"
#include "core/thread_annotations.hpp"
#include "platform/notifier.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;

class GioNotifier final : public Notifier {
 public:
  ~GioNotifier() override {
    if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  }

  Result<uint32_t> notify(const DesktopNotification& n) override {
    auto bus = connection();
    if (!bus) return bus.status();
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GErrorPtr err;
    GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        *bus, kBusName, kObjectPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), n.replaces_id, n.icon.c_str(), n.title.c_str(),
                      n.body.c_str(), &actions, &hints, n.timeout_ms),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, err.out()));
    if (!reply) return Status::error(err ? err.message() : "the notification service did not answer");
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    note_service_owner(*bus);
    return uint32_t{id};
  }

  std::vector<uint32_t> take_closed() override EXCLUDES(mu_) {
    if (!connection()) return {};
    MutexLock lock(mu_);
    // The bus queues its signals on our own context; running it here hands them over.
    while (g_main_context_iteration(signals_.get(), FALSE)) {
    }
    return std::exchange(closed_, {});
  }

  Status close(uint32_t id) override {
    auto bus = connection();
    if (!bus) return bus.status();
    GErrorPtr err;
    GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        *bus, kBusName, kObjectPath, kInterface, "CloseNotification", g_variant_new("(u)", id), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, err.out()));
    if (!reply) return Status::error(err ? err.message() : "the notification service did not answer");
    return Status::ok();
  }

 private:
  // The session bus, connected on first use.
  Result<GDBusConnection*> connection() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!bus_) {
      GErrorPtr err;
      bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
      if (!bus_) return Status::error(err ? err.message() : "no session bus");
      // Closed notifications are collected on a context of our own, read when asked for: no
      // thread has to run a loop for them.
      signals_.reset(g_main_context_new());
      g_main_context_push_thread_default(signals_.get());
      subscription_ = g_dbus_connection_signal_subscribe(
          bus_.get(), nullptr, kInterface, "NotificationClosed", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          on_closed, this, nullptr);
      g_main_context_pop_thread_default(signals_.get());
    }
    return bus_.get();
  }

  // The unique bus name of the service that showed our notifications: any client of the bus may
  // send a signal that looks like the service's, and only the service's own count.
  void note_service_owner(GDBusConnection* bus) EXCLUDES(mu_) {
    GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        nullptr));
    if (!reply) return;
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    MutexLock lock(mu_);
    owner_ = owner ? owner : "";
  }

  // The NotificationClosed signal. It is delivered only while take_closed runs the context, so
  // mu_ is held, which the analysis cannot see through GLib.
  static void on_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer self_p) NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<GioNotifier*>(self_p);
    if (!sender || self->owner_.empty() || self->owner_ != sender) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    self->closed_.push_back(id);
  }

  Mutex mu_;
  GObjectPtr<GDBusConnection> bus_ GUARDED_BY(mu_);
  GPtr<GMainContext, g_main_context_unref> signals_ GUARDED_BY(mu_);
  guint subscription_ GUARDED_BY(mu_) = 0;
  std::vector<uint32_t> closed_ GUARDED_BY(mu_);  // filled while take_closed runs the context
  std::string owner_ GUARDED_BY(mu_);             // the service's unique name, once it answered
};

}  // namespace

std::shared_ptr<Notifier> dbus_notifier() { return std::make_shared<GioNotifier>(); }

}  // namespace velmo::platform
