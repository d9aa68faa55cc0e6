#pragma once
// The account service's replies, read strictly, and the account profile as the commands answer it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/status.hpp"

namespace velmo::auth {

inline constexpr const char* kDefaultTier = "free";
inline constexpr const char* kReadJsonFailed = "Failed to read JSON: {}";

struct Profile {
  std::string id, email, name, avatar_url, tier = kDefaultTier;
  uint64_t quota_used = 0, quota_limit = 0;
};
core::OJson profile_json(const Profile& p);

// TokenResponse and RefreshResponse have the same members; RefreshWire reads its profile as any value.
struct TokenResponse {
  std::string access, refresh;
  int64_t expires_in = 0;
  Profile profile;
};
struct RefreshWire {
  std::string access, refresh;
  int64_t expires_in = 0;
};
struct AccountProfile {
  std::string id, email, name, tier = kDefaultTier;
};
core::OJson account_profile_json(const AccountProfile& p);
struct BindResponse {
  std::string device_id, install_token, access_token, refresh_token, matched_via;
  AccountProfile profile;
};

// Each answers the record or "Failed to read JSON: {reason} at line {l} column {c}".
core::Result<TokenResponse> read_token_response(std::string_view body, std::string_view record = "TokenResponse");
core::Result<RefreshWire> read_refresh_wire(std::string_view body);
core::Result<BindResponse> read_bind_response(std::string_view body);
core::Result<Profile> read_profile(std::string_view body);

}  // namespace velmo::auth
