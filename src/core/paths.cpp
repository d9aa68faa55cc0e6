#include "core/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velmo::paths {

namespace {
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return v;
  return fallback;
}
}  // namespace

std::string home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string app_data_dir() { return env_or("XDG_DATA_HOME", home_dir() + "/.local/share") + "/" + kIdentifier; }
std::string app_config_dir() { return env_or("XDG_CONFIG_HOME", home_dir() + "/.config") + "/" + kIdentifier; }
std::string app_local_data_dir() { return app_data_dir(); }
std::optional<std::string> resolved_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (!(xdg && *xdg == '/') && home_dir().empty()) return std::nullopt;
  return app_data_dir();
}
std::string app_cache_dir() { return env_or("XDG_CACHE_HOME", home_dir() + "/.cache") + "/" + kIdentifier; }
std::string app_log_dir() {
  return env_or("XDG_STATE_HOME", home_dir() + "/.local/state") + "/" + kIdentifier + "/logs";
}

std::string private_temp_dir() {
  std::string dir;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') dir = std::string(rt) + "/velmo-agent";
  else dir = "/tmp/velmo-agent-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  // Only a real folder of ours, private to us, is safe to put logs and task files in.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return "";
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return "";
  return dir;
}

}  // namespace velmo::paths
