#include "config/capabilities.hpp"

#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/paths.hpp"

using namespace velmo::core;

namespace velmo::config {

namespace {

struct Family {
  const char* name;
  std::vector<const char*> commands;
};

// Granted built-in commands, by family. Every one is granted to both windows for local pages.
const std::vector<Family>& granted_families() {
  static const std::vector<Family> kFamilies = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "remove", "stat", "write", "write_file", "write_text_file"}},
      {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
      {"os", {"arch", "platform", "version"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
        "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_always_on_top",
        "set_focus", "set_position", "set_size", "show", "start_dragging", "theme", "title",
        "toggle_maximize"}},
  };
  return kFamilies;
}

// Scope ids of the http family's commands.
uint64_t http_scope_id(std::string_view command) {
  if (command == "fetch") return 1;
  if (command == "fetch_cancel") return 2;
  if (command == "fetch_send") return 3;
  if (command == "fetch_read_body") return 4;
  return 5;  // fetch_cancel_body
}

char lower_ascii_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- globs over one path component ----------------------------------------------------------

// One token of a component pattern.
struct Tok {
  enum Kind { Lit, Any, Star, Class } kind;
  char ch = 0;                                // Lit
  std::vector<std::pair<char, char>> ranges;  // Class
  bool negated = false;
};

std::vector<Tok> tokenize(std::string_view p) {
  std::vector<Tok> out;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      out.push_back({Tok::Lit, p[++i], {}, false});
    } else if (c == '*') {
      if (out.empty() || out.back().kind != Tok::Star) out.push_back({Tok::Star, 0, {}, false});
    } else if (c == '?') {
      out.push_back({Tok::Any, 0, {}, false});
    } else if (c == '[') {
      // A class runs to the next "]" that is not its first character; without one, "[" is literal.
      size_t j = i + 1;
      bool neg = false;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        neg = true;
        ++j;
      }
      size_t first = j;
      size_t close = std::string_view::npos;
      for (size_t k = first; k < p.size(); ++k) {
        if (p[k] == ']' && k != first) {
          close = k;
          break;
        }
      }
      if (close == std::string_view::npos) {
        out.push_back({Tok::Lit, c, {}, false});
        continue;
      }
      Tok t{Tok::Class, 0, {}, neg};
      for (size_t k = first; k < close; ++k) {
        if (k + 2 < close && p[k + 1] == '-') {
          t.ranges.emplace_back(p[k], p[k + 2]);
          k += 2;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
        }
      }
      out.push_back(std::move(t));
      i = close;
    } else {
      out.push_back({Tok::Lit, c, {}, false});
    }
  }
  return out;
}

bool class_has(const Tok& t, char c) {
  char lc = lower_ascii_char(c);
  bool in = false;
  for (auto [a, b] : t.ranges) {
    if ((c >= a && c <= b) || (lc >= lower_ascii_char(a) && lc <= lower_ascii_char(b))) {
      in = true;
      break;
    }
  }
  return in != t.negated;
}

bool match_tokens(const std::vector<Tok>& toks, size_t ti, std::string_view s, size_t si) {
  while (ti < toks.size()) {
    const Tok& t = toks[ti];
    if (t.kind == Tok::Star) {
      for (size_t k = si; k <= s.size(); ++k)
        if (match_tokens(toks, ti + 1, s, k)) return true;
      return false;
    }
    if (si >= s.size()) return false;
    switch (t.kind) {
      case Tok::Lit:
        if (lower_ascii_char(t.ch) != lower_ascii_char(s[si])) return false;
        break;
      case Tok::Any:
        break;
      case Tok::Class:
        if (!class_has(t, s[si])) return false;
        break;
      case Tok::Star:
        break;
    }
    ++ti;
    ++si;
  }
  return si == s.size();
}

bool component_match(std::string_view pat, std::string_view comp) {
  auto toks = tokenize(pat);
  // A leading "." is matched only by a literal ".".
  if (!comp.empty() && comp[0] == '.') {
    if (toks.empty() || toks[0].kind != Tok::Lit || toks[0].ch != '.') return false;
  }
  return match_tokens(toks, 0, comp, 0);
}

