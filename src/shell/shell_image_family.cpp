// The `image` family: pictures a page hands to the shell (raw RGBA, encoded bytes or a file), kept
// as RGBA under a resource id until `resources|close`. Decoding goes through gdk-pixbuf.
#include <stdexcept>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/runtime.hpp"
#include "platform/platform.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"
#include "shell/shell_shortcut.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr const char* kImageNotFound = "image not found: {}";
constexpr const char* kImageTooLarge = "image too large: {}x{} (at most {} pixels)";
constexpr const char* kRgbaLength = "rgba holds {} bytes, {}x{} needs {}";
constexpr const char* kImageDecode = "failed to decode image: {}";
constexpr const char* kImageRef = "{}: `{}` must be an image's rid, a file's path or the file's bytes";
constexpr const char* kPicturesTooLarge = "the pictures one call names hold more than {} pixels in all";
constexpr const char* kPictureNotRead = "picture file {} was not read before the command ran";
// What a page may hand over or decode: large enough for any icon or screenshot, small enough that
// a crafted header cannot make the shell allocate gigabytes. The pictures one call names by file
// hold at most as many pixels together.
constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

void check_dimensions(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0 || w * h > kMaxPixels) fail(core::format(kImageTooLarge, w, h, kMaxPixels));
}

// Decodes with the size known before any pixel buffer exists.
ShellImage decode(const uint8_t* data, size_t size) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  bool too_large = false;
  int seen_w = 0, seen_h = 0;
  struct Guard {
    bool* too_large;
    int *w, *h;
  } guard{&too_large, &seen_w, &seen_h};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer p) {
                     auto* g = static_cast<Guard*>(p);
                     *g->w = w;
                     *g->h = h;
                     if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels) {
                       *g->too_large = true;
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &guard);
  GErrorPtr err;
  bool ok = gdk_pixbuf_loader_write(loader.get(), data, size, err.out());
  GErrorPtr close_err;
  bool closed = gdk_pixbuf_loader_close(loader.get(), close_err.out());
  g_signal_handlers_disconnect_by_data(loader.get(), &guard);
  if (too_large) fail(core::format(kImageTooLarge, seen_w, seen_h, kMaxPixels));
  if (!ok || !closed) {
    const GErrorPtr& e = err ? err : close_err;
    fail(core::format(kImageDecode, e ? e.message() : "unknown format"));
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pb) fail(core::format(kImageDecode, "no picture"));
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb))
                                                          : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0));
  ShellImage img;
  img.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  img.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* px = gdk_pixbuf_read_pixels(rgba.get());
  img.rgba.reserve(size_t{img.width} * img.height * 4);
  for (uint32_t y = 0; y < img.height; ++y)
    img.rgba.insert(img.rgba.end(), px + size_t(y) * stride, px + size_t(y) * stride + size_t{img.width} * 4);
  return img;
}

}  // namespace

PicturesRead read_picture_files(const std::vector<PictureFile>& files) {
  PicturesRead out;
  uint64_t pixels = 0;
  for (const PictureFile& f : files) {
    if (out.count(f.given)) continue;
    PictureRead& r = out[f.given];
    try {
      if (!f.resolved) fail(core::format(config::kForbiddenPath, f.given));
      const std::string bytes = plugins::read_regular(*f.resolved, f.given, plugins::kMaxPictureFileBytes, false);
      ShellImage img = decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      pixels += uint64_t{img.width} * img.height;
      if (pixels > kMaxPixels) fail(core::format(kPicturesTooLarge, kMaxPixels));
      r.image = std::move(img);
    } catch (const CommandError& e) {
      r.error = e.what();
    }
  }
  return out;
}

ShellImage DesktopShell::read_image_file(const std::string& given) {
  // The file was read before the command ran (run_after_picture_reads): never here, where a pipe
  // or a huge file would hold the window.
  if (pictures_read_) {
    if (auto it = pictures_read_->find(given); it != pictures_read_->end()) {
      if (!it->second.image) fail(it->second.error);
      return *it->second.image;
    }
  }
  throw std::logic_error(core::format(kPictureNotRead, given));
}

