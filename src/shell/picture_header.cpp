#include "shell/picture_header.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace velmo::shell {

namespace {

// Bytes read within bounds: a read past the end answers nothing.
struct Bytes {
  std::string_view s;
  bool has(size_t at, size_t n) const { return at <= s.size() && n <= s.size() - at; }
  uint8_t u8(size_t at) const { return static_cast<uint8_t>(s[at]); }
  uint32_t be16(size_t at) const { return uint32_t{u8(at)} << 8 | u8(at + 1); }
  uint32_t be32(size_t at) const { return be16(at) << 16 | be16(at + 2); }
  uint64_t be64(size_t at) const { return uint64_t{be32(at)} << 32 | be32(at + 4); }
  uint32_t le16(size_t at) const { return uint32_t{u8(at + 1)} << 8 | u8(at); }
  uint32_t le24(size_t at) const { return uint32_t{u8(at + 2)} << 16 | le16(at); }
  uint32_t le32(size_t at) const { return le16(at + 2) << 16 | le16(at); }
  bool is(size_t at, std::string_view what) const { return has(at, what.size()) && s.substr(at, what.size()) == what; }
};

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

PictureHeader made(const char* format, const char* mime) {
  PictureHeader h;
  h.format = format;
  h.mime = mime;
  return h;
}

// PNG: the header's size, then each APNG frame's.
std::optional<PictureHeader> png(const Bytes& b) {
  if (!b.is(0, kPngSignature) || !b.has(8, 25) || !b.is(12, "IHDR")) return std::nullopt;
  PictureHeader h = made("png", "image/png");
  h.sizes.push_back({b.be32(16), b.be32(20)});
  for (size_t at = 8; b.has(at, 12);) {
    const uint64_t len = b.be32(at);
    if (b.is(at + 4, "fcTL") && b.has(at + 8, 20)) {
      const uint64_t w = b.be32(at + 12), hh = b.be32(at + 16), x = b.be32(at + 20), y = b.be32(at + 24);
      h.sizes.push_back({w, hh});
      h.sizes.push_back({x + w, y + hh});
    }
    if (b.is(at + 4, "IEND")) break;
    at += 12 + len;
  }
  return h;
}

// JPEG: the frame header's size; one the header leaves to a later marker (height 0) is not read.
std::optional<PictureHeader> jpeg(const Bytes& b) {
  if (!b.has(0, 3) || b.u8(0) != 0xFF || b.u8(1) != 0xD8 || b.u8(2) != 0xFF) return std::nullopt;
  for (size_t at = 2; b.has(at, 2);) {
    if (b.u8(at) != 0xFF) return std::nullopt;
    const uint8_t m = b.u8(at + 1);
    if (m == 0xFF) {
      ++at;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      at += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA || !b.has(at + 2, 2)) return std::nullopt;
    const size_t len = b.be16(at + 2);
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      if (!b.has(at + 4, 5)) return std::nullopt;
      const uint64_t hh = b.be16(at + 5), w = b.be16(at + 7);
      if (w == 0 || hh == 0) return std::nullopt;
      PictureHeader h = made("jpeg", "image/jpeg");
      h.sizes.push_back({w, hh});
      return h;
    }
    if (len < 2) return std::nullopt;
    at += 2 + len;
  }
  return std::nullopt;
}

// GIF: the logical screen, each frame, and each frame's extent from the screen's corner (a
// decoder grows the canvas to hold a frame larger than the screen).
std::optional<PictureHeader> gif(const Bytes& b) {
  if (!(b.is(0, "GIF87a") || b.is(0, "GIF89a")) || !b.has(6, 7)) return std::nullopt;
  PictureHeader h = made("gif", "image/gif");
  h.sizes.push_back({b.le16(6), b.le16(8)});
  size_t at = 13;
  if (b.u8(10) & 0x80) at += 3u << ((b.u8(10) & 7) + 1);
  auto skip_blocks = [&b](size_t p) {
    while (b.has(p, 1) && b.u8(p) != 0) p += 1 + b.u8(p);
    return p + 1;
  };
  while (b.has(at, 1)) {
    const uint8_t kind = b.u8(at);
    if (kind == 0x21) {
      at = skip_blocks(at + 2);
    } else if (kind == 0x2C) {
      if (!b.has(at, 10)) break;
      const uint64_t x = b.le16(at + 1), y = b.le16(at + 3), w = b.le16(at + 5), hh = b.le16(at + 7);
      h.sizes.push_back({w, hh});
      h.sizes.push_back({x + w, y + hh});
      const uint8_t flags = b.u8(at + 9);
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 7) + 1);
      at = skip_blocks(at + 1);  // after the code size
    } else {
      break;  // the trailer, or something no decoder reads on from
    }
  }
  // A screen of no size takes the frames' extent.
  if (h.sizes[0].width == 0 || h.sizes[0].height == 0) {
    for (const PictureDims& d : h.sizes) {
      h.sizes[0].width = std::max(h.sizes[0].width, d.width);
      h.sizes[0].height = std::max(h.sizes[0].height, d.height);
    }
  }
  return h;
}

