// Page shortcuts through the desktop portal's GlobalShortcuts interface, for Wayland sessions where
// no program may grab keys itself. The portal binds a session's whole set of shortcuts at once and
// answers each request later, through a Response signal of the request's own object; pressed and
// released shortcuts arrive as its Activated and Deactivated signals.
#include <map>
#include <set>

#include "core/format.hpp"
#include "core/glib_ptr.hpp"
#include "shell/shell_shortcut.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr const char* kRequestPrefix = "/org/freedesktop/portal/desktop/request/";

constexpr const char* kRefused = "shortcut {} was refused by the desktop portal ({})";
constexpr const char* kKept = "shortcut {} could not be let go by the desktop portal ({})";
constexpr const char* kCancelled = "cancelled";
constexpr const char* kFailed = "failed";
constexpr const char* kOtherResponse = "response {}";
constexpr const char* kNotBound = "not bound";
constexpr const char* kNoSession = "no session";
constexpr const char* kNoAnswer = "no answer in time";

// Modifier bits the portal tells apart; Mod4 is Super.
GdkModifierType portal_mods(GdkModifierType m) {
  unsigned out = m & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
  if (m & GDK_MOD4_MASK) out |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(out);
}

// The portal's trigger text: the modifiers in the order desktops write them, then the key's name.
std::string trigger_text(const ShortcutKey& k) {
  std::string out;
  if (k.mods & GDK_CONTROL_MASK) out += "CTRL+";
  if (k.mods & GDK_MOD1_MASK) out += "ALT+";
  if (k.mods & GDK_SHIFT_MASK) out += "SHIFT+";
  if (k.mods & GDK_SUPER_MASK) out += "LOGO+";
  const char* name = gdk_keyval_name(k.code);
  return out + (name ? name : "");
}

ShortcutKey portal_key(const std::string& text) {
  Accelerator a = parse_accelerator(text);
  return {a.keyval, portal_mods(a.mods)};
}

// The reason a request's Response code gives.
std::string response_reason(guint32 code) {
  if (code == 1) return kCancelled;
  if (code == 2) return kFailed;
  return core::format(kOtherResponse, code);
}

std::string joined_texts(const std::vector<PageShortcut>& list, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < list.size(); ++i) out += (out.empty() ? "" : ", ") + list[i].text;
  return out;
}

using SignalFn = std::function<void(GVariant* params)>;

// Subscribes `fn` to signal `member` of the portal's object `path`.
guint subscribe(GDBusConnection* bus, const char* iface, const char* member, const std::string& path, SignalFn fn) {
  auto holder = std::make_unique<SignalFn>(std::move(fn));
  return g_dbus_connection_signal_subscribe(
      bus, kPortalName, iface, member, path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
        (*static_cast<SignalFn*>(p))(params);
      },
      holder.release(), [](gpointer p) { std::unique_ptr<SignalFn>(static_cast<SignalFn*>(p)); });
}

// The answer of a method call: its reply (null on failure) and the error's text.
using ReplyFn = std::function<void(GVariant* reply, const std::string& error)>;

void call(GDBusConnection* bus, const std::string& path, const char* iface, const char* method, GVariant* params,
          const GVariantType* reply_type, ReplyFn fn) {
  auto holder = std::make_unique<ReplyFn>(std::move(fn));
  g_dbus_connection_call(
      bus, kPortalName, path.c_str(), iface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        std::unique_ptr<ReplyFn> fn(static_cast<ReplyFn*>(p));
        GErrorPtr err;
        GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, err.out()));
        if (err) g_dbus_error_strip_remote_error(err.get());
        (*fn)(reply.get(), reply ? std::string() : std::string(err ? err.message() : kFailed));
      },
      holder.release());
}

// A request's outcome: the Response code (-1 when the call itself failed), its results and, for a
// failed call, the error's text.
using ResponseFn = std::function<void(int code, GVariant* results, const std::string& error)>;

