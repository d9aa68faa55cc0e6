#include "platform/opener.hpp"

#include <gio/gio.h>

#include <filesystem>

#include "core/glib_ptr.hpp"
#include "core/nul.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

constexpr const char* kNoHandler = "no handler";

enum class DbusOutcome { Asked, Unavailable };

// FileManager1.ShowItems on the session bus. Only a bus named in the environment is used: no
// bus is ever started for this.
DbusOutcome show_items(const Environment& env, const std::string& abs_path) {
  const auto addr = env.get("DBUS_SESSION_BUS_ADDRESS");
  if (!addr || addr->empty()) return DbusOutcome::Unavailable;
  GErrorPtr err;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) return DbusOutcome::Unavailable;
  GErrorPtr uri_err;
  GCharPtr uri(g_filename_to_uri(abs_path.c_str(), nullptr, uri_err.out()));
  if (!uri) return DbusOutcome::Unavailable;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.get());
  GErrorPtr call_err;
  GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, call_err.out()));
  if (reply) return DbusOutcome::Asked;
  // A browser that is slow to answer has still been asked; opening a second window would be worse.
  return g_error_matches(call_err.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? DbusOutcome::Asked
                                                                            : DbusOutcome::Unavailable;
}

class DesktopOpener final : public Opener {
 public:
  DesktopOpener(std::shared_ptr<Environment> env, std::shared_ptr<ProcessRunner> runner)
      : env_(std::move(env)), runner_(std::move(runner)) {}

 protected:
  Status show(const std::string& path) override {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    abs = abs.lexically_normal();
    if (show_items(*env_, abs.string()) == DbusOutcome::Asked) return Status::ok();

    std::filesystem::path folder = abs.has_parent_path() && abs != abs.root_path() ? abs.parent_path() : abs;
    SpawnSpec spec;
    spec.program = "xdg-open";
    spec.args = {folder.string()};
    Started s = runner_->start(spec);
    if (s.error) return Status::error(*s.error);
    return Status::ok();
  }

 public:
  Status open_uri(const std::string& uri) override {
    if (has_nul(uri)) return Status::error(nul_field_text("uri"));
    GErrorPtr err;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, err.out()))
      return Status::error(err ? err.message() : std::string(kNoHandler));
    return Status::ok();
  }

 private:
  std::shared_ptr<Environment> env_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace

Status Opener::reveal(const std::string& path) {
  if (has_nul(path)) return Status::error(nul_field_text("path"));
  return show(path);
}

std::shared_ptr<Opener> make_desktop_opener(std::shared_ptr<Environment> env, std::shared_ptr<ProcessRunner> runner) {
  return std::make_shared<DesktopOpener>(std::move(env), std::move(runner));
}

}  // namespace velmo::platform