std::vector<std::string> DesktopShell::picture_files(const config::PluginKey& key, const std::string& full,
                                                     const Json& args) {
  std::vector<std::string> files;
  if (key.family == "image") {
    if (key.command != "from_path") return files;
    std::string path = plugins::fs_target(args, full, *dispatcher_.platform().env);
    if (has_nul(path)) fail(core::format(kNulFieldText, "path"));
    files.push_back(std::move(path));
    return files;
  }
  if (key.family != "tray" && key.family != "menu") return files;
  // Icons named by path, wherever the arguments hold them (the options of a new tray or menu item,
  // nested items, set_icon). One with a NUL is refused where it is used, before any lookup.
  std::vector<const Json*> todo{&args};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      for (const Json& x : *v) todo.push_back(&x);
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (it.key() == "icon" && it.value().is_string()) {
          const std::string& path = it.value().get_ref<const std::string&>();
          if (!has_nul(path)) files.push_back(path);
        } else {
          todo.push_back(&it.value());
        }
      }
    }
  }
  return files;
}

ShellImage DesktopShell::image_arg(const Json& args, const char* field, const std::string& full) {
  ArgReader a(args, full);
  const Json* v = args.is_object() && args.contains(field) ? &args[field] : nullptr;
  if (v && v->is_number_unsigned()) {
    const uint64_t rid = a.u64(field);
    auto it = images_.find(rid);
    if (it == images_.end()) fail(core::format(kImageNotFound, rid));
    return it->second;
  }
  if (v && v->is_string()) {
    const std::string given = a.text(field);
    if (has_nul(given)) fail(core::format(kNulFieldText, field));
    return read_image_file(given);
  }
  if (v && v->is_array()) {
    std::vector<uint8_t> bytes = a.u8_list(field);
    return decode(bytes.data(), bytes.size());
  }
  fail(core::format(kImageRef, full, field));
}

std::optional<OJson> DesktopShell::run_image_family(const config::PluginKey& key, const std::string& full,
                                                    const Json& args) {
  ArgReader a(args, full);
  const std::string& c = key.command;
  auto keep = [this](ShellImage img) {
    const uint64_t rid = resources_.add(plugins::ResourceKind::Image);
    images_[rid] = std::move(img);
    return OJson(rid);
  };
  if (c == "new") {
    std::vector<uint8_t> rgba = a.u8_list("rgba");
    uint32_t w = a.req("width", val::u32), h = a.req("height", val::u32);
    check_dimensions(w, h);
    const uint64_t need = uint64_t{w} * h * 4;
    if (rgba.size() != need) fail(core::format(kRgbaLength, rgba.size(), w, h, need));
    return keep(ShellImage{std::move(rgba), w, h});
  }
  if (c == "from_bytes") {
    std::vector<uint8_t> bytes = a.u8_list("bytes");
    return keep(decode(bytes.data(), bytes.size()));
  }
  if (c == "from_path") return keep(read_image_file(plugins::fs_target(args, full, *dispatcher_.platform().env)));
  if (c == "rgba" || c == "size") {
    const uint64_t rid = a.u64("rid");
    auto it = images_.find(rid);
    if (it == images_.end()) fail(core::format(kImageNotFound, rid));
    if (c == "rgba") return OJson(it->second.rgba);
    OJson o = OJson::object();
    o["width"] = it->second.width;
    o["height"] = it->second.height;
    return o;
  }
  return std::nullopt;
}

void DesktopShell::close_resource(uint64_t rid) {
  const auto kind = resources_.remove(rid);
  if (!kind) return;
  switch (*kind) {
    case plugins::ResourceKind::Image:
      images_.erase(rid);
      break;
    case plugins::ResourceKind::Menu:
      if (menus_.erase(rid)) menus_changed();
      break;
    case plugins::ResourceKind::Tray:
      trays_.erase(rid);
      break;
    case plugins::ResourceKind::Fetch:
    case plugins::ResourceKind::Update:
      net().close(rid, *kind);
      break;
    case plugins::ResourceKind::Notification:
      // Withdrawing asks the desktop's notification service, which the UI thread does not wait for.
      // Counted like a command in flight: the shell waits for it before it goes away.
      (void)Runtime::get().blocking([this, rid, held = dispatcher_.count_in_flight()] {
        (void)held;
        net().close(rid, plugins::ResourceKind::Notification);
      });
      break;
    case plugins::ResourceKind::Shortcut:
      if (shortcuts_) shortcuts_->drop_shortcut(rid);
      break;
  }
}

}  // namespace velmo::shell
