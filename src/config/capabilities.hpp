#pragma once
// Which of the window shell's built-in ("plugin:") commands the pages may call, from which windows,
// and the address and path rules that bound the http and fs families.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.hpp"
#include "core/thread_annotations.hpp"

namespace velmo::config {

inline constexpr const char* kUrlNotAllowed = "url not allowed on the configured scope: {}";
inline constexpr const char* kForbiddenPath = "forbidden path: {}";

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kOverlayLabel = "orvu-overlay";

enum class OriginKind { Local, Remote };

struct CommandGrant {
  OriginKind origin = OriginKind::Local;
  std::vector<std::string> windows;   // label globs, letter case significant
  std::vector<std::string> webviews;  // label globs
  std::optional<uint64_t> scope_id;
};

// Allow and deny entries: URL patterns for the http family, path globs for the fs family.
struct ScopeRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct CapabilityTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // key "plugin:{family}|{command}"
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, ScopeRules> command_scopes;
  std::map<std::string, ScopeRules> global_scopes;  // by family

  size_t size() const { return allowed.size(); }
};

CapabilityTable build_capability_table();

// Built-in commands the shell knows but the table does not grant (always refused).
const std::vector<std::string>& ungranted_commands();

// "plugin:fs|read_text_file" -> {"fs", "read_text_file"}; nullopt when not of that form.
struct PluginKey {
  std::string family;
  std::string command;
};
std::optional<PluginKey> split_plugin_key(std::string_view key);

struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = false;  // the calling page is one the program serves itself
};

// The grants that admit the call, or none (the call is refused "not allowed by ACL").
std::vector<const CommandGrant*> admit(const CapabilityTable& t, std::string_view key, const Caller& c);

// Glob over a window/web-view label: "*" and "?", letter case significant.
bool label_glob_match(std::string_view pattern, std::string_view label);

// ---- http scope ---------------------------------------------------------------------------
// True when the address passes the deny and allow URL patterns of the grants' command scopes and
// the family's global scope.
bool url_allowed(const CapabilityTable& t, const std::vector<const CommandGrant*>& grants,
                 std::string_view family, std::string_view url);
// One URL pattern against one address ("https://*", "https://*:*", ...).
bool url_pattern_match(std::string_view pattern, std::string_view url);

// ---- path globs ---------------------------------------------------------------------------
// `*` stays inside one component, `**` as a whole component spans any number of components (at
// least one when it ends the pattern), no wildcard matches a component beginning with ".", ASCII letters ignore case. A
// backslash makes the next character literal.
bool path_glob_match(std::string_view pattern, std::string_view path);
// Escapes glob characters so a folder name can be used as a literal pattern prefix.
std::string glob_escape(std::string_view literal);

// Folders the scope variables stand for; an empty value leaves patterns using it unusable.
struct PathVars {
  std::string home, app_data, app_config, app_local_data, app_cache, app_log;
  std::string document, download, desktop, picture, video, audio, public_dir, temp;
  static PathVars current(const core::Environment& env);  // the running user's folders
};
// Replaces a leading "$VAR" with its escaped folder; nullopt for an unknown or empty variable.
std::optional<std::string> expand_pattern(std::string_view pattern, const PathVars& vars);

// Lexical normalisation of an absolute path: "." and ".." resolved, duplicate slashes dropped.
std::string normalize_path(std::string_view path);
// The form a path is checked in: canonical (links resolved) when it exists, else the canonical
// form of its nearest existing ancestor followed by the rest, normalised.
std::string resolve_for_check(std::string_view path);
// The entry a path names itself: its folder in the checked form, its last component kept as given,
// so a link stays the link (what unlink, rmdir, mkdir and O_EXCL act on).
std::string entry_for_check(std::string_view path);

// The pages' file scope: the table's fs rules plus additions made at run time. Deny entries win
// over every allow entry, also over run-time additions. Thread-safe.
class FsScope {
 public:
  FsScope(const ScopeRules& table_rules, const PathVars& vars);

  // Adds the folder (and, when recursive, everything beneath it).
  void allow_directory(std::string_view dir, bool recursive = true);
  void allow_file(std::string_view file);

  // Pattern check of an already resolved absolute path. A deny entry "dir/**" covers the folder
  // it names too, and everything beneath it, hidden names included.
  bool matches(std::string_view resolved_path) const;
  // Resolves and checks; the resolved path when admitted, nullopt when forbidden.
  std::optional<std::string> check(std::string_view path) const;

 private:
  std::vector<std::string> table_allow_, table_deny_;
  mutable core::Mutex mu_;
  std::vector<std::string> run_allow_ GUARDED_BY(mu_);
};

}  // namespace velmo::config
