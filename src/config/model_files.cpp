#include "config/model_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/paths.hpp"
#include "core/text.hpp"

using namespace velmo::core;

namespace velmo::config::model_files {

namespace {

// One segment, decoded once; nullopt for a malformed escape or a decoded "/" or NUL, which would
// change what the path names after the check.
std::optional<std::string> decode_segment(std::string_view s) {
  std::optional<std::string> out = text::percent_decode_strict(s);
  if (out && out->find_first_of(std::string_view("/\0", 2)) != std::string::npos) return std::nullopt;
  return out;
}

// The relative path the request names, or nullopt when it must be refused.
std::optional<std::string> relative_path(std::string_view raw_rest) {
  std::string rel;
  size_t start = 0;
  for (;;) {
    const size_t slash = raw_rest.find('/', start);
    const std::string_view seg =
        raw_rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto decoded = decode_segment(seg);
    // Empty segments would make an absolute path (leading "/") or hide a folder ("a//b").
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == "..") return std::nullopt;
    if (!rel.empty()) rel.push_back('/');
    rel += *decoded;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (rel.size() >= PATH_MAX) return std::nullopt;
  return rel;
}

// Opens rel beneath root_fd without letting links (or anything else) leave it.
int open_beneath(int root_fd, const std::string& root, const std::string& rel, Outcome& refusal) {
  // O_NONBLOCK: a pipe placed in the folder must not stall the request while opening.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == EXDEV || errno == ELOOP) {
    refusal = Outcome::Refused;
    return -1;
  }
  if (errno != ENOSYS) {
    refusal = Outcome::Missing;
    return -1;
  }
  // Kernels before openat2: resolve every link first and check the result is still inside.
  std::unique_ptr<char, decltype(&std::free)> real_root(::realpath(root.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath((root + "/" + rel).c_str(), nullptr), &std::free);
  if (!real_root || !real) {
    refusal = Outcome::Missing;
    return -1;
  }
  const std::string base = std::string(real_root.get()) + "/";
  if (std::string_view(real.get()).substr(0, base.size()) != base) {
    refusal = Outcome::Refused;
    return -1;
  }
  const int f = ::open(real.get(), kFlags | O_NOFOLLOW);
  if (f < 0) refusal = Outcome::Missing;
  return f;
}

}  // namespace

bool is_model_request(std::string_view raw_path) { return raw_path.substr(0, kRoutePrefix.size()) == kRoutePrefix; }

std::optional<std::string> folder(const Environment& env) {
  auto data = paths::resolved_app_data_dir(env);
  if (!data) return std::nullopt;
  return *data + "/" + kFolderName;
}

Opened open_in(const std::string& root, std::string_view raw_rest) {
  Opened r;
  // The folder itself is not served (no listings).
  if (raw_rest.empty()) return r;
  auto rel = relative_path(raw_rest);
  if (!rel) {
    r.outcome = Outcome::Refused;
    return r;
  }
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return r;
  Outcome refusal = Outcome::Missing;
  UniqueFd fd(open_beneath(root_fd.get(), root, *rel, refusal));
  if (!fd) {
    r.outcome = refusal;
    return r;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
  // Reads of the file block as usual.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  r.outcome = Outcome::Found;
  r.fd = std::move(fd);
  r.size = static_cast<uint64_t>(st.st_size);
  r.content_type = content_type_for(*rel);
  return r;
}

Opened open_request(const Environment& env, std::string_view raw_path) {
  Opened r;
  if (!is_model_request(raw_path)) return r;
  auto root = folder(env);
  if (!root) return r;
  return open_in(*root, raw_path.substr(kRoutePrefix.size()));
}

int http_status(Outcome o) {
  switch (o) {
    case Outcome::Found:
      return 200;
    case Outcome::Refused:
      return 403;
    case Outcome::Missing:
      break;
  }
  return 404;
}

std::string_view content_type_for(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot + 1);
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

}  // namespace velmo::config::model_files