// Splits on "/" keeping escapes with their character; empty components are dropped.
std::vector<std::string_view> split_components(std::string_view s, bool pattern) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (pattern && i < s.size() && s[i] == '\\') {
      ++i;
      continue;
    }
    if (i == s.size() || s[i] == '/') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool match_components(const std::vector<std::string_view>& pat, size_t pi,
                      const std::vector<std::string_view>& path, size_t si) {
  if (pi == pat.size()) return si == path.size();
  if (pat[pi] == "**") {
    // Any number of components, none hidden; a trailing "**" names what lies beneath, so it needs
    // at least one ("dir/**" does not admit "dir" itself).
    bool trailing = pi + 1 == pat.size();
    if (trailing && si == path.size()) return false;
    for (size_t k = si; k <= path.size(); ++k) {
      if (match_components(pat, pi + 1, path, k)) return true;
      if (k < path.size() && !path[k].empty() && path[k][0] == '.') return false;
    }
    return false;
  }
  if (si == path.size()) return false;
  if (!component_match(pat[pi], path[si])) return false;
  return match_components(pat, pi + 1, path, si + 1);
}

// ---- URL patterns --------------------------------------------------------------------------

struct UrlParts {
  std::string scheme, host, port, path, query, fragment;
};

std::optional<UrlParts> parse_url(std::string_view u, bool pattern = false) {
  UrlParts p;
  size_t colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = u[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    p.scheme += lower_ascii_char(c);
  }
  std::string_view rest = u.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    size_t pc = auth.rfind(':');
    if (pc != std::string_view::npos && auth.find(']', pc) == std::string_view::npos) {
      p.port = std::string(auth.substr(pc + 1));
      auth = auth.substr(0, pc);
      for (char c : p.port)
        if ((c < '0' || c > '9') && !(pattern && c == '*')) return std::nullopt;
    }
    for (char c : auth) p.host += lower_ascii_char(c);
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  p.path = rest.empty() ? "/" : std::string(rest);
  // The default port of a special scheme is no port.
  if ((p.scheme == "https" && p.port == "443") || (p.scheme == "http" && p.port == "80")) p.port.clear();
  if (!p.port.empty() && p.port.find('*') == std::string::npos) {
    size_t nz = p.port.find_first_not_of('0');
    p.port = nz == std::string::npos ? "0" : p.port.substr(nz);
  }
  return p;
}

// "*" matches any run of characters; everything else literally.
bool wild_match(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat[0] == '*') {
    for (size_t k = 0; k <= s.size(); ++k)
      if (wild_match(pat.substr(1), s.substr(k))) return true;
    return false;
  }
  return !s.empty() && pat[0] == s[0] && wild_match(pat.substr(1), s.substr(1));
}

