#pragma once
// The application's own per-user folders (XDG), named after the identifier.
#include <optional>
#include <string>

#include "core/environment.hpp"
#include "core/status.hpp"

namespace velmo::core::paths {

inline constexpr const char* kIdentifier = "io.tandu.velmo-agent";
// A path a command was given that names nothing: the path as given.
inline constexpr const char* kPathMissingText = "path doesn't exist: {}";

// Each folder is worked out from the environment the run hands in (the platform bundle's `env`).
// $HOME as the environment holds it: nullopt when unset, and possibly empty. The one reading of
// the variable; callers that answer a missing home their own way start from it.
std::optional<std::string> home_variable(const Environment& env);
// $HOME when set and not empty, else the password database, else "".
std::string home_dir(const Environment& env);
// The user's named folders as the desktop's user-dirs settings give them ("" when not set).
enum class UserFolder { Desktop, Documents, Download, Music, Pictures, PublicShare, Templates, Videos };
std::string user_folder(UserFolder folder);
// $XDG_BIN_HOME when absolute, else ~/.local/bin ("" without a home folder).
std::string user_bin_dir(const Environment& env);
// $XDG_RUNTIME_DIR when it holds an absolute path.
std::optional<std::string> runtime_dir(const Environment& env);
// The user's own folders: $XDG_DATA_HOME (~/.local/share), $XDG_CONFIG_HOME (~/.config),
// $XDG_CACHE_HOME (~/.cache), each only when it holds an absolute path.
std::string user_data_dir(const Environment& env);
std::string user_config_dir(const Environment& env);
std::string user_cache_dir(const Environment& env);
// The temporary folder: $TMPDIR when it holds an absolute path, else /tmp.
std::string temp_dir(const Environment& env);
// $XDG_DATA_HOME/io.tandu.velmo-agent (~/.local/share/...).
std::string app_data_dir(const Environment& env);
// $XDG_CONFIG_HOME/io.tandu.velmo-agent.
std::string app_config_dir(const Environment& env);
// The same as the data folder on Linux.
std::string app_local_data_dir(const Environment& env);
// app_data_dir(), or nullopt when neither an absolute $XDG_DATA_HOME nor a home folder is known.
std::optional<std::string> resolved_app_data_dir(const Environment& env);
// $XDG_CACHE_HOME/io.tandu.velmo-agent.
std::string app_cache_dir(const Environment& env);
// $XDG_STATE_HOME/io.tandu.velmo-agent/logs.
std::string app_log_dir(const Environment& env);
// Why a private folder is not used: the folder, then the reason below.
inline constexpr const char* kPrivateFolderRefusedText = "private folder {} refused: {}";
inline constexpr const char* kPrivateFolderOwnerText = "it belongs to uid {}, not to this user (uid {})";
inline constexpr const char* kPrivateFolderLinkText = "it is a symbolic link";
inline constexpr const char* kPrivateFolderNotFolderText = "it is not a folder";
inline constexpr const char* kPrivateFolderModeText = "its mode is {:04o} and it could not be made private: {}";
inline constexpr const char* kPrivateFolderMissingText = "it could not be created: {}";

// Private per-user temporary folder (0700): $XDG_RUNTIME_DIR/velmo-agent, else /tmp/velmo-agent-<uid>.
// Created on first use. The folder, or kPrivateFolderRefusedText saying why it cannot be used
// safely (another user's, a link, not a folder, open to others and not ours to close).
Result<std::string> private_temp_folder(const Environment& env);
// The same, or an empty string when it cannot be used.
std::string private_temp_dir(const Environment& env);
// Creates `dir` (mode 0700) when missing and checks that it is a real folder owned by `uid` and
// open to nobody else (narrowing its mode when it is not); the folder or why it is refused.
Result<std::string> ensure_private_folder(const std::string& dir, unsigned uid);

}  // namespace velmo::core::paths
