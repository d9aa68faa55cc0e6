#include "plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/minisign.hpp"
#include "core/unique_fd.hpp"
#include "plugins/handler_table.hpp"
#include "plugins/plugins.hpp"

using namespace velmo::core;

namespace velmo::plugins {

namespace {

// Why an update check or download failed when the server answers with another status than 200.
constexpr const char* kServerAnswered = "the server answered {}";

std::string text_field(const Json& o, const char* name) {
  auto it = o.find(name);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? s.find('.') : s.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 19) return std::nullopt;
    for (char c : s.substr(0, dot))
      if (c < '0' || c > '9') return std::nullopt;
    *parts[i] = std::stoull(std::string(s.substr(0, dot)));
    s = i < 2 ? s.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::string errno_message(int e) { return std::strerror(e); }

}  // namespace

std::string machine_arch() {
  struct utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
}

bool version_newer(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return false;
  auto kx = std::tie(x->major, x->minor, x->patch), ky = std::tie(y->major, y->minor, y->patch);
  if (kx != ky) return kx > ky;
  if (x->pre == y->pre) return false;
  if (x->pre.empty()) return true;   // a release is newer than its pre-releases
  if (y->pre.empty()) return false;
  return x->pre > y->pre;
}

Updater::Updater(std::shared_ptr<platform::HttpClient> http, UpdaterSettings s, ResourceTable& ids)
    : http_(std::move(http)), s_(std::move(s)), ids_(ids) {}

Updater::~Updater() {
  for (const auto& [rid, found] : found_) ids_.remove(rid, ResourceKind::Update);
}

void Updater::close(uint64_t rid) {
  Found gone;
  {
    MutexLock lock(mu_);
    auto it = found_.find(rid);
    if (it == found_.end()) return;
    gone = std::move(it->second);
    found_.erase(it);
  }
  ids_.remove(rid, ResourceKind::Update);
}

void Updater::stop_all() {
  std::set<std::shared_ptr<platform::HttpAbort>> now;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    now = transfers_;
  }
  for (const auto& abort : now) abort->abort();
}

Result<platform::HttpResponse> Updater::send(platform::HttpRequest& req) {
  auto abort = std::make_shared<platform::HttpAbort>();
  req.abort = abort;
  {
    MutexLock lock(mu_);
    if (stopped_) fail(kQuittingText);
    transfers_.insert(abort);
  }
  auto out = http_->send(req);
  {
    MutexLock lock(mu_);
    transfers_.erase(abort);
  }
  if (abort->aborted() && (!out || out->read_error)) fail(kQuittingText);
  return out;
}

OJson Updater::check() {
  platform::HttpRequest req;
  req.url = config::updater_url(s_.endpoint, s_.target, s_.current_version);
  req.headers = {{"Accept", "application/json"}};
  req.body_cap = 1 << 20;
  auto out = send(req);
  if (!out) fail(core::format(kUpdateCheckFailed, out.error()));
  if (out->status == 204) return OJson(nullptr);
  if (out->status != 200) fail(core::format(kUpdateCheckFailed, core::format(kServerAnswered, out->status)));
  std::string why;
  auto doc = parse_json(out->body, &why);
  if (!doc || !doc->is_object()) fail(core::format(kUpdateCheckFailed, "the answer is not a release"));
  std::string version = text_field(*doc, "version");
  if (!parse_version(version)) fail(core::format(kUpdateCheckFailed, "the release has no valid version"));
  if (!version_newer(version, s_.current_version)) return OJson(nullptr);

  std::string url = text_field(*doc, "url"), signature = text_field(*doc, "signature");
  if (auto p = doc->find("platforms"); p != doc->end() && p->is_object()) {
    std::string key = s_.target + "-" + s_.arch;
    auto entry = p->find(key);
    if (entry == p->end() || !entry->is_object()) fail(core::format(kUpdateNoPlatform, key));
    url = text_field(*entry, "url");
    signature = text_field(*entry, "signature");
  }
  if (url.empty() || signature.empty()) fail(core::format(kUpdateNoPlatform, s_.target + "-" + s_.arch));

  uint64_t rid;
  {
    MutexLock lock(mu_);
    rid = ids_.add(ResourceKind::Update);
    found_[rid] = Found{version, url, signature, std::nullopt};
  }
  OJson info = OJson::object();
  info["rid"] = rid;
  info["version"] = version;
  info["currentVersion"] = s_.current_version;
  info["body"] = text_field(*doc, "notes");
  info["date"] = text_field(*doc, "pub_date");
  return info;
}

Updater::Found& Updater::find(uint64_t rid) {
  auto it = found_.find(rid);
  if (it == found_.end()) fail(core::format(kUpdateUnknown, rid));
  return it->second;
}

