// Notifications reach the session's notification service: a small service of the test's own,
// owning org.freedesktop.Notifications on the session bus of tests/run-session.sh.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "plugins/notification.hpp"
#include "platform/notifier.hpp"

namespace velmo::shell {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

struct Seen {
  std::string app, icon, title, body;
  uint32_t id;
};

class NotificationService {
 public:
  NotificationService() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ready_; });
  }
  ~NotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<Seen> shown() {
    std::lock_guard l(mu_);
    return shown_;
  }
  std::vector<uint32_t> closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_p) {
    auto* self = static_cast<NotificationService*>(self_p);
    std::lock_guard l(self->mu_);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app, *icon, *title, *body;
      guint32 replaces;
      gint32 timeout;
      GVariantIter *actions, *hints;
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints, &timeout);
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      uint32_t id = static_cast<uint32_t>(self->shown_.size() + 41);
      self->shown_.push_back({app, icon, title, body, id});
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else {
      guint32 id;
      g_variant_get(params, "(u)", &id);
      self->closed_.push_back(id);
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {nullptr}};
    guint reg = bus ? g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                        &vtable, this, nullptr, nullptr)
                    : 0;
    GVariant* r = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                      : nullptr;
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(r);
    }
    {
      std::lock_guard l(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (reg) g_dbus_connection_unregister_object(bus, reg);
    g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, owned_ = false;
  std::vector<Seen> shown_;
  std::vector<uint32_t> closed_;
};

TEST(DesktopNotifications, ShownAndWithdrawnThroughTheSessionService) {
  NotificationService service;
  ASSERT_TRUE(service.owned()) << "could not own the notification service's name";
  NotificationCenter center(platform::dbus_notifier(), "Velmo Agent");

  EXPECT_EQ(center.run("is_permission_granted", "plugin:notification|is_permission_granted", Json::object()), true);
  EXPECT_EQ(center.run("request_permission", "plugin:notification|request_permission", Json::object()), "granted");

  center.run("notify", "plugin:notification|notify",
             {{"options", {{"id", 7}, {"title", "Build done"}, {"body", "All green"}, {"icon", "dialog-information"}}}});
  center.run("batch", "plugin:notification|batch", {{"notifications", {{{"title", "Second"}}}}});
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app, "Velmo Agent");
  EXPECT_EQ(shown[0].title, "Build done");
  EXPECT_EQ(shown[0].body, "All green");
  EXPECT_EQ(shown[0].icon, "dialog-information");
  EXPECT_EQ(shown[1].title, "Second");

  // The page cancels by its own id; the service gets the id it gave.
  center.run("cancel", "plugin:notification|cancel", {{"notifications", {7, 99}}});
  EXPECT_EQ(service.closed(), std::vector<uint32_t>{shown[0].id});

  EXPECT_EQ(std::string([&] {
              try {
                center.run("create_channel", "plugin:notification|create_channel", Json::object());
              } catch (const CommandError& e) {
                return std::string(e.what());
              }
              return std::string();
            }()),
            "plugin:notification|create_channel is not supported on this platform");
}

TEST(DesktopNotifications, NoServiceIsAClearError) {
  // Nobody owns the name once the service above is gone.
  NotificationCenter center(platform::dbus_notifier(), "Velmo Agent");
  try {
    center.run("notify", "plugin:notification|notify", {{"options", {{"title", "x"}}}});
    ADD_FAILURE() << "a notification without a service reported success";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to show the notification: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace velmo::shell