// A WebP bitstream's own size ("VP8 " or "VP8L"); false when it is not one.
bool webp_bitstream(const Bytes& b, size_t at, size_t len, const std::string_view fourcc, PictureDims& out) {
  if (fourcc == "VP8 ") {
    if (len < 10 || !b.has(at, 10) || b.u8(at + 3) != 0x9D || b.u8(at + 4) != 0x01 || b.u8(at + 5) != 0x2A) return false;
    out = {b.le16(at + 6) & 0x3FFFu, b.le16(at + 8) & 0x3FFFu};
    return true;
  }
  if (fourcc == "VP8L") {
    if (len < 5 || !b.has(at, 5) || b.u8(at) != 0x2F) return false;
    const uint32_t bits = b.le32(at + 1);
    out = {(bits & 0x3FFFu) + 1, ((bits >> 14) & 0x3FFFu) + 1};
    return true;
  }
  return false;
}

// WebP: the extended header's canvas, each animation frame and every bitstream's own size.
std::optional<PictureHeader> webp(const Bytes& b) {
  if (!b.is(0, "RIFF") || !b.is(8, "WEBP")) return std::nullopt;
  PictureHeader h = made("webp", "image/webp");
  std::optional<PictureDims> canvas;
  std::vector<PictureDims> found;
  // The chunks from `at` to `end`; frames hold chunks of their own.
  auto walk = [&](auto& self, size_t at, size_t end, int depth) -> void {
    while (at + 8 <= end && b.has(at, 8)) {
      const std::string_view fourcc = b.s.substr(at, 4);
      const size_t len = b.le32(at + 4);
      const size_t body = at + 8;
      PictureDims d;
      if (fourcc == "VP8X" && b.has(body, 10)) {
        canvas = PictureDims{uint64_t{b.le24(body + 4)} + 1, uint64_t{b.le24(body + 7)} + 1};
      } else if (fourcc == "ANMF" && b.has(body, 16) && depth == 0) {
        const uint64_t x = uint64_t{b.le24(body)} * 2, y = uint64_t{b.le24(body + 3)} * 2;
        const uint64_t w = uint64_t{b.le24(body + 6)} + 1, hh = uint64_t{b.le24(body + 9)} + 1;
        found.push_back({w, hh});
        found.push_back({x + w, y + hh});
        self(self, body + 16, std::min(end, body + len), depth + 1);
      } else if (webp_bitstream(b, body, len, fourcc, d)) {
        found.push_back(d);
      }
      at = body + len + (len & 1);
      if (at < body) break;  // wrapped
    }
  };
  walk(walk, 12, b.s.size(), 0);
  if (canvas) h.sizes.push_back(*canvas);
  else if (!found.empty()) h.sizes.push_back(found.front());
  else return std::nullopt;
  h.sizes.insert(h.sizes.end(), found.begin(), found.end());
  return h;
}

