#include "platform/opener.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/nul.hpp"
#include "platform/process.hpp"

namespace velmo::platform {

namespace {

std::mutex g_mu;
RevealFn g_fake;

enum class DbusOutcome { Asked, Unavailable };

// FileManager1.ShowItems on the session bus. Only a bus named in the environment is used: no
// bus is ever started for this.
DbusOutcome show_items(const std::string& abs_path) {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr || !*addr) return DbusOutcome::Unavailable;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return DbusOutcome::Unavailable;
  }
  gchar* uri = g_filename_to_uri(abs_path.c_str(), nullptr, &err);
  if (!uri) {
    g_clear_error(&err);
    g_object_unref(bus);
    return DbusOutcome::Unavailable;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return DbusOutcome::Asked;
  }
  // A browser that is slow to answer has still been asked; opening a second window would be worse.
  bool timed_out = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_clear_error(&err);
  return timed_out ? DbusOutcome::Asked : DbusOutcome::Unavailable;
}

}  // namespace

void set_reveal_backend_for_tests(RevealFn fn) {
  std::lock_guard lk(g_mu);
  g_fake = std::move(fn);
}

std::optional<std::string> reveal_in_file_browser(const std::string& path) {
  // The browser would be shown the text before the NUL, not the path that was asked for.
  if (has_nul(path)) return nul_field_text("path");
  {
    std::lock_guard lk(g_mu);
    if (g_fake) return g_fake(path);
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  abs = abs.lexically_normal();
  if (show_items(abs.string()) == DbusOutcome::Asked) return std::nullopt;

  std::filesystem::path folder = abs.has_parent_path() && abs != abs.root_path() ? abs.parent_path() : abs;
  SpawnSpec spec;
  spec.program = "xdg-open";
  spec.args = {folder.string()};
  Started s = spawn_detached(spec);
  if (s.error) return s.error;
  return std::nullopt;
}

}  // namespace velmo::platform