std::string canonical_or_empty(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

// ---- the table ------------------------------------------------------------------------------

CapabilityTable build_capability_table() {
  CapabilityTable t;
  for (const Family& f : granted_families()) {
    for (const char* c : f.commands) {
      CommandGrant g;
      g.origin = OriginKind::Local;
      g.windows = {kMainLabel, kOverlayLabel};
      if (std::string_view(f.name) == "http") g.scope_id = http_scope_id(c);
      t.allowed[std::string("plugin:") + f.name + "|" + c].push_back(std::move(g));
    }
  }
  for (uint64_t id = 1; id <= 5; ++id) t.command_scopes[id] = ScopeRules{{"https://*", "https://*:*"}, {}};
  t.global_scopes["fs"] = ScopeRules{
      {"$HOME/**", "$APPDATA/**", "$APPCONFIG/**", "$APPLOCALDATA/**", "$DOCUMENT/**", "$DOWNLOAD/**",
       "$DESKTOP/**"},
      {"$HOME/.ssh/**", "$HOME/.aws/**", "$HOME/.gnupg/**", "$HOME/.config/gh/**"}};
  return t;
}

const std::vector<std::string>& ungranted_commands() {
  static const std::vector<std::string> kList = [] {
    std::vector<std::pair<const char*, std::vector<const char*>>> fams = {
        {"window",
         {"create", "destroy", "center", "request_user_attention", "set_always_on_bottom",
          "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
          "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
          "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focusable",
          "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
          "set_min_size", "set_minimizable", "set_overlay_icon", "set_progress_bar", "set_resizable",
          "set_shadow", "set_simple_fullscreen", "set_size_constraints", "set_skip_taskbar",
          "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
          "start_resize_dragging", "unmaximize", "unminimize"}},
        {"webview",
         {"create_webview", "create_webview_window", "clear_all_browsing_data", "print", "reparent",
          "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
          "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_show"}},
        {"app",
         {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
          "remove_data_store", "set_app_theme", "set_dock_visibility"}},
        {"deep-link", {"is_registered", "register", "unregister"}},
        {"fs",
         {"copy_file", "create", "fstat", "ftruncate", "lstat", "read", "rename", "seek", "size",
          "start_accessing_security_scoped_resource", "stop_accessing_security_scoped_resource",
          "truncate", "unwatch", "watch"}},
        {"global-shortcut", {"register_all"}},
        {"os", {"exe_extension", "family", "locale", "os_type"}},
        {"shell", {"execute", "kill", "spawn", "stdin_write"}},
    };
    std::vector<std::string> out;
    for (auto& [fam, cmds] : fams)
      for (const char* c : cmds) out.push_back(std::string("plugin:") + fam + "|" + c);
    return out;
  }();
  return kList;
}

std::optional<PluginKey> split_plugin_key(std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (key.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  size_t bar = key.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
  return PluginKey{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

bool label_glob_match(std::string_view pattern, std::string_view label) {
  if (pattern.empty()) return label.empty();
  if (pattern[0] == '*') {
    for (size_t k = 0; k <= label.size(); ++k)
      if (label_glob_match(pattern.substr(1), label.substr(k))) return true;
    return false;
  }
  if (label.empty()) return false;
  if (pattern[0] != '?' && pattern[0] != label[0]) return false;
  return label_glob_match(pattern.substr(1), label.substr(1));
}

std::vector<const CommandGrant*> admit(const CapabilityTable& t, std::string_view key, const Caller& c) {
  auto grant_matches = [&](const CommandGrant& g) {
    if ((g.origin == OriginKind::Local) != c.local) return false;
    for (const auto& w : g.webviews)
      if (label_glob_match(w, c.webview_label)) return true;
    for (const auto& w : g.windows)
      if (label_glob_match(w, c.window_label)) return true;
    return false;
  };
  std::string k(key);
  if (auto d = t.denied.find(k); d != t.denied.end()) {
    for (const auto& g : d->second)
      if (grant_matches(g)) return {};
  }
  std::vector<const CommandGrant*> out;
  if (auto a = t.allowed.find(k); a != t.allowed.end()) {
    for (const auto& g : a->second)
      if (grant_matches(g)) out.push_back(&g);
  }
  return out;
}

// ---- http scope -----------------------------------------------------------------------------

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  auto pp = parse_url(pattern, true);
  auto up = parse_url(url);
  if (!pp || !up) return false;
  if (up->host.empty() && (up->scheme == "http" || up->scheme == "https")) return false;
  // A missing or empty query or fragment, and a missing, empty or "/" path, mean "*".
  std::string ppath = pp->path == "/" ? "*" : pp->path;
  std::string pquery = pp->query.empty() ? "*" : pp->query;
  std::string pfrag = pp->fragment.empty() ? "*" : pp->fragment;
  return wild_match(pp->scheme, up->scheme) && wild_match(pp->host, up->host) &&
         wild_match(pp->port, up->port) && wild_match(ppath, up->path) &&
         wild_match(pquery, up->query) && wild_match(pfrag, up->fragment);
}

bool url_allowed(const CapabilityTable& t, const std::vector<const CommandGrant*>& grants,
                 std::string_view family, std::string_view url) {
  std::vector<const ScopeRules*> rules;
  for (const CommandGrant* g : grants) {
    if (!g->scope_id) continue;
    if (auto it = t.command_scopes.find(*g->scope_id); it != t.command_scopes.end()) rules.push_back(&it->second);
  }
  if (auto it = t.global_scopes.find(std::string(family)); it != t.global_scopes.end()) rules.push_back(&it->second);
  for (const ScopeRules* r : rules)
    for (const auto& d : r->deny)
      if (url_pattern_match(d, url)) return false;
  for (const ScopeRules* r : rules)
    for (const auto& a : r->allow)
      if (url_pattern_match(a, url)) return true;
  return false;
}

// ---- path globs -----------------------------------------------------------------------------

bool path_glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || path.empty() || pattern[0] != '/' || path[0] != '/') return false;
  auto pc = split_components(pattern, true);
  auto sc = split_components(path, false);
  return match_components(pc, 0, sc, 0);
}

std::string glob_escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

PathVars PathVars::current(const Environment& env) {
  PathVars v;
  v.home = paths::home_dir(env);
  v.app_data = paths::app_data_dir(env);
  v.app_config = paths::app_config_dir(env);
  v.app_local_data = paths::app_local_data_dir(env);
  v.app_cache = paths::app_cache_dir(env);
  v.app_log = paths::app_log_dir(env);
  using paths::UserFolder;
  v.document = paths::user_folder(UserFolder::Documents);
  v.download = paths::user_folder(UserFolder::Download);
  v.desktop = paths::user_folder(UserFolder::Desktop);
  v.picture = paths::user_folder(UserFolder::Pictures);
  v.video = paths::user_folder(UserFolder::Videos);
  v.audio = paths::user_folder(UserFolder::Music);
  v.public_dir = paths::user_folder(UserFolder::PublicShare);
  v.temp = paths::temp_dir(env);
  return v;
}

std::optional<std::string> expand_pattern(std::string_view pattern, const PathVars& vars) {
  if (pattern.empty() || pattern[0] != '$') return std::string(pattern);
  size_t end = pattern.find('/');
  std::string_view name = pattern.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  const std::pair<std::string_view, const std::string*> table[] = {
      {"HOME", &vars.home},         {"APPDATA", &vars.app_data},     {"APPCONFIG", &vars.app_config},
      {"APPLOCALDATA", &vars.app_local_data}, {"APPCACHE", &vars.app_cache}, {"APPLOG", &vars.app_log},
      {"DOCUMENT", &vars.document}, {"DOWNLOAD", &vars.download},   {"DESKTOP", &vars.desktop},
      {"PICTURE", &vars.picture},   {"VIDEO", &vars.video},         {"AUDIO", &vars.audio},
      {"PUBLIC", &vars.public_dir}, {"TEMP", &vars.temp},
  };
  for (auto [n, val] : table) {
    if (n != name) continue;
    if (val->empty() || (*val)[0] != '/') return std::nullopt;
    std::string base = normalize_path(*val);
    std::string out = glob_escape(base);
    if (end != std::string_view::npos) {
      if (out.size() > 1) out += pattern.substr(end);
      else out = std::string(pattern.substr(end));  // base "/"
    }
    return out;
  }
  return std::nullopt;
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view c = path.substr(start, i - start);
      start = i + 1;
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(c);
    }
  }
  std::string out;
  for (auto c : parts) {
    out += '/';
    out += c;
  }
  return out.empty() ? "/" : out;
}

