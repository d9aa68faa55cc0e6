// Services, start-up items and the application's own logs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "local_ops/local_ops.hpp"
#include "platform/process.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::local_ops {

namespace {

// Splits at runs of ASCII blanks.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class F>
void each_line(std::string_view text, F fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::string> nonempty(const platform::Environment& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The user's configuration folder: XDG_CONFIG_HOME when absolute, else HOME/.config.
std::optional<std::string> config_home(const platform::Environment& env) {
  if (auto x = nonempty(env, "XDG_CONFIG_HOME"); x && (*x)[0] == '/') return *x;
  if (auto h = paths::home_variable(env); h && !h->empty()) return *h + "/.config";
  return std::nullopt;
}

// Runs a program found through the environment's PATH with its output captured.
platform::RunResult run_tool(platform::Platform& p, const std::string& name, std::vector<std::string> args) {
  auto path = find_in_path(*p.env, name);
  if (!path) {
    platform::RunResult r;
    r.failure = platform::RunResult::Failure::Start;
    r.error = platform::errno_text(ENOENT);
    return r;
  }
  platform::SpawnSpec spec;
  spec.program = *path;
  spec.args = std::move(args);
  spec.search_path = false;
  platform::RunLimits lim;
  return p.runner->run(spec, lim);
}

OJson startup_file_item(const std::string& name, const char* source, const std::string& path) {
  OJson o = OJson::object();
  o["name"] = text::lossy_utf8(name);
  o["source"] = source;
  o["path"] = text::lossy_utf8(path);
  o["enabled"] = true;
  o["next_run"] = nullptr;
  o["schedule"] = nullptr;
  return o;
}

// Entries of `dir` whose extension is exactly `ext`, in listing order.
void list_with_extension(const std::string& dir, std::string_view ext, const char* source, OJson& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || std::string_view(name).substr(dot + 1) != ext) continue;
    out.push_back(startup_file_item(name, source, dir + "/" + name));
  }
  ::closedir(d);
}

// The canonical form of a path; nullopt when it cannot be resolved.
std::optional<std::string> canonical(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

bool inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

std::string exit_status_text(std::optional<int> code, std::optional<int> signal) {
  if (code) return core::format(platform::kExitStatusText, *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    return core::format(platform::kSignalStatusText, *signal, abbrev ? core::format(platform::kSignalNameText, abbrev) : "");
  }
  return "unknown status";
}

std::vector<OJson> parse_service_units(std::string_view out) {
  std::vector<OJson> list;
  each_line(out, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 4) return;
    OJson o = OJson::object();
    o["name"] = text::lossy_utf8(f[0]);
    o["display"] = nullptr;
    o["status"] = f[3] == "running" ? "running" : "stopped";
    o["start_type"] = nullptr;
    list.push_back(std::move(o));
  });
  return list;
}

OJson services_json(platform::Platform& p) {
  const std::vector<std::string> list_args = {"list-units", "--type=service", "--all", "--no-legend", "--plain",
                                              "--no-pager"};
  std::vector<std::string> user_args = {"--user"};
  user_args.insert(user_args.end(), list_args.begin(), list_args.end());

  OJson services = OJson::array();
  std::optional<std::string> failure;
  int answered = 0;
  for (const auto& args : {user_args, list_args}) {
    auto r = run_tool(p, "systemctl", args);
    if (r.failure == platform::RunResult::Failure::Start) fail(core::format(kSystemctlSpawnText, r.error));
    if (r.failure != platform::RunResult::Failure::None || r.exit_code != 0) {
      // A machine without a user manager (or without a system one) still lists the other.
      if (!failure)
        failure = core::format(kSystemctlExitText, exit_status_text(r.exit_code, r.signal),
                               std::string(text::trim(text::lossy_utf8(r.err))));
      continue;
    }
    ++answered;
    for (auto& s : parse_service_units(text::lossy_utf8(r.out))) services.push_back(std::move(s));
  }
  if (answered == 0) fail(*failure);
  OJson o = OJson::object();
  o["platform"] = kServicesPlatform;
  o["tool_used"] = kServicesTool;
  o["services"] = std::move(services);
  o["restart_cmd_template"] = kRestartTemplate;
  o["note"] = kServicesNote;
  return o;
}

