#pragma once
// The pieces of one browser sign-in attempt: PKCE verifier and S256 challenge, state, binding code
// and the sign-in address.
#include <string>
#include <string_view>

namespace velmo::auth {

inline constexpr const char* kClientName = "Velmo Desktop";
inline constexpr const char* kSignInUrl =
    "{}/auth/desktop/start?port={}&state={}&code_challenge={}&code_challenge_method=S256&client_name={}&device_id={}";

std::string make_verifier();  // 48 random bytes, 64 characters
std::string make_state();     // 32 random bytes, 43 characters
std::string code_challenge(std::string_view verifier);  // base64url(SHA-256(verifier))
std::string binding_code(std::string_view state);       // four letters A-Z
// application/x-www-form-urlencoded byte serialisation.
std::string form_encode(std::string_view s);
std::string sign_in_url(const std::string& base, unsigned port, const std::string& state,
                        const std::string& challenge, const std::string& device_id);
std::string sha256_hex(std::string_view data);

}  // namespace velmo::auth
