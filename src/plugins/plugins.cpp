#include "plugins/plugins.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "command/events.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/glib_ptr.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "platform/process.hpp"
#include "plugins/handler_table.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::plugins {

namespace {

// File errors: the path as the page gave it, then the system's reason.
constexpr const char* kOpenFileFailed = "failed to open file at path: {} with error: {}";
constexpr const char* kReadFileFailed = "failed to read file at path: {} with error: {}";
constexpr const char* kWriteFileFailed = "failed to write file at path: {} with error: {}";
constexpr const char* kWriteNotRegular = "failed to write file at path: {} with error: not a regular file";
constexpr const char* kCreateDirFailed = "failed to create directory at path: {} with error: {}";
constexpr const char* kRemoveFailed = "failed to remove path: {} with error: {}";
constexpr const char* kReadDirFailed = "failed to read directory at path: {} with error: {}";
constexpr const char* kMetadataFailed = "failed to get metadata of path: {} with error: {}";
constexpr const char* kWindowLabelText = "a window label";

struct BaseDir {
  int id;
  const char* name;
};
// Numbering of the pages' path module.
constexpr BaseDir kBaseDirs[] = {
    {1, "Audio"},      {2, "Cache"},        {3, "Config"},   {4, "Data"},       {5, "LocalData"},
    {6, "Document"},   {7, "Download"},     {8, "Picture"},  {9, "Public"},     {10, "Video"},
    {11, "Resource"},  {12, "Temp"},        {13, "AppConfig"}, {14, "AppData"}, {15, "AppLocalData"},
    {16, "AppCache"},  {17, "AppLog"},      {18, "Desktop"}, {19, "Executable"}, {20, "Font"},
    {21, "Home"},      {22, "Runtime"},     {23, "Template"},
};

std::string errno_text(int e) { return std::strerror(e); }

std::string exe_dir() {
  const std::string self = platform::own_program_path();
  return self.empty() ? std::string() : std::filesystem::path(self).parent_path().string();
}

bool ascii_word(char32_t c) { return c == '_' || text::is_alnum(c); }

// ---- fs -------------------------------------------------------------------------------------

// A path an fs call names, in two checked forms. Commands that read or write through a link use
// `resolved` or let the kernel follow `entry`; commands that act on the entry itself (remove, mkdir,
// exclusive create, lstat) use `entry`, so removing a link removes the link, never its target.
struct FsTarget {
  std::string given;     // as the caller named it (for messages)
  std::string resolved;  // every link followed
  std::string entry;     // the folder resolved, the last component as named
};

FsTarget scoped(const Json& args, const std::string& key, PluginEnv& env) {
  FsTarget t;
  t.given = fs_target(args, key, env.environment);
  auto ok = env.fs.check(t.given);
  if (!ok) fail(core::format(config::kForbiddenPath, t.given));
  t.resolved = *ok;
  // A link is admitted only where both the link and what it points to are in scope.
  t.entry = config::entry_for_check(t.given);
  if (t.entry != t.resolved && !env.fs.matches(t.entry)) fail(core::format(config::kForbiddenPath, t.given));
  return t;
}

const Json* option(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto o = args.find("options");
  if (o == args.end() || !o->is_object()) return nullptr;
  auto v = o->find(std::string(name));
  if (v == o->end() || v->is_null()) return nullptr;
  return &*v;
}

bool option_bool(const Json& args, std::string_view name, bool dflt) {
  const Json* v = option(args, name);
  return (v && v->is_boolean()) ? v->get<bool>() : dflt;
}

// The bound of a whole-file read: options.maxBytes, when given, asks for the file's first bytes
// instead (never more than the bound).
struct ReadBound {
  uint64_t limit = kMaxWholeFileBytes;
  bool prefix = false;
};

void write_whole(const Json& args, const FsTarget& t, std::string_view data) {
  bool append = option_bool(args, "append", false);
  bool create = option_bool(args, "create", true);
  bool create_new = option_bool(args, "createNew", false);
  int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  if (create || create_new) flags |= O_CREAT;
  if (create_new) flags |= O_EXCL;
  mode_t mode = 0666;
  if (const Json* m = option(args, "mode"); m && m->is_number_unsigned()) mode = static_cast<mode_t>(m->get<uint64_t>() & 07777);
  // The entry, so an exclusive create refuses an existing link; the kernel follows any other link to
  // the target that was checked. Non-blocking, so a pipe without a reader is refused (ENXIO) rather
  // than waited for; only regular files are written.
  UniqueFd fd(::open(t.entry.c_str(), flags | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd && errno == ENXIO) fail(core::format(kWriteNotRegular, t.given));
  if (!fd) fail(core::format(kOpenFileFailed, t.given, errno_text(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) fail(core::format(kWriteFileFailed, t.given, errno_text(errno)));
  if (!S_ISREG(st.st_mode)) fail(core::format(kWriteNotRegular, t.given));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(core::format(kWriteFileFailed, t.given, errno_text(errno)));
    }
    off += static_cast<size_t>(n);
  }
  // A failing close can be the first sign of a failed write (full disk on a network file system).
  if (::close(fd.release()) != 0)
    fail(core::format(kWriteFileFailed, t.given, errno_text(errno)));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

int64_t ms_of(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }

// One fs command: the path is checked against the pages' scope once, before the handler runs.
struct FsCall {
  const Json& args;
  const FsTarget& t;
  PluginEnv& env;
  std::string_view data;  // what `read_data` took from the arguments
};

using FsHandler = OJson (*)(const FsCall&);
// Arguments read (and refused) before the path is touched; empty for commands without any.
using FsDataReader = std::string (*)(ArgReader&);

// Commands that wait on the disk hand back their work instead of running it (defer_plugin).
using FsDeferred = DeferredPlugin (*)(const Json& args, const FsTarget& t);

struct FsCommand {
  std::string_view name;
  FsDataReader read_data;
  FsHandler run;
  FsDeferred later = nullptr;
};

OJson fs_exists(const FsCall& c) {
  struct stat st{};
  return OJson(::lstat(c.t.resolved.c_str(), &st) == 0);
}

OJson fs_mkdir(const FsCall& c) {
  std::error_code ec;
  if (option_bool(c.args, "recursive", false)) {
    std::filesystem::create_directories(c.t.entry, ec);
  } else if (::mkdir(c.t.entry.c_str(), 0777) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) fail(core::format(kCreateDirFailed, c.t.given, ec.message()));
  return OJson(nullptr);
}

ReadBound read_bound(const Json& args) {
  ReadBound b;
  if (const Json* m = option(args, "maxBytes"); m && m->is_number_integer() && m->get<int64_t>() >= 0) {
    b.limit = std::min(static_cast<uint64_t>(m->get<int64_t>()), kMaxWholeFileBytes);
    b.prefix = true;
  }
  return b;
}

// The reads: the path is checked where the call arrives, the file read wherever the work runs.
DeferredPlugin read_bytes_later(const Json& args, const FsTarget& t) {
  return [b = read_bound(args), resolved = t.resolved, given = t.given] {
    std::string bytes = read_regular(resolved, given, b.limit, b.prefix);
    if (bytes.size() > b.limit) bytes.resize(static_cast<size_t>(b.limit));
    OJson out = OJson::array();
    for (unsigned char x : bytes) out.push_back(x);
    return out;
  };
}

DeferredPlugin read_text_later(const Json& args, const FsTarget& t) {
  return [b = read_bound(args), resolved = t.resolved, given = t.given] {
    std::string bytes = read_regular(resolved, given, b.limit, b.prefix);
    // A prefix ends on a whole character rather than on half of one.
    return OJson(text::lossy_utf8(text::cut_utf8(bytes, static_cast<size_t>(b.limit))));
  };
}

std::string bytes_data(ArgReader& a) {
  std::vector<uint8_t> data = a.u8_list("data");
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string text_data(ArgReader& a) { return a.text("data"); }

OJson fs_write(const FsCall& c) {
  write_whole(c.args, c.t, c.data);
  return OJson(nullptr);
}

OJson fs_remove(const FsCall& c) {
  std::error_code ec;
  if (option_bool(c.args, "recursive", false)) {
    const auto& rules = c.env.ctx.capabilities.global_scopes.at("fs");
    // remove_all removes a link as a link and never descends through one.
    if (removal_reaches_denied(rules, config::PathVars::current(c.env.environment), c.t.entry))
      fail(core::format(config::kForbiddenPath, c.t.given));
    std::filesystem::remove_all(c.t.entry, ec);
  } else {
    const char* p = c.t.entry.c_str();
    struct stat st{};
    if (::lstat(p, &st) != 0) ec = std::error_code(errno, std::generic_category());
    else if (S_ISDIR(st.st_mode) ? ::rmdir(p) != 0 : ::unlink(p) != 0)
      ec = std::error_code(errno, std::generic_category());
  }
  if (ec) fail(core::format(kRemoveFailed, c.t.given, ec.message()));
  return OJson(nullptr);
}

OJson fs_read_dir(const FsCall& c) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(c.t.resolved.c_str()));
  if (!d) fail(core::format(kReadDirFailed, c.t.given, errno_text(errno)));
  std::vector<Json> entries;
  while (struct dirent* de = ::readdir(d.get())) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat lst{}, st{};
    std::string full = c.t.resolved + "/" + name;
    bool link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    bool have = ::stat(full.c_str(), &st) == 0;
    Json e = Json::object();
    e["name"] = text::lossy_utf8(name);
    e["isDirectory"] = have && S_ISDIR(st.st_mode);
    e["isFile"] = have && S_ISREG(st.st_mode);
    e["isSymlink"] = link;
    entries.push_back(std::move(e));
  }
  d.reset();
  std::sort(entries.begin(), entries.end(),
            [](const Json& x, const Json& y) { return x["name"].get<std::string>() < y["name"].get<std::string>(); });
  return OJson(Json(entries));
}

OJson fs_stat(const FsCall& c) {
  const FsTarget& t = c.t;
  struct stat st{};
  if (::stat(t.resolved.c_str(), &st) != 0)
    fail(core::format(kMetadataFailed, t.given, errno_text(errno)));
  struct stat lst{};
  bool link = ::lstat(t.entry.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  struct statx sx{};
  Json birth = nullptr;
  if (::statx(AT_FDCWD, t.resolved.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    birth = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1000000;
  Json o = Json::object();
  o["isFile"] = S_ISREG(st.st_mode) != 0;
  o["isDirectory"] = S_ISDIR(st.st_mode) != 0;
  o["isSymlink"] = link;
  o["size"] = static_cast<uint64_t>(st.st_size);
  o["mtime"] = ms_of(st.st_mtim);
  o["atime"] = ms_of(st.st_atim);
  o["birthtime"] = birth;
  o["readonly"] = (st.st_mode & 0222) == 0;
  o["mode"] = static_cast<uint32_t>(st.st_mode);
  o["uid"] = static_cast<uint32_t>(st.st_uid);
  o["gid"] = static_cast<uint32_t>(st.st_gid);
  o["nlink"] = static_cast<uint64_t>(st.st_nlink);
  o["dev"] = static_cast<uint64_t>(st.st_dev);
  o["ino"] = static_cast<uint64_t>(st.st_ino);
  o["blksize"] = static_cast<uint64_t>(st.st_blksize);
  o["blocks"] = static_cast<uint64_t>(st.st_blocks);
  return OJson(o);
}

constexpr FsCommand kFsCommands[] = {
    {"exists", nullptr, fs_exists},
    {"mkdir", nullptr, fs_mkdir},
    {"read_file", nullptr, nullptr, read_bytes_later},
    {"read_text_file", nullptr, nullptr, read_text_later},
    {"write_file", bytes_data, fs_write},
    {"write_text_file", text_data, fs_write},
    {"remove", nullptr, fs_remove},
    {"read_dir", nullptr, fs_read_dir},
    {"stat", nullptr, fs_stat},
};

const FsCommand* fs_command(std::string_view cmd) {
  for (const auto& c : kFsCommands)
    if (c.name == cmd) return &c;
  return nullptr;
}

OJson run_fs(const std::string& cmd, const std::string& key, const Json& args, PluginEnv& env) {
  const FsCommand* c = fs_command(cmd);
  if (!c) fail(not_supported(key));
  std::string data;
  if (c->read_data) {
    ArgReader a(args, key);
    data = c->read_data(a);
  }
  FsTarget t = scoped(args, key, env);
  if (c->later) return c->later(args, t)();
  return c->run(FsCall{args, t, env, data});
}

// ---- path, events, os, app --------------------------------------------------------------

// One window-less command: its arguments (read in the order the command declares them) and where
// it runs.
struct PluginCall {
  const std::string& full;
  const Json& args;
  PluginEnv& env;
  ArgReader a;
};
using PluginHandler = OJson (*)(PluginCall&);

OJson path_resolve_directory(PluginCall& c) {
  const Json& args = c.args;
  const Json* dir = args.is_object() && args.contains("directory") ? &args["directory"] : nullptr;
  if (!dir || dir->is_null()) c.a.reject("directory", core::format(kMissingKeyText, c.full, "directory"));
  auto id = base_directory_id(*dir);
  if (!id) fail(core::format(kUnknownDirectory, dir->dump()));
  auto base = base_directory_path(*id, c.env.environment);
  if (!base || base->empty()) fail(core::format(kDirectoryUnavailable, base_directory_name(*id)));
  auto sub = c.a.opt_text("path");
  if (!sub || sub->empty()) return OJson(*base);
  return OJson(path::join({*base, *sub}));
}

OJson path_resolve(PluginCall& c) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return OJson(path::resolve(c.a.text_list("paths"), cwd));
}

OJson path_basename(PluginCall& c) {
  std::string p = c.a.text("path");
  auto ext = c.a.opt_text("ext");
  return OJson(path::basename(p, ext ? *ext : std::string()));
}

OJson path_is_absolute(PluginCall& c) {
  std::string p = c.a.text("path");
  return OJson(!p.empty() && p[0] == '/');
}

std::atomic<uint64_t> g_next_listener{1};

OJson event_listen(PluginCall& c) {
  std::string ev = event_name_arg(c.a, "event");
  return OJson(g_next_listener.fetch_add(1));
}

OJson event_unlisten(PluginCall& c) {
  std::string ev = c.a.text("event");
  c.a.u64("eventId");
  return OJson(nullptr);
}

// emit, or emit_to with its target.
OJson event_emit(PluginCall& c, bool to_target) {
  const Json& args = c.args;
  std::string target;
  if (to_target) {
    const Json* t = args.is_object() && args.contains("target") ? &args["target"] : nullptr;
    if (t && t->is_string()) target = t->get<std::string>();
    else if (t && t->is_object() && t->contains("label") && (*t)["label"].is_string())
      target = (*t)["label"].get<std::string>();
    else c.a.reject("target", t ? core::format(kInvalidTypeText, describe_unexpected(*t), kWindowLabelText)
                                : core::format(kMissingKeyText, c.full, "target"));
  }
  std::string ev = event_name_arg(c.a, "event");
  OJson payload = OJson(nullptr);
  if (args.is_object() && args.contains("payload")) payload = OJson::parse(args["payload"].dump());
  if (!to_target) c.env.app.emit_all(ev, payload);
  else c.env.app.emit_to(target, ev, payload);
  return OJson(nullptr);
}

std::string os_version() {
  std::ifstream f("/etc/os-release");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VERSION_ID=", 0) == 0) {
      std::string v = line.substr(11);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  struct utsname u{};
  if (::uname(&u) == 0) return u.release;
  return "unknown";
}

}  // namespace

UniqueFd open_regular(const std::string& path, const std::string& given, struct stat& st) {
  // `path` has every link resolved already: a link found there now was put there since the check.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) fail(core::format(kOpenFileFailed, given, errno_text(errno)));
  if (::fstat(fd.get(), &st) != 0) fail(core::format(kReadFileFailed, given, errno_text(errno)));
  if (S_ISDIR(st.st_mode)) fail(core::format(kReadFileFailed, given, errno_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) fail(core::format(kNotRegularFile, given));
  return fd;
}

std::string read_regular(const std::string& path, const std::string& given, uint64_t limit, bool prefix) {
  struct stat st{};
  UniqueFd fd = open_regular(path, given, st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!prefix && size > limit) fail(core::format(kFileTooLarge, given, limit));
  std::string out;
  out.reserve(static_cast<size_t>(std::min(size, limit)));
  char buf[65536];
  // One byte past the limit tells a file that grew while it was read.
  while (out.size() <= limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit + 1 - out.size()));
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(core::format(kReadFileFailed, given, errno_text(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit && !prefix) fail(core::format(kFileTooLarge, given, limit));
  return out;
}

std::string not_supported(std::string_view key) { return core::format(kNotSupported, key); }

std::string event_name_arg(ArgReader& a, std::string_view key) {
  std::string ev = a.text(key);
  if (!is_valid_event_name(ev)) fail(core::format(kBadEventName, ev));
  return ev;
}

bool shell_open_allowed(std::string_view t) {
  size_t i = 0;
  if (t.rfind("mailto:", 0) == 0) i = 7;
  else if (t.rfind("tel:", 0) == 0) i = 4;
  else if (t.rfind("https://", 0) == 0) i = 8;
  else if (t.rfind("http://", 0) == 0) i = 7;
  else return false;
  // One word character, then at least one character that is not a line break.
  size_t j = i;
  char32_t c = text::next_code_point(t, j);
  if (j == i || !ascii_word(c)) return false;
  size_t k = j;
  if (k >= t.size()) return false;
  char32_t rest = text::next_code_point(t, k);
  return rest != U'\n';
}

std::optional<int> base_directory_id(const Json& v) {
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n >= 1 && n <= 23) return static_cast<int>(n);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (const auto& b : kBaseDirs)
      if (g_ascii_strcasecmp(b.name, s.c_str()) == 0) return b.id;
  }
  return std::nullopt;
}

const char* base_directory_name(int id) {
  for (const auto& b : kBaseDirs)
    if (b.id == id) return b.name;
  return "?";
}

std::optional<std::string> base_directory_path(int id, const platform::Environment& env) {
  switch (id) {
    case 1: return paths::user_folder(paths::UserFolder::Music);
    case 2: return paths::user_cache_dir(env);
    case 3: return paths::user_config_dir(env);
    case 4:
    case 5: return paths::user_data_dir(env);
    case 6: return paths::user_folder(paths::UserFolder::Documents);
    case 7: return paths::user_folder(paths::UserFolder::Download);
    case 8: return paths::user_folder(paths::UserFolder::Pictures);
    case 9: return paths::user_folder(paths::UserFolder::PublicShare);
    case 10: return paths::user_folder(paths::UserFolder::Videos);
    case 11: return exe_dir();
    case 12: return paths::temp_dir(env);
    case 13: return paths::app_config_dir(env);
    case 14: return paths::app_data_dir(env);
    case 15: return paths::app_local_data_dir(env);
    case 16: return paths::app_cache_dir(env);
    case 17: return paths::app_log_dir(env);
    case 18: return paths::user_folder(paths::UserFolder::Desktop);
    case 19: return paths::user_bin_dir(env);
    case 20: return paths::user_data_dir(env) + "/fonts";
    case 21: return paths::home_dir(env);
    case 22: return paths::runtime_dir(env).value_or(std::string());
    case 23: return paths::user_folder(paths::UserFolder::Templates);
    default: return std::nullopt;
  }
}

namespace path {

std::string normalize(std::string_view p) {
  if (p.empty()) return ".";
  bool abs = p[0] == '/';
  bool trailing = p.back() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string_view c = p.substr(start, i - start);
      start = i + 1;
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (!parts.empty() && parts.back() != "..") parts.pop_back();
        else if (!abs) parts.push_back(c);
        continue;
      }
      parts.push_back(c);
    }
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) return abs ? "/" : ".";
  if (trailing && out != "/") out += '/';
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "." : normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string acc;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    acc = acc.empty() ? *it : *it + "/" + acc;
    if ((*it)[0] == '/') break;
  }
  if (acc.empty() || acc[0] != '/') acc = std::string(cwd) + (acc.empty() ? "" : "/" + acc);
  std::string n = normalize(acc);
  if (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

std::string dirname(std::string_view p) {
  if (p.empty()) return ".";
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  size_t slash = p.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  size_t e = slash;
  while (e > 1 && p[e - 1] == '/') --e;
  return std::string(p.substr(0, e));
}

std::string basename(std::string_view p, std::string_view ext) {
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  std::string_view s = p.substr(0, end);
  size_t slash = s.rfind('/');
  std::string_view base = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (base == "/") base = "";
  if (!ext.empty() && base.size() > ext.size() && base.substr(base.size() - ext.size()) == ext)
    base = base.substr(0, base.size() - ext.size());
  return std::string(base);
}

std::string extname(std::string_view p) {
  std::string base = basename(p);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

}  // namespace path

std::string fs_target(const Json& args, std::string_view command, const platform::Environment& env) {
  ArgReader a(args, command);
  std::string p = a.text("path");
  if (p.rfind("file://", 0) == 0) {
    GCharPtr local(g_filename_from_uri(p.c_str(), nullptr, nullptr));
    if (!local) fail(core::format(config::kForbiddenPath, p));
    p = local.get();
  }
  if (!p.empty() && p[0] == '/') return p;
  const Json* base = nullptr;
  if (auto o = args.find("options"); o != args.end() && o->is_object()) {
    if (auto b = o->find("baseDir"); b != o->end() && !b->is_null()) base = &*b;
  }
  if (!base) fail(core::format(config::kForbiddenPath, p));
  auto id = base_directory_id(*base);
  if (!id) fail(core::format(kUnknownDirectory, base->dump()));
  auto dir = base_directory_path(*id, env);
  if (!dir || dir->empty()) fail(core::format(kDirectoryUnavailable, base_directory_name(*id)));
  return p.empty() ? *dir : *dir + "/" + p;
}

bool removal_reaches_denied(const config::ScopeRules& table_fs, const config::PathVars& vars, std::string_view dir) {
  std::string base = config::normalize_path(dir);
  for (const auto& d : table_fs.deny) {
    auto pat = config::expand_pattern(d, vars);
    if (!pat) continue;
    // The fixed part of the deny pattern: its components up to the first wildcard.
    std::string fixed;
    size_t start = 1;
    const std::string& s = *pat;
    bool stop = false;
    while (start <= s.size() && !stop) {
      size_t slash = s.find('/', start);
      std::string comp = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (comp.find_first_of("*?[") != std::string::npos) break;
      std::string lit;
      for (size_t i = 0; i < comp.size(); ++i) {
        if (comp[i] == '\\' && i + 1 < comp.size()) ++i;
        lit += comp[i];
      }
      fixed += "/" + lit;
      if (slash == std::string::npos) stop = true;
      else start = slash + 1;
    }
    if (fixed.empty()) return true;
    // Case-insensitive, like the pattern match itself.
    if (base == "/") return true;
    if (fixed.size() >= base.size() && g_ascii_strncasecmp(fixed.c_str(), base.c_str(), base.size()) == 0 &&
        (fixed.size() == base.size() || fixed[base.size()] == '/'))
      return true;
  }
  return false;
}

namespace {

OJson os_arch(PluginCall&) {
  struct utsname u{};
  return OJson(::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown"));
}

OJson deep_link_current(PluginCall& c) {
  auto links = c.env.current_links ? c.env.current_links() : std::vector<std::string>{};
  if (links.empty()) return OJson(nullptr);
  return OJson(links);
}

OJson nothing(PluginCall&) { return OJson(nullptr); }

// The window-less commands by "family|command"; fs commands have their own table (kFsCommands).
const HandlerTable<PluginHandler>& plugin_table() {
  static const HandlerTable<PluginHandler> table = {
      {"path|resolve_directory", path_resolve_directory},
      {"path|join", [](PluginCall& c) { return OJson(path::join(c.a.text_list("paths"))); }},
      {"path|normalize", [](PluginCall& c) { return OJson(path::normalize(c.a.text("path"))); }},
      {"path|resolve", path_resolve},
      {"path|dirname", [](PluginCall& c) { return OJson(path::dirname(c.a.text("path"))); }},
      {"path|extname", [](PluginCall& c) { return OJson(path::extname(c.a.text("path"))); }},
      {"path|basename", path_basename},
      {"path|is_absolute", path_is_absolute},
      {"event|listen", event_listen},
      {"event|unlisten", event_unlisten},
      {"event|emit", [](PluginCall& c) { return event_emit(c, false); }},
      {"event|emit_to", [](PluginCall& c) { return event_emit(c, true); }},
      {"os|platform", [](PluginCall&) { return OJson("linux"); }},
      {"os|arch", os_arch},
      {"os|version", [](PluginCall&) { return OJson(os_version()); }},
      {"app|name", [](PluginCall& c) { return OJson(c.env.ctx.config.product_name); }},
      {"app|version", [](PluginCall& c) { return OJson(c.env.ctx.package.version.text()); }},
      {"app|identifier", [](PluginCall& c) { return OJson(c.env.ctx.config.identifier); }},
      {"app|shell_version", [](PluginCall& c) { return OJson(c.env.shell_version); }},
      {"app|supports_multiple_windows", [](PluginCall&) { return OJson(true); }},
      {"app|bundle_type", nothing},
      {"app|register_listener", nothing},
      {"app|remove_listener", nothing},
      {"deep-link|get_current", deep_link_current},
      {"resources|close", nothing},
  };
  return table;
}

// Families whose every command is window-less: a command they lack is not supported here.
bool window_less_family(std::string_view family) {
  return family == "fs" || family == "path" || family == "event" || family == "os" || family == "app";
}

}  // namespace

std::optional<DeferredPlugin> defer_plugin(const config::PluginKey& key, const Json& args, PluginEnv& env) {
  if (key.family != "fs") return std::nullopt;
  const FsCommand* c = fs_command(key.command);
  if (!c || !c->later) return std::nullopt;
  return c->later(args, scoped(args, "plugin:fs|" + key.command, env));
}

std::optional<OJson> run_plugin(const config::PluginKey& key, const Json& args, PluginEnv& env) {
  const std::string full = "plugin:" + key.family + "|" + key.command;
  if (key.family == "fs") return run_fs(key.command, full, args, env);
  if (const PluginHandler* run = plugin_table().find(std::string_view(full).substr(7))) {
    PluginCall call{full, args, env, ArgReader(args, full)};
    return (*run)(call);
  }
  if (window_less_family(key.family)) fail(not_supported(full));
  return std::nullopt;
}

}  // namespace velmo::plugins
