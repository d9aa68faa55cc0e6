// The `image` family: pictures a page hands to the shell (raw RGBA, encoded bytes or a file), kept
// as RGBA under a resource id until `resources|close`. Encoded pictures are decoded in a decoder
// process (shell/picture_decoder.hpp) before the command runs.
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
constexpr const char* kRgbaLength = "rgba holds {} bytes, {}x{} needs {}";
constexpr const char* kImageRef = "{}: `{}` must be an image's rid, a file's path or the file's bytes";
constexpr const char* kPictureNotRead = "picture file {} was not read before the command ran";
constexpr const char* kPictureNotDecoded = "a picture given as bytes was not decoded before the command ran";

void check_dimensions(uint64_t w, uint64_t h) {
  if (!picture_within_bounds(PictureDims{w, h})) fail(picture_too_large_text(PictureDims{w, h}));
}

std::string bytes_key(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::vector<PictureFileBytes> read_picture_file_bytes(const std::vector<PictureFile>& files) {
  std::vector<PictureFileBytes> out;
  for (const PictureFile& f : files) {
    if (std::any_of(out.begin(), out.end(), [&](const PictureFileBytes& o) { return o.given == f.given; })) continue;
    PictureFileBytes& r = out.emplace_back();
    r.given = f.given;
    try {
      if (!f.resolved) fail(core::format(config::kForbiddenPath, f.given));
      r.bytes = plugins::read_regular(*f.resolved, f.given, plugins::kMaxPictureFileBytes, false);
    } catch (const CommandError& e) {
      r.error = e.what();
    }
  }
  return out;
}

void decode_pictures(PictureDecoders& decoders, std::vector<PictureFileBytes> files, std::vector<std::string> bytes,
                     std::function<void(PicturesRead read, std::optional<std::string> stopped)> done) {
  // One decoder for all of them, each picture once.
  std::vector<std::string> pictures;
  struct Slot {
    bool file;
    std::string name;
  };
  std::vector<Slot> slots;
  PicturesRead read;
  for (PictureFileBytes& f : files) {
    if (!f.bytes) {
      read.files[f.given].error = std::move(f.error);
      continue;
    }
    slots.push_back({true, f.given});
    pictures.push_back(std::move(*f.bytes));
  }
  for (std::string& b : bytes) {
    if (read.bytes.count(b) || std::any_of(slots.begin(), slots.end(), [&](const Slot& s) { return !s.file && s.name == b; }))
      continue;
    slots.push_back({false, b});
    pictures.push_back(std::move(b));
  }
  if (pictures.empty()) {
    // Nothing to decode: answered as a decode would be, after this call.
    decoders.decode({}, [read = std::move(read), done = std::move(done)](std::vector<DecodeOutcome>,
                                                                         std::optional<std::string> stopped) mutable {
      done(std::move(read), std::move(stopped));
    });
    return;
  }
  decoders.decode(std::move(pictures), [read = std::move(read), slots = std::move(slots), done = std::move(done)](
                                           std::vector<DecodeOutcome> outcomes, std::optional<std::string> stopped) mutable {
    for (size_t i = 0; i < outcomes.size() && i < slots.size(); ++i) {
      PictureRead& r = slots[i].file ? read.files[slots[i].name] : read.bytes[slots[i].name];
      r.image = std::move(outcomes[i].image);
      r.error = std::move(outcomes[i].error);
    }
    done(std::move(read), std::move(stopped));
  });
}

PictureDecoders& DesktopShell::decoders() {
  if (!decoders_) decoders_ = std::make_unique<PictureDecoders>(state_.service<command::RunStopSource>());
  return *decoders_;
}

ShellImage DesktopShell::read_image_file(const std::string& given, bool only_use) {
  // The file was read before the command ran (run_after_picture_reads): never here, where a pipe
  // or a huge file would hold the window.
  if (pictures_read_) {
    if (auto it = pictures_read_->files.find(given); it != pictures_read_->files.end()) {
      if (!it->second.image) fail(it->second.error);
      if (only_use) return std::move(*it->second.image);
      return *it->second.image;
    }
  }
  throw std::logic_error(core::format(kPictureNotRead, given));
}

ShellImage DesktopShell::given_image(const std::vector<uint8_t>& bytes, bool only_use) {
  // Decoded before the command ran (run_after_picture_reads), in a decoder of its own.
  if (pictures_read_) {
    if (auto it = pictures_read_->bytes.find(bytes_key(bytes)); it != pictures_read_->bytes.end()) {
      if (!it->second.image) fail(it->second.error);
      if (only_use) return std::move(*it->second.image);
      return *it->second.image;
    }
  }
  throw std::logic_error(kPictureNotDecoded);
}

PictureInputs DesktopShell::picture_inputs(const config::PluginKey& key, const std::string& full, const Json& args) {
  PictureInputs in;
  if (key.family == "image") {
    if (key.command == "from_path") {
      std::string path = plugins::fs_target(args, full, *dispatcher_.platform().env);
      if (has_nul(path)) fail(core::format(kNulFieldText, "path"));
      in.files.push_back(std::move(path));
    } else if (key.command == "from_bytes") {
      in.bytes.push_back(bytes_key(ArgReader(args, full).u8_list("bytes")));
    }
    return in;
  }
  if (key.family != "tray" && key.family != "menu") return in;
  // Icons named by path or given as bytes, wherever the arguments hold them (the options of a new
  // tray or menu item, nested items, set_icon). One with a NUL, or bytes that are not a list of
  // bytes, is refused where it is used, before any lookup.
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
          if (!has_nul(path)) in.files.push_back(path);
        } else if (it.key() == "icon" && it.value().is_array()) {
          try {
            in.bytes.push_back(bytes_key(ArgReader(*v, full).u8_list("icon")));
          } catch (const CommandError&) {
          }
        } else {
          todo.push_back(&it.value());
        }
      }
    }
  }
  return in;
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
  if (v && v->is_array()) return given_image(a.u8_list(field));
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
  if (c == "from_bytes") return keep(given_image(a.u8_list("bytes"), true));
  if (c == "from_path") return keep(read_image_file(plugins::fs_target(args, full, *dispatcher_.platform().env), true));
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