// AVIF: every image's spatial extent ('ispe') and every track's sample size; the brand must be
// one of AVIF's (other HEIF files are not decoded by the page's engine).
std::optional<PictureHeader> avif(const Bytes& b) {
  if (!b.has(0, 16) || !b.is(4, "ftyp")) return std::nullopt;
  const uint64_t ftyp_len = b.be32(0);
  if (ftyp_len < 16 || !b.has(0, ftyp_len)) return std::nullopt;
  bool brand = false;
  for (size_t at = 8; at + 4 <= ftyp_len; at += at == 8 ? 8 : 4)
    brand = brand || b.is(at, "avif") || b.is(at, "avis");
  if (!brand) return std::nullopt;
  PictureHeader h = made("avif", "image/avif");
  auto walk = [&](auto& self, size_t at, size_t end, int depth) -> void {
    while (depth < 8 && at + 8 <= end && b.has(at, 8)) {
      uint64_t len = b.be32(at);
      size_t head = 8;
      if (len == 1) {
        if (!b.has(at, 16)) return;
        len = b.be64(at + 8);
        head = 16;
      } else if (len == 0) {
        len = end - at;
      }
      if (len < head || len > end - at) return;
      const std::string_view type = b.s.substr(at + 4, 4);
      const size_t body = at + head, stop = at + static_cast<size_t>(len);
      if (type == "meta") {
        self(self, body + 4, stop, depth + 1);
      } else if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" ||
                 type == "iprp" || type == "ipco") {
        self(self, body, stop, depth + 1);
      } else if (type == "stsd") {
        self(self, body + 8, stop, depth + 1);
      } else if (type == "ispe" && body + 12 <= stop) {
        h.sizes.push_back({b.be32(body + 4), b.be32(body + 8)});
      } else if (type == "av01" && body + 28 <= stop) {
        h.sizes.push_back({b.be16(body + 24), b.be16(body + 26)});
      }
      at = stop;
    }
  };
  walk(walk, 0, b.s.size(), 0);
  if (h.sizes.empty()) return std::nullopt;
  return h;
}

// A device-independent bitmap's header at `at` (BMP files, and pictures inside icons, whose
// height counts the mask too when `icon`).
std::optional<PictureDims> dib(const Bytes& b, size_t at, bool icon) {
  if (!b.has(at, 4)) return std::nullopt;
  const uint32_t size = b.le32(at);
  uint64_t w = 0, h = 0;
  if (size == 12 && b.has(at, 12)) {
    w = b.le16(at + 4);
    h = b.le16(at + 6);
  } else if (size >= 16 && b.has(at, 12)) {
    const int32_t sw = static_cast<int32_t>(b.le32(at + 4)), sh = static_cast<int32_t>(b.le32(at + 8));
    if (sw <= 0 || sh == INT32_MIN) return std::nullopt;
    w = static_cast<uint64_t>(sw);
    h = static_cast<uint64_t>(sh < 0 ? -static_cast<int64_t>(sh) : sh);
  } else {
    return std::nullopt;
  }
  if (icon) h /= 2;
  return PictureDims{w, h};
}

std::optional<PictureHeader> bmp(const Bytes& b) {
  if (!b.is(0, "BM")) return std::nullopt;
  auto d = dib(b, 14, false);
  if (!d) return std::nullopt;
  PictureHeader h = made("bmp", "image/bmp");
  h.sizes.push_back(*d);
  return h;
}

// ICO and CUR: each entry as listed, and the picture it holds (a PNG or a bitmap) as that declares.
std::optional<PictureHeader> ico(const Bytes& b) {
  if (!b.has(0, 6) || b.le16(0) != 0 || (b.le16(2) != 1 && b.le16(2) != 2)) return std::nullopt;
  const size_t count = b.le16(4);
  if (count == 0 || !b.has(6, count * 16)) return std::nullopt;
  PictureHeader h = made("ico", "image/x-icon");
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + i * 16;
    const uint64_t w = b.u8(e) ? b.u8(e) : 256, hh = b.u8(e + 1) ? b.u8(e + 1) : 256;
    h.sizes.push_back({w, hh});
    const size_t at = b.le32(e + 12);
    if (b.is(at, kPngSignature)) {
      if (!b.has(at, 24)) return std::nullopt;
      h.sizes.push_back({b.be32(at + 16), b.be32(at + 20)});
    } else if (auto d = dib(b, at, true)) {
      h.sizes.push_back(*d);
    } else {
      return std::nullopt;
    }
  }
  return h;
}