std::optional<OJson> cron_item(std::string_view raw) {
  std::string_view line = text::trim(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto f = fields(line);
  std::string schedule;
  for (size_t i = 0; i < f.size() && i < 5; ++i) {
    if (i) schedule.push_back(' ');
    schedule.append(f[i]);
  }
  OJson o = OJson::object();
  o["name"] = std::string(line);
  o["source"] = "cron";
  o["path"] = nullptr;
  o["enabled"] = true;
  o["next_run"] = nullptr;
  o["schedule"] = schedule;
  return o;
}

OJson startup_json(platform::Platform& p) {
  OJson out = OJson::array();
  auto r = run_tool(p, "crontab", {"-l"});
  if (r.failure == platform::RunResult::Failure::None && r.exit_code == 0)
    each_line(text::lossy_utf8(r.out), [&](std::string_view line) {
      if (auto item = cron_item(line)) out.push_back(std::move(*item));
    });
  if (auto cfg = config_home(*p.env)) {
    list_with_extension(*cfg + "/autostart", "desktop", "autostart", out);
    list_with_extension(*cfg + "/systemd/user", "service", "user-unit", out);
  }
  return out;
}

std::vector<std::string> app_log_roots(const platform::Environment& env) {
  if (auto x = nonempty(env, "XDG_STATE_HOME"); x && (*x)[0] == '/')
    return {*x + "/" + paths::kIdentifier + "/logs"};
  if (auto h = paths::home_variable(env); h && !h->empty()) return {*h + "/.local/state/" + paths::kIdentifier + "/logs"};
  return {};
}

OJson logs_json(const platform::Environment& env) {
  struct Entry {
    OJson json;
    std::optional<uint64_t> mtime;
  };
  OJson roots = OJson::array();
  std::vector<Entry> files;
  for (const auto& root : app_log_roots(env)) {
    struct stat rs {};
    if (::stat(root.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) continue;
    roots.push_back(text::lossy_utf8(root));
    DIR* d = ::opendir(root.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = root + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Size and time of the entry itself: a link reports its own.
      struct stat ls {};
      Entry en;
      uint64_t size = 0;
      if (::lstat(path.c_str(), &ls) == 0) {
        size = static_cast<uint64_t>(ls.st_size);
        if (ls.st_mtime >= 0) en.mtime = static_cast<uint64_t>(ls.st_mtime);
      }
      OJson o = OJson::object();
      o["name"] = text::lossy_utf8(name);
      o["path"] = text::lossy_utf8(path);
      o["size_bytes"] = size;
      o["modified_epoch"] = en.mtime ? OJson(*en.mtime) : OJson(nullptr);
      o["source"] = "app-log";
      en.json = std::move(o);
      files.push_back(std::move(en));
    }
    ::closedir(d);
  }
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
    return a.mtime && *a.mtime > *b.mtime;
  });
  OJson list = OJson::array();
  for (auto& f : files) list.push_back(std::move(f.json));
  OJson out = OJson::object();
  out["roots"] = std::move(roots);
  out["files"] = std::move(list);
  return out;
}

std::string log_tail(const platform::Environment& env, const std::string& path, std::optional<uint64_t> max_bytes) {
  require_no_nul("path", path);
  const uint64_t limit = std::min(max_bytes.value_or(kDefaultTailBytes), kMaxTailBytes);
  std::optional<std::string> accepted;
  for (const auto& root : app_log_roots(env)) {
    auto cp = canonical(path);
    auto cr = canonical(root);
    if (!cp || !cr) continue;
    if (inside(*cp, *cr)) {
      accepted = cp;
      break;
    }
  }
  if (!accepted) fail(core::format(kNotInsideLogDirText, path));
  // Non-blocking so a FIFO cannot hold the call; only a regular file is read.
  UniqueFd fd(::open(accepted->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail(core::format(kReadFailedText, platform::errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(core::format(kReadFailedText, platform::errno_text(errno)));
  if (!S_ISREG(st.st_mode)) fail(core::format(kReadFailedText, kNotRegularFileText));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t from = size > limit ? size - limit : 0;
  std::string bytes(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail(core::format(kReadFailedText, platform::errno_text(errno)));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);
  return text::lossy_utf8(bytes);
}

void register_local_ops_commands(CommandTable& t) {
  t.control("local_plane_supports", [](ArgReader&, CallContext&) { return supports_json(); });
  t.outside("local_plane_system_info", [](ArgReader& a, CallContext& ctx) {
    auto level = a.opt_text("level");
    return system_info_json(ctx.platform, level && *level == "full");
  });
  t.sync("local_plane_allocate_port", [](ArgReader& a, CallContext&) {
    auto args = a.req("args", [](const Json& v) {
      AllocatePortArgs r;
      read_record(v, "AllocatePortArgs",
                  {{"prefer", Presence::Optional, [&](const Json& x) { r.prefer = val::u16(x); }},
                   {"range", Presence::Optional, [&](const Json& x) {
                      if (!x.is_array())
                        throw ValueError{core::format(kInvalidTypeText, describe_unexpected(x), kPairText)};
                      if (x.size() != 2)
                        throw ValueError{core::format(kInvalidLengthText, x.size(), kPairText)};
                      r.range = std::pair<uint16_t, uint16_t>{val::u16(x[0]), val::u16(x[1])};
                    }}});
      return r;
    });
    return allocate_port(args);
  });
  t.sync("local_ops_health", [](ArgReader&, CallContext& ctx) { return health_json(ctx.platform); });
  t.outside("local_ops_disks", [](ArgReader&, CallContext& ctx) { return disks_json(*ctx.platform.system_info); });
  t.outside("local_ops_services", [](ArgReader&, CallContext& ctx) { return services_json(ctx.platform); });
  t.outside("local_ops_startup", [](ArgReader&, CallContext& ctx) { return startup_json(ctx.platform); });
  t.sync("local_ops_logs", [](ArgReader&, CallContext& ctx) { return logs_json(*ctx.platform.env); });
  t.sync("local_ops_log_tail", [](ArgReader& a, CallContext& ctx) {
    std::string path = a.text("path");
    auto max = a.opt_u64("maxBytes");
    return OJson(log_tail(*ctx.platform.env, path, max));
  });
}

}  // namespace velmo::local_ops