class PortalShortcuts final : public ShortcutBackend {
 public:
  PortalShortcuts(GDBusConnection* bus, ShortcutFamily& family, std::chrono::milliseconds answer_limit)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), family_(family), answer_limit_(answer_limit) {
    std::weak_ptr<bool> alive = alive_;
    for (bool press : {true, false}) {
      subs_.push_back(subscribe(bus_.get(), kShortcutsIface, press ? "Activated" : "Deactivated", kPortalPath,
                                [this, alive, press](GVariant* params) {
                                  if (!alive.expired()) on_key(params, press);
                                }));
    }
  }
  ~PortalShortcuts() override {
    for (guint s : subs_) g_dbus_connection_signal_unsubscribe(bus_.get(), s);
    if (session_closed_sub_) g_dbus_connection_signal_unsubscribe(bus_.get(), session_closed_sub_);
  }

  ShortcutKey parse(const std::string& text) override { return portal_key(text); }

  void take(const std::vector<PageShortcut>& all, size_t first_added, Done done) override {
    std::weak_ptr<bool> alive = alive_;
    const std::string added = joined_texts(all, first_added);
    with_session([this, alive, all, first_added, added, done](const std::string& error) {
      if (alive.expired()) return;
      if (!error.empty()) return done(core::format(kRefused, added, error));
      bind(all, [this, alive, all, first_added, added, done](int code, GVariant* results, const std::string& error) {
        if (alive.expired()) return;
        if (code != 0) return done(core::format(kRefused, added, code < 0 ? error : response_reason(code)));
        // The portal answers the shortcuts it bound; one it left out is refused, and the set goes
        // back to what it was.
        std::set<std::string> bound = bound_ids(results);
        for (size_t i = first_added; i < all.size(); ++i) {
          if (bound.count(trigger_text(all[i].key))) continue;
          std::vector<PageShortcut> before(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(first_added));
          std::string refused = core::format(kRefused, all[i].text, kNotBound);
          return set_to(before, [done, refused](const std::string&) { done(refused); });
        }
        remember(all);
        done({});
      });
    });
  }

  void release(const std::vector<PageShortcut>& removed, const std::vector<PageShortcut>& kept, Done done) override {
    std::weak_ptr<bool> alive = alive_;
    const std::string texts = joined_texts(removed);
    set_to(kept, [alive, texts, done](const std::string& error) {
      if (alive.expired()) return;
      done(error.empty() ? std::string() : core::format(kKept, texts, error));
    });
  }

 private:
  // Makes `wanted` the bound set: binds it again, or closes the session when it is empty. `done`
  // gets the reason when the portal kept the old set.
  void set_to(const std::vector<PageShortcut>& wanted, std::function<void(const std::string& error)> done) {
    if (session_.empty()) return done({});
    if (wanted.empty()) return close_session([done] { done({}); });
    std::weak_ptr<bool> alive = alive_;
    bind(wanted, [this, alive, wanted, done](int code, GVariant*, const std::string& error) {
      if (alive.expired()) return;
      if (code != 0) return done(code < 0 ? error : response_reason(code));
      remember(wanted);
      done({});
    });
  }

  void remember(const std::vector<PageShortcut>& bound) {
    by_id_.clear();
    for (const PageShortcut& s : bound) by_id_[trigger_text(s.key)] = s.key;
  }

  static std::set<std::string> bound_ids(GVariant* results) {
    std::set<std::string> out;
    GPtr<GVariant, g_variant_unref> list(
        results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr);
    if (!list) return out;
    GVariantIter it;
    g_variant_iter_init(&it, list.get());
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
      out.insert(id);
      g_variant_unref(props);
    }
    return out;
  }

  void on_key(GVariant* params, bool press) {
    const gchar *session = nullptr, *id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
    g_variant_unref(options);
    if (session_.empty() || session_ != session) return;
    auto it = by_id_.find(id);
    if (it != by_id_.end()) family_.key_event(it->second.code, it->second.mods, press);
  }

  // Runs `then` once a session is open (an empty text) or could not be opened (the reason).
  void with_session(std::function<void(const std::string& error)> then) {
    if (!session_.empty()) return then({});
    std::weak_ptr<bool> alive = alive_;
    const std::string token = next_token(), session_token = next_token();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &opts), token,
            [this, alive, then](int code, GVariant* results, const std::string& error) {
              if (alive.expired()) return;
              if (code != 0) return then(code < 0 ? error : response_reason(code));
              // The handle comes as a string, from some portals as an object path.
              GPtr<GVariant, g_variant_unref> handle(results ? g_variant_lookup_value(results, "session_handle", nullptr)
                                                             : nullptr);
              if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
                return then(kNoSession);
              session_ = g_variant_get_string(handle.get(), nullptr);
              // The desktop may end the session itself; the next registration opens another.
              session_closed_sub_ = subscribe(bus_.get(), kSessionIface, "Closed", session_, [this, alive](GVariant*) {
                if (alive.expired()) return;
                forget_session();
              });
              then({});
            });
  }

  // Closes the session; `then` runs once the portal has answered (a session it already ended
  // answers with an error, and is closed all the same).
  void close_session(std::function<void()> then) {
    call(bus_.get(), session_, kSessionIface, "Close", nullptr, nullptr,
         [then](GVariant*, const std::string&) { then(); });
    forget_session();
  }

  void forget_session() {
    if (session_closed_sub_) g_dbus_connection_signal_unsubscribe(bus_.get(), session_closed_sub_);
    session_closed_sub_ = 0;
    session_.clear();
    by_id_.clear();
  }

  void bind(const std::vector<PageShortcut>& set, ResponseFn done) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const PageShortcut& s : set) {
      const std::string trigger = trigger_text(s.key);
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.text.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&list, "(sa{sv})", trigger.c_str(), &props);
    }
    const std::string token = next_token();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &opts), token,
            std::move(done));
  }

  // Calls a method of the interface whose options carry `token` as the request's handle token,
  // and hands on the request's Response.
  void request(const char* method, GVariant* params, const std::string& token, ResponseFn done) {
    struct Pending {
      GDBusConnection* bus;
      guint sub = 0;
      guint timer = 0;
      std::string path;  // the request's object
      bool over = false;
      ResponseFn done;
      void finish(int code, GVariant* results, const std::string& error) {
        if (over) return;
        over = true;
        if (sub) g_dbus_connection_signal_unsubscribe(bus, sub);
        sub = 0;
        if (timer) g_source_remove(timer);
        timer = 0;
        done(code, results, error);
      }
    };
    auto pending = std::make_shared<Pending>();
    pending->bus = bus_.get();
    pending->done = std::move(done);
    // The subscription holds the request until its Response (or the call's failure) ends it.
    auto listen = [pending](const std::string& path) {
      pending->path = path;
      pending->sub = subscribe(pending->bus, kRequestIface, "Response", path, [pending](GVariant* params) {
        std::shared_ptr<Pending> p = pending;  // outlives the subscription this runs in
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 code = 0;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &code, &results);
        GPtr<GVariant, g_variant_unref> hold(results);
        p->finish(static_cast<int>(code), results, {});
      });
    };
    // The request's object is known before the call (the bus name and the token), so its Response
    // cannot slip past; a portal that names another object is listened to there.
    const std::string expected = request_path(token);
    listen(expected);
    // A request left unanswered is closed, so the portal drops it, and refused.
    pending->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(answer_limit_.count()),
        [](gpointer data) -> gboolean {
          auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
          p->timer = 0;
          call(p->bus, p->path, kRequestIface, "Close", nullptr, nullptr, [](GVariant*, const std::string&) {});
          std::shared_ptr<Pending> keep = p;
          keep->finish(-1, nullptr, kNoAnswer);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Pending>(pending), [](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
    call(bus_.get(), kPortalPath, kShortcutsIface, method, params, G_VARIANT_TYPE("(o)"),
         [pending, listen, expected](GVariant* reply, const std::string& error) {
           if (!reply) return pending->finish(-1, nullptr, error);
           const gchar* handle = nullptr;
           g_variant_get(reply, "(&o)", &handle);
           if (pending->over || expected == handle) return;
           g_dbus_connection_signal_unsubscribe(pending->bus, pending->sub);
           listen(handle);
         });
  }

  std::string next_token() { return core::format("velmo{}", ++tokens_); }

  std::string request_path(const std::string& token) const {
    std::string sender = g_dbus_connection_get_unique_name(bus_.get());
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
      if (c == '.') c = '_';
    return kRequestPrefix + sender + "/" + token;
  }

  GObjectPtr<GDBusConnection> bus_;
  ShortcutFamily& family_;
  std::chrono::milliseconds answer_limit_;
  std::vector<guint> subs_;
  std::string session_;  // the open session's handle, empty when none is open
  guint session_closed_sub_ = 0;
  std::map<std::string, ShortcutKey> by_id_;  // the bound shortcuts by their id (the trigger)
  unsigned tokens_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::string portal_trigger(const std::string& text) { return trigger_text(portal_key(text)); }

std::unique_ptr<ShortcutBackend> portal_shortcut_backend(GDBusConnection* bus, ShortcutFamily& family,
                                                        std::chrono::milliseconds answer_limit) {
  return std::make_unique<PortalShortcuts>(bus, family, answer_limit);
}

void find_shortcut_portal(std::function<void(GDBusConnection* bus)> found) {
  using Found = std::function<void(GDBusConnection*)>;
  auto holder = std::make_unique<Found>(std::move(found));
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Found> held(static_cast<Found*>(p));
        GObjectPtr<GDBusConnection> bus(g_bus_get_finish(res, nullptr));
        if (!bus) return (*held)(nullptr);
        GDBusConnection* conn = bus.get();
        // A portal without the interface answers the property's lookup with an error.
        call(conn, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", kShortcutsIface, "version"), G_VARIANT_TYPE("(v)"),
             [bus = std::shared_ptr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(conn)), unref_gobject),
              found = std::move(*held)](GVariant* reply, const std::string&) {
               guint32 version = 0;
               if (reply) {
                 GVariant* v = nullptr;
                 g_variant_get(reply, "(v)", &v);
                 if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(v);
                 g_variant_unref(v);
               }
               found(version >= 1 ? bus.get() : nullptr);
             });
      },
      holder.release());
}

}  // namespace velmo::shell