void Updater::download(uint64_t rid, const std::function<void(const OJson&)>& on_event) {
  std::string url, signature;
  {
    MutexLock lock(mu_);
    Found& f = find(rid);
    url = f.url;
    signature = f.signature;
  }
  std::string package;
  platform::HttpRequest req;
  req.url = url;
  req.body_cap = s_.max_package_bytes + 1;
  bool accepted = false;  // the body is the package only under a 200 answer
  req.on_head = [&](uint16_t status, const platform::HttpHeaders& headers) {
    accepted = status == 200;
    if (!accepted) return;
    OJson data = OJson::object();
    data["contentLength"] = nullptr;
    for (const auto& [k, v] : headers) {
      if (!platform::ascii_iequals(k, "content-length")) continue;
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0' && !v.empty()) data["contentLength"] = static_cast<uint64_t>(n);
    }
    on_event(OJson{{"event", "Started"}, {"data", data}});
  };
  req.on_chunk = [&](std::string_view chunk) {
    if (!accepted) return true;
    package.append(chunk);
    on_event(OJson{{"event", "Progress"}, {"data", OJson{{"chunkLength", chunk.size()}}}});
    return true;
  };
  auto out = send(req);
  if (!out) fail(core::format(kUpdateDownloadFailed, out.error()));
  if (out->status != 200) fail(core::format(kUpdateDownloadFailed, core::format(kServerAnswered, out->status)));
  if (out->read_error) fail(core::format(kUpdateDownloadFailed, *out->read_error));
  if (out->body_capped || package.size() > s_.max_package_bytes)
    fail(core::format(kUpdateDownloadFailed, "the package is larger than allowed"));
  // Nothing unverified is kept: a bad signature leaves the update not downloaded.
  Status st = minisign::verify(package, signature, s_.pubkey);
  if (!st) fail(core::format(kUpdateBadSignature, st.error()));
  on_event(OJson{{"event", "Finished"}});
  MutexLock lock(mu_);
  find(rid).package = std::move(package);
}

void Updater::install(uint64_t rid) {
  std::string package;
  {
    MutexLock lock(mu_);
    Found& f = find(rid);
    if (!f.package) fail(core::format(kUpdateNotDownloaded, rid));
    package = *f.package;
  }
  if (s_.program_path.empty()) fail(core::format(kUpdateInstallFailed, "the program's own file is unknown"));
  replace_file_atomically(s_.program_path, package);
  MutexLock lock(mu_);
  if (found_.erase(rid)) ids_.remove(rid, ResourceKind::Update);
}

void replace_file_atomically(const std::string& path, std::string_view bytes) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) fail(core::format(kUpdateInstallFailed, path + ": " + errno_message(errno)));
  if (::access(dir.c_str(), W_OK) != 0) fail(core::format(kUpdateNotWritable, dir));
  std::string tmpl = dir + "/." + target.filename().string() + ".update-XXXXXX";
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS) fail(core::format(kUpdateNotWritable, dir));
    fail(core::format(kUpdateInstallFailed, dir + ": " + errno_message(e)));
  }
  UniqueFd fd(raw);
  auto give_up = [&](const std::string& why) {
    ::unlink(tmpl.c_str());
    fail(core::format(kUpdateInstallFailed, why));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up(errno_message(errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) give_up(errno_message(errno));
  if (::fsync(fd.get()) != 0) give_up(errno_message(errno));
  fd.reset();
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    if (e == EACCES || e == EPERM || e == EROFS) fail(core::format(kUpdateNotWritable, dir));
    fail(core::format(kUpdateInstallFailed, errno_message(e)));
  }
}

namespace {

// The update a command names, and for a download the event its progress goes to.
struct Target {
  uint64_t rid = 0;
  std::function<void(const OJson&)> send;
};

Target read_target(const std::string& full, const Json& args, Updater::Emit* emit) {
  ArgReader a(args, full);
  Target t;
  t.rid = a.u64("rid");
  if (emit) {
    t.send = [on_event = event_name_arg(a, "onEvent"), emit = std::move(*emit)](const OJson& ev) { emit(on_event, ev); };
  }
  return t;
}

}  // namespace

Updater::Work Updater::begin(const std::string& cmd, const std::string& full, const Json& args, Emit emit) {
  using Handler = Work (*)(Updater&, const std::string& full, const Json& args, Emit emit);
  static const HandlerTable<Handler> commands = {
      {"check", [](Updater& u, const std::string&, const Json&, Emit) -> Work { return [&u] { return u.check(); }; }},
      {"download",
       [](Updater& u, const std::string& full, const Json& args, Emit emit) -> Work {
         return [&u, t = read_target(full, args, &emit)] {
           u.download(t.rid, t.send);
           return OJson(nullptr);
         };
       }},
      {"install",
       [](Updater& u, const std::string& full, const Json& args, Emit) -> Work {
         return [&u, t = read_target(full, args, nullptr)] {
           u.install(t.rid);
           return OJson(nullptr);
         };
       }},
      {"download_and_install",
       [](Updater& u, const std::string& full, const Json& args, Emit emit) -> Work {
         return [&u, t = read_target(full, args, &emit)] {
           u.download(t.rid, t.send);
           u.install(t.rid);
           return OJson(nullptr);
         };
       }},
  };
  const Handler* handler = commands.find(cmd);
  if (!handler) fail(not_supported(full));
  return (*handler)(*this, full, args, std::move(emit));
}

}  // namespace velmo::plugins
