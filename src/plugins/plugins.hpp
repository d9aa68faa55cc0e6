#pragma once
// The shell's built-in ("plugin:") commands that need no window: paths, files within the pages'
// scope, OS and application facts, page events, deep links. Commands that show something (dialogs)
// or end the process live in the GTK shell.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_handle.hpp"
#include "config/app_config.hpp"
#include "config/capabilities.hpp"
#include "core/args.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "platform/platform.hpp"

namespace velmo::plugins {

inline constexpr const char* kNotSupported = "{} is not supported on this platform";
inline constexpr const char* kBadEventName =
    "invalid event name `{}`: only alphanumeric, '-', '/', ':' and '_' are permitted";
inline constexpr const char* kShellOpenRefused = "shell open refused: {} does not match the open rule";
inline constexpr const char* kUnknownDirectory = "unknown base directory: {}";
inline constexpr const char* kDirectoryUnavailable = "base directory {} is not available";

// The most a page reads of a file at once: a larger file is refused rather than read.
inline constexpr uint64_t kMaxWholeFileBytes = uint64_t{64} << 20;
inline constexpr const char* kFileTooLarge =
    "failed to read file at path: {} with error: the file is larger than {} bytes, the most read at once";
inline constexpr const char* kNotRegularFile = "failed to read file at path: {} with error: not a regular file";
// The most a picture file (an image, a tray or menu icon a page names by path) may hold: any icon,
// photo or screenshot in a common format. A larger one is refused before it is read.
inline constexpr uint64_t kMaxPictureFileBytes = uint64_t{32} << 20;

// Every file a page has the window read (the fs family, pictures, icons) is opened through these:
// non-blocking and without following a link at `path`, whose links the scope check resolved, so a
// pipe, device or socket is refused (kNotRegularFile, `given` naming it) without waiting on it.
// Throws CommandError. The descriptor stays non-blocking; `st` is what it opened.
core::UniqueFd open_regular(const std::string& path, const std::string& given, struct stat& st);
// Reads a regular file of at most `limit` bytes, or when `prefix` its first bytes (up to one past
// `limit`, so the caller can cut on a character boundary). A file past the bound is refused
// (kFileTooLarge) before anything is read, so a page cannot grow the process without end.
std::string read_regular(const std::string& path, const std::string& given, uint64_t limit, bool prefix);

// Event sent to every page when another start of the program hands over a link.
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

std::string not_supported(std::string_view key);
// Reads the event name under `key`, refused unless it is one a page may listen for.
std::string event_name_arg(core::ArgReader& a, std::string_view key);

struct PluginEnv {
  const config::AppContext& ctx;
  config::FsScope& fs;
  command::AppHandle& app;
  std::string caller_label;
  std::function<std::vector<std::string>()> current_links;
  std::string shell_version;  // web view engine version
  const platform::Environment& environment;  // XDG folders the base directories name
};

// A built-in command's work that may wait on the disk, to be run off the caller's thread; it
// answers the command's value or throws CommandError with its text.
using DeferredPlugin = std::function<core::OJson()>;

// The work of a command that reads files (fs read_file, read_text_file), its arguments and the
// pages' scope checked now: throws CommandError when refused. nullopt for every other command.
std::optional<DeferredPlugin> defer_plugin(const config::PluginKey& key, const core::Json& args, PluginEnv& env);

// Runs one of the window-less plugin commands. nullopt when `key` is not one of them (the caller
// handles it); throws CommandError with the command's text on failure.
std::optional<core::OJson> run_plugin(const config::PluginKey& key, const core::Json& args, PluginEnv& env);

// ---- helpers shared with the GTK side and the tests ---------------------------------------
// The default open rule: ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool shell_open_allowed(std::string_view target);

// Base directories by their number (1 Audio .. 23 Template) or name ("AppLocalData").
std::optional<int> base_directory_id(const core::Json& v);
std::optional<std::string> base_directory_path(int id, const platform::Environment& env);
const char* base_directory_name(int id);

// Node-style POSIX path helpers.
namespace path {
std::string normalize(std::string_view p);
std::string join(const std::vector<std::string>& parts);
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view p);
std::string basename(std::string_view p, std::string_view ext = {});
std::string extname(std::string_view p);
}  // namespace path

// The file path an fs call names: "path" (text or file:// URL), relative to options.baseDir when
// given. Throws CommandError when it cannot be formed.
std::string fs_target(const core::Json& args, std::string_view command, const platform::Environment& env);

// A recursive removal of `dir` would reach into a denied folder of the table.
bool removal_reaches_denied(const config::ScopeRules& table_fs, const config::PathVars& vars, std::string_view dir);

}  // namespace velmo::plugins
