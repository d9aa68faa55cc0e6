#pragma once
// Token exchange, refresh, the session keeper, status, sign-out and device binding.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "auth/credentials.hpp"
#include "auth/messages.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/status.hpp"

namespace velmo::core {
class ThreadGroup;
}  // namespace velmo::core

namespace velmo::auth {

// Texts of the commands.
inline constexpr const char* kNoPersist = "could not persist refresh token to keychain";
inline constexpr const char* kExchangeTransport = "token exchange failed (transport): {}";
inline constexpr const char* kExchangeHttp = "token exchange failed: HTTP {} \u2014 server said: {}";
inline constexpr const char* kUnreadableBody = "<unreadable body: {}>";
inline constexpr const char* kTokenParse = "token parse failed: {}";
inline constexpr const char* kRefreshTransport = "refresh transport: {}";
inline constexpr const char* kRefreshHttp = "refresh HTTP {}: {}";
inline constexpr const char* kRefreshParse = "refresh parse: {}";
inline constexpr const char* kHomeUnavailable = "HOME unavailable: {}";
inline constexpr const char* kHomeNotSet = "environment variable not found";
inline constexpr const char* kHomeNotUnicode = "environment variable was not valid unicode";
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kTokenUnreadable = "cannot read Velmo Agent token at {}: {}";

// Every exchange with the account service below ends at once when its `stop` is stopped (the
// program is quitting): the call then fails with core::kQuittingText and changes nothing stored.

// The token exchange of a browser sign-in (stores the refresh token and the access token).
core::Result<Profile> exchange_sign_in_code(CredentialStore& store, const std::string& code, const std::string& verifier,
                                            const std::string& device_id, std::stop_token stop = {});

// The refresh command: the new profile, nullopt when there is nothing to refresh or the service
// rejected the token (the credentials and the access token are then gone).
core::Result<std::optional<Profile>> refresh_now(CredentialStore& store, std::stop_token stop = {});
// The keeper's refresh: true on success; reports nothing.
bool refresh_session(CredentialStore& store, std::stop_token stop = {});

// Starts the keeper in `threads` unless one runs there: a pass every 180 s, a refresh once 480 s
// passed since the last good one (at once on the first pass); it ends when no device id is stored,
// when the threads are stopped or when `quit` is (a refresh in progress ends then too).
bool start_keeper(core::ThreadGroup& threads, std::shared_ptr<CredentialStore> store, std::shared_ptr<core::Clock> clock,
                  std::stop_token quit = {});
// The keeper's body with the given clock, run to its end.
void session_keeper_loop(std::shared_ptr<CredentialStore> store, std::shared_ptr<core::Clock> clock,
                         const std::stop_token& stop = {});

// Forgets the credentials, then asks the service to end the session (a stop ends that request).
void sign_out(CredentialStore& store, std::stop_token stop = {});
core::OJson auth_status(CredentialStore& store);
core::Result<std::string> read_velmo_token(const platform::Environment& env);

// Device binding: the account profile, or nullopt for every failure (nothing stored then); a stop
// fails it with core::kQuittingText (CommandError).
std::optional<AccountProfile> bind_device(CredentialStore& store, const std::optional<std::string>& download_token,
                                          std::stop_token stop = {});
std::string device_fingerprint(CredentialStore& store);
std::string bind_user_agent();
// nullopt: not a binding link. Otherwise the link's token (nullopt when it carries none).
std::optional<std::optional<std::string>> binding_link_token(const std::string& uri);

}  // namespace velmo::auth
