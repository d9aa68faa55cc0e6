#include "config/page_csp.hpp"

#include <sodium.h>

#include <vector>

namespace velmo::config {

std::string new_nonce() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char out[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::string page_csp(std::string_view policy, std::span<const std::string_view> script_hashes, std::string_view nonce) {
  std::vector<std::string> directives;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t semi = policy.find(';', start);
    std::string_view d = policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) directives.emplace_back(d);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::string script_extra;
  for (const auto& h : script_hashes) script_extra += " " + std::string(h);
  std::string style_extra = nonce.empty() ? std::string() : " 'nonce-" + std::string(nonce) + "'";

  bool have_script = false, have_style = false;
  for (auto& d : directives) {
    std::string_view name = std::string_view(d).substr(0, d.find(' '));
    if (name == "script-src") {
      d += script_extra;
      have_script = true;
    } else if (name == "style-src") {
      d += style_extra;
      have_style = true;
    }
  }
  if (!have_script && !script_extra.empty()) directives.push_back("script-src 'self'" + script_extra);
  if (!have_style && !style_extra.empty()) directives.push_back("style-src 'self'" + style_extra);

  std::string out;
  for (size_t i = 0; i < directives.size(); ++i) {
    if (i) out += "; ";
    out += directives[i];
  }
  if (!out.empty()) out += ';';
  return out;
}

PreparedPage prepare_page(std::string body, std::string_view policy, std::span<const std::string_view> script_hashes) {
  std::string nonce;
  const std::string_view ph = kStyleNoncePlaceholder;
  for (size_t at = body.find(ph); at != std::string::npos; at = body.find(ph, at)) {
    if (nonce.empty()) nonce = new_nonce();
    body.replace(at, ph.size(), nonce);
    at += nonce.size();
  }
  PreparedPage p;
  p.csp = page_csp(policy, script_hashes, nonce);
  p.body = std::move(body);
  return p;
}

}  // namespace velmo::config
