#include "web/html.hpp"

#include <array>
#include <cstring>

#include "core/text.hpp"

using namespace velmo::core;

namespace velmo::web {

namespace {

constexpr std::array<std::string_view, 7> kBlockTags = {"script", "style", "noscript", "nav",
                                                        "footer", "svg",   "template"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities = {{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&#x27;", "'"},
    {"&nbsp;", " "},
}};

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// One pass removing the elements called `name`. `lower` is the ASCII lower-case copy of `text`;
// both are rewritten together so the next pass needs no fresh copy.
void remove_block(std::string& text, std::string& lower, std::string_view name) {
  const std::string opener = "<" + std::string(name);
  const std::string closer = "</" + std::string(name) + ">";
  size_t at = lower.find(opener);
  if (at == std::string::npos) return;  // nothing to rewrite
  std::string out, out_lower;
  out.reserve(text.size());
  out_lower.reserve(text.size());
  auto keep = [&](size_t from, size_t to) {
    out.append(text, from, to - from);
    out_lower.append(lower, from, to - from);
  };
  size_t pos = 0;
  for (;; at = lower.find(opener, pos)) {
    if (at == std::string::npos) {
      keep(pos, text.size());
      break;
    }
    size_t end = at + opener.size();
    if (end < text.size()) {
      char next = text[end];
      if (!(next == '\t' || next == '\n' || next == ' ' || next == '/' || next == '>')) {
        keep(pos, end);
        pos = end;
        continue;
      }
    }
    keep(pos, at);
    size_t close = lower.find(closer, end);
    if (close == std::string::npos) break;
    pos = close + closer.size();
  }
  text = std::move(out);
  lower = std::move(out_lower);
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}

std::optional<size_t> find_ascii_ci(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.empty() || from > hay.size() || needle.size() > hay.size() - from) return std::nullopt;
  const char first = fold(needle[0]);
  const size_t last = hay.size() - needle.size();
  for (size_t i = from; i <= last; ++i) {
    if (fold(hay[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && fold(hay[i + k]) == fold(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::nullopt;
}

std::string decode_html_entities(std::string_view s) {
  std::string out(s);
  for (const auto& [from, to] : kEntities)
    if (out.find(from) != std::string::npos) out = replace_all(out, from, to);
  return out;
}

std::string strip_html_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // no closing bracket: not a tag
    out.append(s.substr(pos, lt - pos));
    pos = gt + 1;
  }
  out.append(s.substr(pos));
  return decode_html_entities(out);
}

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = text::next_code_point(s, i);
    if (text::is_white_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string truncate_chars(std::string_view s, size_t max) {
  std::string_view t = text::trim(s);
  std::string_view head = text::first_chars(t, max);
  if (head.size() == t.size()) return std::string(t);
  std::string out(head);
  out.append(kCutMark);
  return out;
}

std::optional<std::string> extract_attr(std::string_view s, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  auto at = find_ascii_ci(s, needle);
  if (!at) return std::nullopt;
  size_t start = *at + needle.size();
  size_t end = s.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(s.substr(start, end - start));
}

std::string percent_decode(std::string_view s) { return text::lossy_utf8(text::percent_decode(s, true)); }

namespace {
// The text with the block elements removed, and its lower-case copy.
std::pair<std::string, std::string> remove_blocks_with_lower(std::string_view s) {
  std::string text(s);
  std::string lower = ascii_lower(s);
  for (auto name : kBlockTags) remove_block(text, lower, name);
  return {std::move(text), std::move(lower)};
}
}  // namespace

std::string remove_blocks(std::string_view s) { return remove_blocks_with_lower(s).first; }

std::string resolve_href(std::string_view final_url, std::string_view href) {
  if (href.starts_with("http://") || href.starts_with("https://")) return std::string(href);
  size_t sep = final_url.find("://");
  if (sep == std::string_view::npos) return std::string(href);
  std::string_view scheme = final_url.substr(0, sep);
  std::string_view rest = final_url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  std::string_view base_path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (href.starts_with("//")) return std::string(scheme) + ":" + std::string(href);
  if (href.starts_with("/")) return std::string(scheme) + "://" + std::string(host) + std::string(href);
  std::string_view dir = base_path.substr(0, base_path.rfind('/'));
  return std::string(scheme) + "://" + std::string(host) + std::string(dir) + "/" + std::string(href);
}

ReducedPage reduce_html(std::string_view html, std::string_view final_url) {
  ReducedPage page;
  const auto [text, lower] = remove_blocks_with_lower(html);

  if (size_t t = lower.find("<title"); t != std::string::npos) {
    if (size_t gt = lower.find('>', t); gt != std::string::npos) {
      if (size_t end = lower.find("</title>", gt + 1); end != std::string::npos)
        page.title = std::string(text::trim(strip_html_tags(std::string_view(text).substr(gt + 1, end - gt - 1))));
    }
  }

  std::string_view body = text;
  size_t body_off = 0;
  if (size_t b = lower.find("<body"); b != std::string::npos) {
    if (size_t gt = lower.find('>', b); gt != std::string::npos) {
      size_t end = lower.find("</body>", gt + 1);
      body_off = gt + 1;
      body = end == std::string::npos ? body.substr(body_off) : body.substr(body_off, end - body_off);
    }
  }

  std::string walked;
  walked.reserve(body.size());
  bool in_tag = false;
  for (char c : body) {
    if (c == '<') {
      walked.push_back(' ');
      in_tag = true;
    } else if (c == '>') {
      walked.push_back(' ');
      in_tag = false;
    } else if (!in_tag) {
      walked.push_back(c);
    }
  }
  page.text = truncate_chars(collapse_whitespace(decode_html_entities(walked)), kMaxTextChars);

  const std::string_view body_lower = std::string_view(lower).substr(body_off, body.size());
  size_t pos = 0;
  while (page.links.size() < kMaxLinks) {
    size_t a = body_lower.find("<a ", pos);
    if (a == std::string_view::npos) break;
    std::string href = extract_attr(body.substr(a), "href").value_or("");
    auto close = find_ascii_ci(body, "</a>", a);
    if (!close) break;
    pos = *close + 4;
    std::string label = collapse_whitespace(strip_html_tags(body.substr(a, *close - a)));
    std::string_view h = text::trim(href);
    if (h.empty() || h.starts_with("#") || h.starts_with("javascript:") || h.starts_with("mailto:")) continue;
    std::string resolved = resolve_href(final_url, h);
    if (label.empty() || label.starts_with("#")) continue;
    page.links.push_back({truncate_chars(label, kMaxLinkTextChars), std::move(resolved)});
  }
  return page;
}

}  // namespace velmo::web