std::string resolve_for_check(std::string_view path) {
  // Follows the kernel's reading of the path: the longest prefix that exists is resolved with its
  // links; the part that does not exist yet cannot hold a link and is normalised lexically. A
  // dangling link is followed to where a write would land.
  std::string current(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::vector<std::string> comps;
    size_t start = 0;
    for (size_t i = 0; i <= current.size(); ++i) {
      if (i == current.size() || current[i] == '/') {
        if (i > start) comps.emplace_back(current.substr(start, i - start));
        start = i + 1;
      }
    }
    bool followed = false;
    for (size_t n = comps.size() + 1; n-- > 0;) {
      std::string prefix;
      for (size_t i = 0; i < n; ++i) prefix += "/" + comps[i];
      if (prefix.empty()) prefix = "/";
      std::string c = canonical_or_empty(prefix);
      if (c.empty()) continue;
      if (n < comps.size()) {
        // The first missing component may be a dangling link.
        std::string next = (c == "/" ? "" : c) + "/" + comps[n];
        char target[PATH_MAX];
        ssize_t len = ::readlink(next.c_str(), target, sizeof target - 1);
        if (len > 0) {
          target[len] = 0;
          std::string t(target);
          std::string rebuilt = t[0] == '/' ? t : (c == "/" ? "" : c) + "/" + t;
          for (size_t i = n + 1; i < comps.size(); ++i) rebuilt += "/" + comps[i];
          current = rebuilt;
          followed = true;
          break;
        }
      }
      {
        std::string rest;
        for (size_t i = n; i < comps.size(); ++i) rest += "/" + comps[i];
        return normalize_path(c + rest);
      }
    }
    if (!followed) return normalize_path(current);
  }
  return normalize_path(current);
}

