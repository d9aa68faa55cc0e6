// Notifications reach the session's notification service: a small service of the test's own,
// owning org.freedesktop.Notifications on the session bus of tests/run-session.sh.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/glib_ptr.hpp"
#include "plugins/notification.hpp"
#include "platform/notifier.hpp"

using namespace velmo::core;

namespace velmo::plugins {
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
  // What the desktop shows now, by id.
  std::set<uint32_t> on_screen() {
    std::lock_guard l(mu_);
    return on_screen_;
  }
  // The desktop closes a notification (the user dismissed it): reason 2.
  void dismiss(uint32_t id) {
    {
      std::lock_guard l(mu_);
      on_screen_.erase(id);
    }
    announce_closed(id, 2);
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
      // A notification still shown is replaced in place and keeps its id, as the desktop's do.
      uint32_t id = replaces != 0 && self->on_screen_.count(replaces) ? replaces : self->next_id_++;
      self->shown_.push_back({app, icon, title, body, id});
      self->on_screen_.insert(id);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else {
      guint32 id;
      g_variant_get(params, "(u)", &id);
      self->closed_.push_back(id);
      self->on_screen_.erase(id);
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->announce_closed(id, 3);
    }
  }

  void announce_closed(uint32_t id, uint32_t reason) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, reason), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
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
      owned_ = code == 1 || code == 4;  // primary owner, or already (an earlier service of this run)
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
  uint32_t next_id_ = 41;
  std::set<uint32_t> on_screen_;
  std::vector<Seen> shown_;
  std::vector<uint32_t> closed_;
};

TEST(DesktopNotifications, ShownAndWithdrawnThroughTheSessionService) {
  NotificationService service;
  ASSERT_TRUE(service.owned()) << "could not own the notification service's name";
  ResourceTable ids;
  NotificationCenter center(platform::dbus_notifier(), "Velmo Agent", ids);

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

// Waits until get_active lists `n` notifications (the desktop's signals arrive on their own time).
Json active_until(NotificationCenter& center, size_t n) {
  Json list;
  for (int i = 0; i < 200; ++i) {
    list = Json::parse(center.run("get_active", "plugin:notification|get_active", Json::object()).dump());
    if (list.size() == n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return list;
}

TEST(DesktopNotifications, ActiveUntilTheDesktopClosesThem) {
  NotificationService service;
  ASSERT_TRUE(service.owned()) << "could not own the notification service's name";
  ResourceTable ids;
  NotificationCenter center(platform::dbus_notifier(), "Velmo Agent", ids);
  center.run("notify", "plugin:notification|notify", {{"options", {{"id", 7}, {"title", "One"}, {"body", "b1"}}}});
  center.run("notify", "plugin:notification|notify", {{"options", {{"id", 8}, {"title", "Two"}}}});
  center.run("notify", "plugin:notification|notify", {{"options", {{"title", "No id"}}}});
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 3u);

  // The listed entry titled `title` (the list is in the order of the ids).
  auto titled = [](const Json& list, const std::string& title) {
    for (const Json& e : list)
      if (e["title"] == title) return e;
    return Json();
  };
  Json list = active_until(center, 3);
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(titled(list, "One")["id"], 7) << list;
  EXPECT_EQ(titled(list, "One")["body"], "b1");
  EXPECT_EQ(titled(list, "Two")["id"], 8);
  // Where the page gave none, the id is one of the shell's resource ids.
  ASSERT_TRUE(titled(list, "No id")["id"].is_number_unsigned()) << list;
  EXPECT_EQ(ids.kind(titled(list, "No id")["id"].get<uint64_t>()), ResourceKind::Notification);

  // The user dismisses the first on the desktop: it is no longer active.
  service.dismiss(shown[0].id);
  list = active_until(center, 2);
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_TRUE(titled(list, "One").is_null()) << list;

  // remove_active with a list withdraws those; without one, all the rest.
  center.run("remove_active", "plugin:notification|remove_active", {{"notifications", {{{"id", 8}}}}});
  EXPECT_EQ(service.closed(), std::vector<uint32_t>{shown[1].id});
  center.run("remove_active", "plugin:notification|remove_active", Json::object());
  EXPECT_EQ(service.closed(), (std::vector<uint32_t>{shown[1].id, shown[2].id}));
  EXPECT_EQ(active_until(center, 0), Json::array());
  EXPECT_EQ(ids.size(), 0u) << "a withdrawn notification kept its id";
}

TEST(DesktopNotifications, AnIdThePageChoseIsNeverGivenToAnother) {
  NotificationService service;
  ASSERT_TRUE(service.owned()) << "could not own the notification service's name";
  ResourceTable ids;
  NotificationCenter center(platform::dbus_notifier(), "Velmo Agent", ids);
  // The page takes the number the table would hand out next; the notification without an id of
  // its own must not replace it in the list.
  const uint64_t next = ids.add(ResourceKind::Image) + 1;
  center.run("notify", "plugin:notification|notify", {{"options", {{"id", next}, {"title", "Chosen"}}}});
  center.run("notify", "plugin:notification|notify", {{"options", {{"title", "Given"}}}});
  Json list = active_until(center, 2);
  ASSERT_EQ(list.size(), 2u) << list;
  // In the order of their ids: the page's first, then the one given after it.
  EXPECT_EQ(list[0]["id"], next);
  EXPECT_EQ(list[0]["title"], "Chosen");
  EXPECT_EQ(list[1]["title"], "Given");
  ASSERT_TRUE(list[1]["id"].is_number_unsigned()) << list;

  // Closed as a resource, the given one is withdrawn from the desktop.
  const uint64_t given = list[1]["id"].get<uint64_t>();
  ASSERT_EQ(ids.remove(given), ResourceKind::Notification);
  center.close(given);
  EXPECT_EQ(service.closed(), std::vector<uint32_t>{service.shown()[1].id});
  EXPECT_EQ(active_until(center, 1)[0]["title"], "Chosen");
}

TEST(DesktopNotifications, ShowingAnIdTwiceReplacesTheShownOneAndCancelRemovesIt) {
  NotificationService service;
  ASSERT_TRUE(service.owned()) << "could not own the notification service's name";
  ResourceTable ids;
  NotificationCenter center(platform::dbus_notifier(), "Velmo Agent", ids);
  center.run("notify", "plugin:notification|notify", {{"options", {{"id", 50}, {"title", "Downloading"}}}});
  center.run("notify", "plugin:notification|notify", {{"options", {{"id", 50}, {"title", "Downloaded"}}}});
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].id, shown[0].id) << "the second was shown beside the first";
  EXPECT_EQ(service.on_screen(), std::set<uint32_t>{shown[0].id});
  Json list = active_until(center, 1);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["title"], "Downloaded");

  center.run("cancel", "plugin:notification|cancel", {{"notifications", {50}}});
  EXPECT_TRUE(service.on_screen().empty());
  EXPECT_EQ(active_until(center, 0), Json::array());
}

