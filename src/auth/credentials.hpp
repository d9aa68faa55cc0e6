#pragma once
// The account session's state outside the interface: the device's credentials in the login keyring,
// the access token in memory, the account service's base addresses and the sign-in diagnostic log.
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/app_config.hpp"
#include "core/thread_annotations.hpp"
#include "platform/platform.hpp"
#include "platform/secret_store.hpp"

namespace velmo::auth {

inline constexpr const char* kKeyringService = "dev.velmo.desktop";
inline constexpr const char* kKeyRefreshToken = "refresh_token";
inline constexpr const char* kKeyDeviceId = "device_id";
inline constexpr const char* kKeyInstallToken = "install_token";
inline constexpr const char* kKeyUserId = "user_id";
// The folder under home that may still hold "{key}.sec" files of older installations.
inline constexpr const char* kLegacyFolder = ".velmo-desktop";
// VELMO_AUTH_BASE (config/app_config.hpp) routes the device binding and the keeper's refresh only.
inline constexpr const char* kDebugLogName = "velmo-debug.log";
inline constexpr const char* kDebugLogTag = "velmo-desktop";

// The library's error texts.
inline constexpr const char* kErrPortExhausted = "loopback port exhausted in 49152..65535";
inline constexpr const char* kErrTimedOut = "loopback timed out waiting for callback";
inline constexpr const char* kErrStateMismatch = "callback state mismatch";
inline constexpr const char* kErrKeyringUnavailable = "keyring unavailable: {}";
inline constexpr const char* kErrIo = "io error: {}";
inline constexpr const char* kErrTokenParse = "token parse error: {}";

// The home folder: HOME when set and not empty, else the user database's entry, else ".".
std::string home_folder(const platform::Environment& env);

// The account service's own origin (the built-in default, a setting of its own).
std::string default_base(const platform::Environment& env);
// VELMO_AUTH_BASE as given (even empty), else default_base.
std::string auth_base_url(const platform::Environment& env);

// The in-memory part of one run's account session (a service of its managed state): the access
// token, and the lock that keeps the refresh command and the keeper from sending the same refresh
// token at once.
class SessionTokens {
 public:
  // An empty token empties the slot.
  void set_access_token(const std::string& token) EXCLUDES(mu_);
  std::optional<std::string> access_token() const EXCLUDES(mu_);

  // Held for the whole of a refresh, request included.
  core::Mutex& refresh_mu() RETURN_CAPABILITY(refresh_mu_) { return refresh_mu_; }

 private:
  mutable core::Mutex mu_;
  std::optional<std::string> access_ GUARDED_BY(mu_);
  core::Mutex refresh_mu_;
};

// Credentials: keyring items of service dev.velmo.desktop, one per key; legacy files are moved in.
// `tokens` are the session tokens of the run the store works for; they outlive the store. `quit`
// ends the keyring calls in progress and refuses later ones; a call it ended reads as no value
// and a write that did not take, and keyring_stopped() then says why.
class CredentialStore {
 public:
  CredentialStore(std::shared_ptr<platform::SecretStore> secrets, std::shared_ptr<platform::Environment> env,
                  SessionTokens& tokens, std::stop_token quit = {})
      : secrets_(std::move(secrets)), env_(std::move(env)), tokens_(&tokens), quit_(std::move(quit)) {}
  CredentialStore(const CredentialStore& o)
      : secrets_(o.secrets_), env_(o.env_), tokens_(o.tokens_), quit_(o.quit_), stopped_(o.stopped_.load()) {}
  CredentialStore& operator=(const CredentialStore& o) {
    secrets_ = o.secrets_;
    env_ = o.env_;
    tokens_ = o.tokens_;
    quit_ = o.quit_;
    stopped_ = o.stopped_.load();
    return *this;
  }

  // A keyring call was ended by quitting, so what this store answered since may be missing.
  bool keyring_stopped() const { return stopped_; }

  std::optional<std::string> load_refresh_token() { return load(kKeyRefreshToken); }
  std::optional<std::string> load_device_id() { return load(kKeyDeviceId); }
  bool store_refresh_token(const std::string& v) { return store(kKeyRefreshToken, v); }
  void store_device_id(const std::string& v) { (void)store(kKeyDeviceId, v); }
  std::string device_id_or_create();
  void clear_credentials();
  // A keyring item set directly (install token, user id).
  bool set_item(const char* key, const std::string& v);

  std::string secret_file_path(const std::string& key) const;
  std::optional<std::string> read_secret_file(const std::string& key) const;

  platform::Environment& env() { return *env_; }
  SessionTokens& tokens() { return *tokens_; }

 private:
  std::optional<std::string> load(const char* key);
  bool store(const char* key, const std::string& v);
  // The keyring's value for `key` when it is a usable one (readable, UTF-8, not empty).
  std::optional<std::string> keyring_value(const char* key);
  // Writes `v` and reads it back: true only when the keyring now answers `v`.
  bool keep(const char* key, const std::string& v);

  // Notes a keyring call that quitting ended; passes `r` through.
  template <class R>
  R noted(R r) {
    if (!r && quit_.stop_requested()) stopped_ = true;
    return r;
  }

  std::shared_ptr<platform::SecretStore> secrets_;
  std::shared_ptr<platform::Environment> env_;
  SessionTokens* tokens_;
  std::stop_token quit_;
  std::atomic<bool> stopped_{false};
};

// One line "[secs] [tag] message" appended to the private per-user velmo-debug.log (0600, never
// through a link), in the private temporary folder `env` names. Never holds a token, a code, a
// verifier or a query string.
void debug_log(const platform::Environment& env, const std::string& message);
std::string debug_log_path(const platform::Environment& env);

// Bytes from the system's secure random source; base64url without padding.
std::string random_bytes(size_t n);
std::string base64url(const std::string& bytes);

}  // namespace velmo::auth