std::string entry_for_check(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return resolve_for_check(path);
  std::string_view name = p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return resolve_for_check(path);
  std::string dir = resolve_for_check(slash == 0 ? std::string_view("/") : p.substr(0, slash));
  return (dir == "/" ? "" : dir) + "/" + std::string(name);
}

namespace {

// A deny entry: the folder "dir/**" names is denied with everything beneath it; any other pattern
// denies what it matches.
bool denied_by(const std::string& pattern, std::string_view path) {
  if (path_glob_match(pattern, path)) return true;
  constexpr std::string_view kBeneath = "/**";
  if (pattern.size() <= kBeneath.size() || pattern.compare(pattern.size() - kBeneath.size(), kBeneath.size(), kBeneath) != 0)
    return false;
  const std::string folder = pattern.substr(0, pattern.size() - kBeneath.size());
  // The path itself and each of its ancestors.
  std::string_view p = path;
  while (true) {
    if (path_glob_match(folder, p)) return true;
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    p = p.substr(0, slash);
  }
}

}  // namespace

FsScope::FsScope(const ScopeRules& table_rules, const PathVars& vars) {
  for (const auto& a : table_rules.allow)
    if (auto p = expand_pattern(a, vars)) table_allow_.push_back(*p);
  for (const auto& d : table_rules.deny)
    if (auto p = expand_pattern(d, vars)) table_deny_.push_back(*p);
}

void FsScope::allow_directory(std::string_view dir, bool recursive) {
  std::string base = glob_escape(normalize_path(dir));
  MutexLock lock(mu_);
  run_allow_.push_back(base);
  run_allow_.push_back(base == "/" ? std::string(recursive ? "/**" : "/*")
                                   : base + (recursive ? "/**" : "/*"));
}

void FsScope::allow_file(std::string_view file) {
  std::string p = glob_escape(normalize_path(file));
  MutexLock lock(mu_);
  run_allow_.push_back(std::move(p));
}

bool FsScope::matches(std::string_view p) const {
  for (const auto& d : table_deny_)
    if (denied_by(d, p)) return false;
  for (const auto& a : table_allow_)
    if (path_glob_match(a, p)) return true;
  MutexLock lock(mu_);
  for (const auto& a : run_allow_)
    if (path_glob_match(a, p)) return true;
  return false;
}

std::optional<std::string> FsScope::check(std::string_view path) const {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string resolved = resolve_for_check(path);
  if (!matches(resolved)) return std::nullopt;
  return resolved;
}

}  // namespace velmo::config
