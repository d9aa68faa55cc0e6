#include "core/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

#include "core/format.hpp"

namespace velmo::core::paths {

namespace {
// The variable when it holds an absolute path.
std::optional<std::string> absolute(const Environment& env, const char* name) {
  auto v = env.get(name);
  if (v && !v->empty() && (*v)[0] == '/') return v;
  return std::nullopt;
}

std::string env_or(const Environment& env, const char* name, const std::string& fallback) {
  return absolute(env, name).value_or(fallback);
}
}  // namespace

std::optional<std::string> home_variable(const Environment& env) { return env.get("HOME"); }

std::string home_dir(const Environment& env) {
  if (auto h = home_variable(env); h && !h->empty()) return *h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string user_folder(UserFolder folder) {
  GUserDirectory d = G_USER_DIRECTORY_DESKTOP;
  switch (folder) {
    case UserFolder::Desktop: d = G_USER_DIRECTORY_DESKTOP; break;
    case UserFolder::Documents: d = G_USER_DIRECTORY_DOCUMENTS; break;
    case UserFolder::Download: d = G_USER_DIRECTORY_DOWNLOAD; break;
    case UserFolder::Music: d = G_USER_DIRECTORY_MUSIC; break;
    case UserFolder::Pictures: d = G_USER_DIRECTORY_PICTURES; break;
    case UserFolder::PublicShare: d = G_USER_DIRECTORY_PUBLIC_SHARE; break;
    case UserFolder::Templates: d = G_USER_DIRECTORY_TEMPLATES; break;
    case UserFolder::Videos: d = G_USER_DIRECTORY_VIDEOS; break;
  }
  const char* s = g_get_user_special_dir(d);
  return s ? std::string(s) : std::string();
}

std::string user_bin_dir(const Environment& env) {
  if (auto bin = absolute(env, "XDG_BIN_HOME")) return *bin;
  const std::string home = home_dir(env);
  return home.empty() ? std::string() : home + "/.local/bin";
}

std::optional<std::string> runtime_dir(const Environment& env) { return absolute(env, "XDG_RUNTIME_DIR"); }

std::string user_data_dir(const Environment& env) { return env_or(env, "XDG_DATA_HOME", home_dir(env) + "/.local/share"); }
std::string user_config_dir(const Environment& env) { return env_or(env, "XDG_CONFIG_HOME", home_dir(env) + "/.config"); }
std::string user_cache_dir(const Environment& env) { return env_or(env, "XDG_CACHE_HOME", home_dir(env) + "/.cache"); }
std::string temp_dir(const Environment& env) { return env_or(env, "TMPDIR", "/tmp"); }

std::string app_data_dir(const Environment& env) { return user_data_dir(env) + "/" + kIdentifier; }
std::string app_config_dir(const Environment& env) { return user_config_dir(env) + "/" + kIdentifier; }
std::string app_local_data_dir(const Environment& env) { return app_data_dir(env); }
std::optional<std::string> resolved_app_data_dir(const Environment& env) {
  if (!absolute(env, "XDG_DATA_HOME") && home_dir(env).empty()) return std::nullopt;
  return app_data_dir(env);
}
std::string app_cache_dir(const Environment& env) { return user_cache_dir(env) + "/" + kIdentifier; }
std::string app_log_dir(const Environment& env) {
  return env_or(env, "XDG_STATE_HOME", home_dir(env) + "/.local/state") + "/" + kIdentifier + "/logs";
}

Result<std::string> ensure_private_folder(const std::string& dir, unsigned uid) {
  auto refused = [&](std::string why) { return Result<std::string>::error(core::format(kPrivateFolderRefusedText, dir, why)); };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refused(core::format(kPrivateFolderMissingText, std::strerror(errno)));
  // Only a real folder of ours, private to us, is safe to put logs and task files in.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return refused(core::format(kPrivateFolderMissingText, std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return refused(kPrivateFolderLinkText);
  if (!S_ISDIR(st.st_mode)) return refused(kPrivateFolderNotFolderText);
  if (st.st_uid != uid) return refused(core::format(kPrivateFolderOwnerText, st.st_uid, uid));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return refused(core::format(kPrivateFolderModeText, st.st_mode & 07777, std::strerror(errno)));
  return dir;
}

Result<std::string> private_temp_folder(const Environment& env) {
  std::string dir;
  // A runtime folder that is named but missing (a session that never made one, one removed at
  // logout) is no place for our files: the per-user folder in /tmp takes its place.
  auto rt = runtime_dir(env);
  struct stat rt_st {};
  if (rt && ::stat(rt->c_str(), &rt_st) == 0 && S_ISDIR(rt_st.st_mode)) dir = *rt + "/velmo-agent";
  else dir = "/tmp/velmo-agent-" + std::to_string(getuid());
  return ensure_private_folder(dir, getuid());
}

std::string private_temp_dir(const Environment& env) { return private_temp_folder(env).value_or(""); }

}  // namespace velmo::core::paths