// ---- SVG: the outermost element's width and height, else its viewBox's ----

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A length in pixels as a picture of its own draws it; nullopt for a relative or unreadable one.
std::optional<double> svg_length(std::string_view v) {
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  const std::string text(v);
  char* end = nullptr;
  // Numbers in the file are written with a point whatever the user's locale.
  const double n = g_ascii_strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(n) || n < 0) return std::nullopt;
  const std::string_view unit(end);
  struct Unit {
    std::string_view name;
    double px;
  };
  static constexpr Unit kUnits[] = {{"", 1},         {"px", 1},        {"in", 96},  {"cm", 96 / 2.54},
                                    {"mm", 96 / 25.4}, {"pt", 96 / 72.0}, {"pc", 16}, {"em", 16}, {"ex", 8}};
  for (const Unit& u : kUnits)
    if (unit == u.name) return n * u.px;
  return std::nullopt;  // a percentage, or no unit of length
}

std::optional<PictureHeader> svg(const Bytes& b) {
  std::string_view s = b.s;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  size_t at = 0;
  auto skip_space = [&] {
    while (at < s.size() && space(s[at])) ++at;
  };
  auto skip_past = [&](std::string_view end) {
    const size_t e = s.find(end, at);
    at = e == std::string_view::npos ? s.size() : e + end.size();
  };
  // Up to the outermost element: declarations, comments and the document type come first.
  for (;;) {
    skip_space();
    if (at >= s.size() || s[at] != '<') return std::nullopt;
    if (s.substr(at, 2) == "<?") {
      skip_past("?>");
    } else if (s.substr(at, 4) == "<!--") {
      skip_past("-->");
    } else if (s.substr(at, 9) == "<!DOCTYPE") {
      const size_t close = s.find('>', at), open = s.find('[', at);
      if (open != std::string_view::npos && open < close) skip_past("]");
      skip_past(">");
    } else {
      break;
    }
  }
  ++at;
  size_t name_end = at;
  while (name_end < s.size() && !space(s[name_end]) && s[name_end] != '>' && s[name_end] != '/') ++name_end;
  std::string_view name = s.substr(at, name_end - at);
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (name != "svg") return std::nullopt;
  at = name_end;
  std::optional<std::string_view> width, height, view_box;
  for (;;) {
    skip_space();
    if (at >= s.size()) return std::nullopt;
    if (s[at] == '>' || s[at] == '/') break;
    const size_t eq = s.find('=', at);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view attr = s.substr(at, eq - at);
    while (!attr.empty() && space(attr.back())) attr.remove_suffix(1);
    at = eq + 1;
    skip_space();
    if (at >= s.size() || (s[at] != '"' && s[at] != '\'')) return std::nullopt;
    const size_t close = s.find(s[at], at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view value = s.substr(at + 1, close - at - 1);
    at = close + 1;
    if (attr == "width") width = value;
    else if (attr == "height") height = value;
    else if (attr == "viewBox") view_box = value;
  }
  // Negative: not known (yet).
  double w = -1, h = -1;
  if (width)
    if (auto v = svg_length(*width)) w = *v;
  if (height)
    if (auto v = svg_length(*height)) h = *v;
  if ((w < 0 || h < 0) && view_box) {
    std::string text(*view_box);
    std::replace(text.begin(), text.end(), ',', ' ');
    double box[4];
    const char* p = text.c_str();
    int n = 0;
    for (; n < 4; ++n) {
      char* end = nullptr;
      box[n] = g_ascii_strtod(p, &end);
      if (end == p || !std::isfinite(box[n])) break;
      p = end;
    }
    if (n == 4 && box[2] >= 0 && box[3] >= 0) {
      if (w < 0) w = box[2];
      if (h < 0) h = box[3];
    }
  }
  if (w < 0 || h < 0) return std::nullopt;
  // Far past any bound, and still exact in the conversion below.
  constexpr double kMost = 1e15;
  PictureHeader out = made("svg", "image/svg+xml");
  out.sizes.push_back({static_cast<uint64_t>(std::ceil(std::min(w, kMost))), static_cast<uint64_t>(std::ceil(std::min(h, kMost)))});
  return out;
}

}  // namespace

std::optional<PictureHeader> read_picture_header(std::string_view bytes) {
  const Bytes b{bytes};
  for (auto* reader : {png, jpeg, gif, webp, avif, bmp, ico})
    if (auto h = reader(b)) return h;
  // Only then as text: the binary formats' signatures are exact.
  return svg(b);
}

}  // namespace velmo::shell
