#include "auth/credentials.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

using namespace velmo::core;

namespace velmo::auth {

namespace {
const char* const kAllKeys[] = {kKeyRefreshToken, kKeyDeviceId, kKeyInstallToken, kKeyUserId};
constexpr const char* kRandomFailed = "the system's random source failed";
}  // namespace

std::string home_folder(const platform::Environment& env) {
  std::string home = paths::home_dir(env);
  return home.empty() ? std::string(".") : home;
}

std::string default_base(const platform::Environment& env) {
  auto v = env.get(config::kEnvAccountOrigin);
  if (!v || v->empty()) return config::kDefaultAccountOrigin;
  // Checked at start; its usual form has no trailing "/".
  if (auto origin = config::valid_origin(*v)) return *origin;
  std::string s = *v;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string auth_base_url(const platform::Environment& env) {
  // Used exactly as given: callers append a path, so a trailing "/" makes a double slash.
  if (auto v = env.get(config::kEnvAuthBase); v && text::is_valid_utf8(*v)) return *v;
  return default_base(env);
}

std::string CredentialStore::secret_file_path(const std::string& key) const {
  return home_folder(*env_) + "/" + kLegacyFolder + "/" + key + ".sec";
}

std::optional<std::string> CredentialStore::read_secret_file(const std::string& key) const {
  std::ifstream f(secret_file_path(key), std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  std::string t(text::trim(s));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> CredentialStore::keyring_value(const char* key) {
  auto got = noted(secrets_->get(kKeyringService, key, quit_));
  if (got && got->value && !got->value->empty() && text::is_valid_utf8(*got->value)) return got->value;
  return std::nullopt;
}

bool CredentialStore::keep(const char* key, const std::string& v) {
  if (!noted(secrets_->set(kKeyringService, key, v, quit_))) return false;
  // A write the Secret Service accepted counts once a read gives the value back: another item
  // with the same service and account could still answer in its place.
  auto back = noted(secrets_->get(kKeyringService, key, quit_));
  return back && back->value == v;
}

std::optional<std::string> CredentialStore::load(const char* key) {
  if (auto v = keyring_value(key)) return v;
  auto file = read_secret_file(key);
  if (!file) return std::nullopt;
  // Move the old file's value into the keyring; the file goes only once the keyring holds it.
  if (keep(key, *file)) ::unlink(secret_file_path(key).c_str());
  return file;
}

bool CredentialStore::store(const char* key, const std::string& v) {
  if (!keep(key, v)) return false;
  ::unlink(secret_file_path(key).c_str());
  return true;
}

bool CredentialStore::set_item(const char* key, const std::string& v) {
  return noted(secrets_->set(kKeyringService, key, v, quit_)).is_ok();
}

std::string CredentialStore::device_id_or_create() {
  if (auto id = load_device_id()) return *id;
  std::string id = base64url(random_bytes(16));
  store_device_id(id);
  return id;
}

void CredentialStore::clear_credentials() {
  for (const char* key : kAllKeys) {
    (void)noted(secrets_->remove(kKeyringService, key, quit_));
    ::unlink(secret_file_path(key).c_str());
  }
}

void SessionTokens::set_access_token(const std::string& token) {
  MutexLock lk(mu_);
  if (token.empty())
    access_.reset();
  else
    access_ = token;
}

std::optional<std::string> SessionTokens::access_token() const {
  MutexLock lk(mu_);
  return access_;
}

std::string debug_log_path(const platform::Environment& env) {
  std::string dir = paths::private_temp_dir(env);
  if (dir.empty()) return "";
  return dir + "/" + kDebugLogName;
}

void debug_log(const platform::Environment& env, const std::string& message) {
  std::string path = debug_log_path(env);
  if (path.empty()) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (secs < 0) secs = 0;
  // One line per message: a line break inside it (a server's text, a callback parameter) is
  // written as an escape, so no message can pass for a second line.
  std::string one_line;
  one_line.reserve(message.size());
  for (char c : message) {
    if (c == '\n') one_line += "\\n";
    else if (c == '\r') one_line += "\\r";
    else one_line += c;
  }
  std::string line = fmt::format("[{}] [{}] {}\n", secs, kDebugLogTag, one_line);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(kRandomFailed);
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string base64url(const std::string& bytes) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

}  // namespace velmo::auth