// A signal that says a notification closed, sent by another client of the bus (not the service).
void foreign_closed_signal(uint32_t id) {
  GErrorPtr err;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  ASSERT_TRUE(address) << err.message();
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out()));
  ASSERT_TRUE(bus) << err.message();
  g_dbus_connection_emit_signal(bus.get(), nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
  // A round trip to the bus after it: the signal has been passed on before anything sent later.
  GPtr<GVariant, g_variant_unref> pong(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err.out()));
  ASSERT_TRUE(pong) << err.message();
}

TEST(DesktopNotifications, ClosedSignalsFromAnotherBusClientAreIgnored) {
  NotificationService service;
  ASSERT_TRUE(service.owned()) << "could not own the notification service's name";
  ResourceTable ids;
  NotificationCenter center(platform::dbus_notifier(), "Velmo Agent", ids);
  center.run("notify", "plugin:notification|notify", {{"options", {{"id", 7}, {"title", "Kept"}}}});
  center.run("notify", "plugin:notification|notify", {{"options", {{"id", 8}, {"title", "Dismissed"}}}});
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_EQ(active_until(center, 2).size(), 2u);
  foreign_closed_signal(shown[0].id);
  // The service's own signal, sent after the forged one, arrives after it.
  service.dismiss(shown[1].id);
  Json list = active_until(center, 1);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["id"], 7);
  EXPECT_EQ(service.on_screen(), std::set<uint32_t>{shown[0].id});
}

TEST(DesktopNotifications, NoServiceIsAClearError) {
  // Nobody owns the name once the service above is gone.
  ResourceTable ids;
  NotificationCenter center(platform::dbus_notifier(), "Velmo Agent", ids);
  try {
    center.run("notify", "plugin:notification|notify", {{"options", {{"title", "x"}}}});
    ADD_FAILURE() << "a notification without a service reported success";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to show the notification: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace velmo::plugins
