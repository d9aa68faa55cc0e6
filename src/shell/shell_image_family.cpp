// The `image` family: pictures a page hands to the shell (raw RGBA, encoded bytes or a file), kept
// as RGBA under a resource id until `resources|close`. Decoding goes through gdk-pixbuf.
#include <algorithm>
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
constexpr const char* kFormatNotSized = "{} pictures are not decoded here: their size is known only once they are decoded";
// What a page may hand over or decode: large enough for any icon or screenshot, small enough that
// a crafted header cannot make the shell allocate gigabytes. The pictures one call names by file
// hold at most as many pixels together.
constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

void check_dimensions(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0 || w * h > kMaxPixels) fail(core::format(kImageTooLarge, w, h, kMaxPixels));
}

// The formats whose loaders read the size from the header and stop when asked for 0x0 pixels
// before they allocate (or, for XPM, whose pixels are bounded by the file's own bytes). Formats
// that wrap other pictures (Mac icons, animated cursors, QuickTime) decode what they wrap before
// any size is known, and are not decoded here.
constexpr const char* kSizedFormats[] = {"png", "jpeg", "gif", "bmp", "ico", "tiff", "pnm", "tga", "xbm", "xpm", "svg"};

// A loader fed a slice at a time. Its header's size is judged as soon as it is read: a picture past
// the bound (or any picture, when only its size is wanted) is stopped there, by asking for a size of
// 0x0, which makes every loader above stop before it allocates (a smaller size is not enough: some
// loaders decode at full size and scale afterwards), and nothing more is fed to it.
struct Feed {
  GObjectPtr<GdkPixbufLoader> loader{gdk_pixbuf_loader_new()};
  bool header_only = false;
  bool sized = false;
  bool too_large = false;
  int w = 0, h = 0;
  GErrorPtr err, close_err;
  bool ok = true;
  bool closed = false;
  bool refused_format = false;
  std::string format;

  Feed(const uint8_t* data, size_t size, bool only_header) : header_only(only_header) {
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer p) {
                       auto* f = static_cast<Feed*>(p);
                       f->sized = true;
                       f->w = w;
                       f->h = h;
                       f->too_large = w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels;
                       if (f->too_large || f->header_only) gdk_pixbuf_loader_set_size(l, 0, 0);
                     }),
                     this);
    constexpr size_t kSlice = 16 * 1024;
    for (size_t at = 0; ok && !too_large && !(header_only && sized) && at < size; at += kSlice) {
      ok = gdk_pixbuf_loader_write(loader.get(), data + at, std::min(kSlice, size - at), err.out());
      if (ok && format.empty()) {
        if (GdkPixbufFormat* f = gdk_pixbuf_loader_get_format(loader.get())) {
          GCharPtr name(gdk_pixbuf_format_get_name(f));
          format = name ? name.get() : "";
          if (std::find_if(std::begin(kSizedFormats), std::end(kSizedFormats),
                           [&](const char* k) { return format == k; }) == std::end(kSizedFormats)) {
            refused_format = true;
            break;
          }
        }
      }
    }
    // A loader that was stopped ends without decoding anything more; one that holds all of a
    // picture within the bound decodes it now (some formats give their size only here, at
    // size-prepared, where the bound is judged as above).
    closed = gdk_pixbuf_loader_close(loader.get(), close_err.out());
    g_signal_handlers_disconnect_by_data(loader.get(), this);
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void fail_unless_decodable() const {
    if (too_large) fail(core::format(kImageTooLarge, w, h, kMaxPixels));
    if (refused_format) fail(core::format(kImageDecode, core::format(kFormatNotSized, format)));
  }
};

// Decodes with the size known before any pixel buffer exists.
ShellImage decode(const uint8_t* data, size_t size) {
  Feed feed(data, size, false);
  feed.fail_unless_decodable();
  if (!feed.ok || !feed.closed) fail(core::format(kImageDecode, feed.err ? feed.err.message() : feed.close_err ? feed.close_err.message() : "unknown format"));
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(feed.loader.get());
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

std::optional<PictureSize> picture_size(const uint8_t* data, size_t size) {
  Feed feed(data, size, true);
  if (!feed.sized) return std::nullopt;
  return PictureSize{feed.w, feed.h};
}

bool picture_within_bounds(const PictureSize& s) {
  return s.width > 0 && s.height > 0 && uint64_t(s.width) * uint64_t(s.height) <= kMaxPixels;
}

std::string picture_too_large_text(const PictureSize& s) { return core::format(kImageTooLarge, s.width, s.height, kMaxPixels); }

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
