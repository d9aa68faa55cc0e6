#pragma once
// The content-security policy sent with each page: the configured policy with the script modules'
// hashes in script-src and, when the page carries the style-nonce placeholder, a fresh nonce in
// style-src that replaces the placeholder in the page text.
#include <span>
#include <string>
#include <string_view>

#include "config/assets.hpp"

namespace velmo::config {

using config::assets::kStyleNoncePlaceholder;

// 16 random bytes in standard base64.
std::string new_nonce();

// Adds the hashes to script-src and 'nonce-{nonce}' to style-src (when nonce is not empty).
// A directive the policy lacks is added with 'self' and the extra sources.
std::string page_csp(std::string_view policy, std::span<const std::string_view> script_hashes, std::string_view nonce);

struct PreparedPage {
  std::string body;
  std::string csp;
};
// Fills each placeholder of the page with one fresh nonce and builds the page's policy.
PreparedPage prepare_page(std::string body, std::string_view policy, std::span<const std::string_view> script_hashes);

}  // namespace velmo::config
