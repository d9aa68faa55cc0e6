#include "auth/pkce.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "core/format.hpp"

namespace velmo::auth {

std::string make_verifier() { return base64url(random_bytes(48)); }
std::string make_state() { return base64url(random_bytes(32)); }

std::string code_challenge(std::string_view verifier) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(std::string(reinterpret_cast<const char*>(d), sizeof d));
}

std::string sha256_hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

std::string binding_code(std::string_view state) {
  std::string out;
  for (char c : state) {
    if (out.size() == 4) break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') out += c;
  }
  static constexpr std::string_view kFill = "VELM";
  out += kFill.substr(0, 4 - out.size());
  return out;
}

std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string sign_in_url(const std::string& base, unsigned port, const std::string& state,
                        const std::string& challenge, const std::string& device_id) {
  return core::format(kSignInUrl, base, port, form_encode(state), form_encode(challenge),
                      form_encode(kClientName), form_encode(device_id));
}

}  // namespace velmo::auth
