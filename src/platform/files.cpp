#include "platform/files.hpp"

#include <dirent.h>
#include <stdio.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <random>

namespace velmo::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel counts them

int dup_fd(int fd, UniqueFd& out) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return errno;
  out.reset(d);
  return 0;
}

// The text of the link `name` in `dir` (an empty name reads the link `dir` itself is).
int read_link(int dir, const char* name, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> split_path(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    size_t cut = rel.find('/');
    std::string_view c = rel.substr(0, cut);
    if (!c.empty()) out.emplace_back(c);
    if (cut == std::string_view::npos) break;
    rel.remove_prefix(cut + 1);
  }
  return out;
}

// -1 not yet known, 0 missing (or refused by a filter), 1 present.
std::atomic<int> g_openat2{-1};

int openat2_folder(int root, std::string_view rel, UniqueFd& out) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  for (int attempt = 0; attempt < 32; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out.reset(static_cast<int>(fd));
      return 0;
    }
    // EAGAIN: a rename elsewhere raced a ".." of this path; the kernel asks for another try.
    if (errno != EAGAIN && errno != EINTR) return errno;
  }
  return EAGAIN;
}

// Writes all of `data` to `fd`; answers 0 or an errno value.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes all of `data` at `offset` of `fd`; answers 0 or an errno value.
int pwrite_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

// The temporary file beside `p` that a replacement is written to: created empty and private.
int open_temporary_beside(const Place& p, std::string& tmp, UniqueFd& out) {
  const size_t slash = p.name.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : p.name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? p.name : p.name.substr(slash + 1);
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = fmt::format("{}.{}.velmo-{:08x}", folder, base, rd());
    int fd = ::openat(p.dirfd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      out.reset(fd);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// The names of the extended attributes of `fd` (none where the file system keeps none).
int xattr_names(int fd, std::vector<std::string>& out) {
  out.clear();
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    std::string buf(static_cast<size_t>(size), '\0');
    ssize_t n = size == 0 ? 0 : ::flistxattr(fd, buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;  // grew in between
    if (n < 0) return errno;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      size_t end = buf.find('\0', at);
      if (end == std::string::npos) end = static_cast<size_t>(n);
      if (end > at) out.emplace_back(buf.substr(at, end - at));
      at = end + 1;
    }
    return 0;
  }
}

// File capabilities do not survive a write (the system drops them when a file's content changes),
// so a replacement does not carry them over either.
bool carried_over(const std::string& name) { return name != "security.capability"; }

// Gives `to` exactly the extended attributes of `from` (user attributes, ACLs, security labels):
// copies each one and removes those `to` got on its own (a folder's default ACL).
int copy_xattrs(int from, int to) {
  std::vector<std::string> names, own;
  if (int err = xattr_names(from, names)) return err;
  if (int err = xattr_names(to, own)) return err;
  for (const auto& name : names) {
    if (!carried_over(name)) continue;
    std::string value;
    for (;;) {
      ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
      if (size < 0) return errno;
      value.assign(static_cast<size_t>(size), '\0');
      ssize_t n = size == 0 ? 0 : ::fgetxattr(from, name.c_str(), value.data(), value.size());
      if (n < 0 && errno == ERANGE) continue;
      if (n < 0) return errno;
      value.resize(static_cast<size_t>(n));
      break;
    }
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
  }
  for (const auto& name : own) {
    const bool wanted = carried_over(name) && std::find(names.begin(), names.end(), name) != names.end();
    if (!wanted && ::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return errno;
  }
  return 0;
}

int remove_tree(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  // Entries removed while the folder is read may hide others from that reading: read it again
  // until it is empty.
  for (int pass = 0; pass < 8 && !err; ++pass) {
    bool removed_any = false;
    ::rewinddir(d);
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno) err = errno;
        break;
      }
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        err = errno;
        break;
      }
      if (S_ISDIR(st.st_mode))
        err = remove_tree(fd, e->d_name);
      else if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT)
        err = errno;
      if (err) break;
      removed_any = true;
    }
    if (!removed_any) break;
  }
  ::closedir(d);
  if (!err && ::unlinkat(dir, name, AT_REMOVEDIR) != 0) err = errno;
  return err;
}

// Creates the missing folders of `comps` beneath `root`, each one made in the folder found
// beneath it before, and opens the last.
int make_folders_beneath(int root, const std::vector<std::string>& comps, UniqueFd& out,
                         std::vector<MadeFolder>* made) {
  UniqueFd cur;
  if (int err = dup_fd(root, cur)) return err;
  std::string rel;
  for (const auto& c : comps) {
    rel = rel.empty() ? c : rel + "/" + c;
    UniqueFd next;
    int err = open_folder_beneath(root, rel, next);
    if (err == ENOENT) {
      if (::mkdirat(cur.get(), c.c_str(), 0777) == 0) {
        if (made) {
          MadeFolder m;
          if (dup_fd(cur.get(), m.parent) == 0) {
            m.name = c;
            made->push_back(std::move(m));
          }
        }
      } else if (errno != EEXIST) {
        return errno;
      }
      err = open_folder_beneath(root, rel, next);
    }
    if (err) return err;
    cur = std::move(next);
  }
  out = std::move(cur);
  return 0;
}

std::string join(const std::vector<std::string>& comps, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out;
}

}  // namespace

int open_folder_beneath_by_walk(int root, std::string_view rel, UniqueFd& out) {
  std::vector<UniqueFd> entered;  // the folders below root on the way, innermost last
  std::deque<std::string> todo;
  for (auto& c : split_path(rel)) todo.push_back(std::move(c));
  int links = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (entered.empty()) return kLeavesFolder;
      entered.pop_back();
      continue;
    }
    const int here = entered.empty() ? root : entered.back().get();
    int fd = ::openat(here, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    UniqueFd f(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ELOOP;
      std::string target;
      if (int err = read_link(fd, "", target)) return err;
      if (target.empty()) return ENOENT;
      if (target.front() == '/') return kLeavesFolder;
      // The link's text goes on from the folder that holds it.
      auto parts = split_path(target);
      if (target.back() == '/') parts.emplace_back(".");
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    entered.push_back(std::move(f));
  }
  if (entered.empty()) return dup_fd(root, out);
  out = std::move(entered.back());
  return 0;
}

int open_folder_beneath(int root, std::string_view rel, UniqueFd& out) {
  if (g_openat2.load() != 0) {
    int err = openat2_folder(root, rel, out);
    // Missing from the kernel, or refused by a system-call filter: the walk does the same.
    if (err == ENOSYS || err == EPERM) {
      g_openat2.store(0);
    } else {
      g_openat2.store(1);
      return err == EXDEV ? kLeavesFolder : err;
    }
  }
  return open_folder_beneath_by_walk(root, rel, out);
}

namespace {

// The folder `path` opened with no link anywhere on the way (ELOOP at a link).
int open_folder_without_links(const std::string& path, UniqueFd& out) {
  if (g_openat2.load() != 0) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 32; ++attempt) {
      long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
      if (fd >= 0) {
        g_openat2.store(1);
        out.reset(static_cast<int>(fd));
        return 0;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ENOSYS || errno == EPERM) break;
      g_openat2.store(1);
      return errno;
    }
    if (errno == ENOSYS || errno == EPERM) g_openat2.store(0);
    else return errno;
  }
  // The walk: each component opened without following it, and a link refused.
  UniqueFd cur(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return errno;
  for (const auto& c : split_path(path)) {
    int fd = ::openat(cur.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    UniqueFd next(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    cur = std::move(next);
  }
  out = std::move(cur);
  return 0;
}

int find_place_beneath(const std::string& folder, const std::vector<std::string>& below, bool follow_last,
                       bool make_folders, Place& out, std::vector<MadeFolder>* made) {
  if (below.empty()) {
    out.dir.reset();
    out.name = folder;
    out.follow = false;
    return 0;
  }
  for (const auto& c : below)
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) return EINVAL;
  UniqueFd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return errno;
  std::vector<std::string> parents(below.begin(), below.end() - 1);
  std::string parent_rel = join(parents, parents.size());
  std::string name = below.back();
  UniqueFd dir;
  int err = open_folder_beneath(root.get(), parent_rel, dir);
  if (err == ENOENT && make_folders) err = make_folders_beneath(root.get(), parents, dir, made);
  if (err) return err;
  for (int hops = 0; follow_last; ++hops) {
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == kMaxLinks) return ELOOP;
    std::string target;
    if (int e = read_link(dir.get(), name.c_str(), target)) return e;
    if (target.empty()) return ENOENT;
    if (target.front() == '/') return kLeavesFolder;
    // The link's text goes on from the folder that holds it; its last name is the file.
    std::string rel = parent_rel.empty() ? target : parent_rel + "/" + target;
    const size_t slash = rel.rfind('/');
    std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    std::string up = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    if (last.empty() || last == "." || last == "..") {
      // The link names a folder: it must still lie beneath, and a folder is not a file.
      UniqueFd probe;
      int e = open_folder_beneath(root.get(), rel, probe);
      return e ? e : EISDIR;
    }
    UniqueFd next;
    if (int e = open_folder_beneath(root.get(), up, next)) return e;
    dir = std::move(next);
    parent_rel = std::move(up);
    name = std::move(last);
  }
  out.dir = std::move(dir);
  out.name = std::move(name);
  out.follow = false;
  return 0;
}

// The file system of the machine: the system calls, each answering its errno.
class SystemFiles final : public Files {
 public:
  int place_beneath(const std::string& folder, const std::vector<std::string>& below, bool follow_last,
                    bool make_folders, Place& out, std::vector<MadeFolder>* made) override {
    return find_place_beneath(folder, below, follow_last, make_folders, out, made);
  }

  void make_missing_folders(const std::string& folder, std::vector<MadeFolder>& made) override {
    std::vector<fs::path> missing;
    struct stat st;
    for (fs::path p = folder; !p.empty() && ::stat(p.c_str(), &st) != 0 && errno == ENOENT; p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) != 0) break;
      MadeFolder m;
      m.name = it->string();
      made.push_back(std::move(m));
    }
  }

  void remove_made_folders(std::vector<MadeFolder>& made) override {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      ::unlinkat(it->parent ? it->parent.get() : AT_FDCWD, it->name.c_str(), AT_REMOVEDIR);
    made.clear();
  }

  int stat(const Place& p, bool follow_last, struct stat& st) override {
    if (::fstatat(p.dirfd(), p.name.c_str(), &st, follow_last ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return 0;
  }

  int fstat(int fd, struct stat& st) override {
    if (::fstat(fd, &st) != 0) return errno;
    return 0;
  }

  int real_path(const std::string& path, std::string& out) override {
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    if (ec) return ec.value();
    out = target.string();
    return 0;
  }

  int open(const Place& p, OpenFor how, OpenFile& out) override {
    const int common = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | p.open_flags();
    out.readable = how == OpenFor::Read;
    int fd = -1;
    switch (how) {
      case OpenFor::Read:
        fd = ::openat(p.dirfd(), p.name.c_str(), O_RDONLY | common);
        break;
      case OpenFor::Create:
        // O_EXCL: whatever appeared at the name meanwhile (a link too) is left alone.
        fd = ::openat(p.dirfd(), p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        break;
      case OpenFor::Append:
        fd = ::openat(p.dirfd(), p.name.c_str(), O_WRONLY | O_APPEND | O_CREAT | common, 0666);
        break;
      case OpenFor::Replace:
        // As the platform's write would open it (the system's permission answer, root's included);
        // read access too when it is granted, for the restore of a failed write.
        out.readable = true;
        fd = ::openat(p.dirfd(), p.name.c_str(), O_RDWR | common);
        if (fd < 0 && errno == EACCES) {
          out.readable = false;
          fd = ::openat(p.dirfd(), p.name.c_str(), O_WRONLY | common);
        }
        break;
    }
    if (fd < 0) return errno == ENXIO ? kNotRegularFile : errno;
    out.fd.reset(fd);
    if (::fstat(fd, &out.st) != 0) return errno;
    if (!S_ISREG(out.st.st_mode)) return kNotRegularFile;
    return 0;
  }

  int read_all(int fd, std::string& out) override {
    out.clear();
    char buf[65536];
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      return 0;
    }
  }

  int read_length(int fd, uint64_t& out) override {
    out = 0;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      return 0;
    }
  }

  int write(int fd, std::string_view data, std::optional<uint64_t> at) override {
    return at ? pwrite_all(fd, data, static_cast<off_t>(*at)) : write_all(fd, data);
  }

  int truncate(int fd, uint64_t length) override {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return errno;
    return 0;
  }

  int sync(int fd) override {
    if (::fsync(fd) != 0) return errno;
    return 0;
  }

  int close(UniqueFd& fd) override {
    if (::close(fd.release()) != 0) return errno;
    return 0;
  }

  int open_temporary(const Place& p, std::string& name, UniqueFd& out) override {
    return open_temporary_beside(p, name, out);
  }

  int take_on(int fd, const OpenFile& like) override {
    // Owner and group first: a change of owner clears the set-id bits.
    struct stat made;
    if (::fstat(fd, &made) != 0) return errno;
    if ((made.st_uid != like.st.st_uid || made.st_gid != like.st.st_gid) &&
        ::fchown(fd, like.st.st_uid, like.st.st_gid) != 0)
      return errno;
    return copy_xattrs(like.fd.get(), fd);
  }

  int set_mode(int fd, mode_t mode) override {
    if (::fchmod(fd, mode) != 0) return errno;
    return 0;
  }

  int set_owner(int fd, uid_t uid, gid_t gid) override {
    if (::fchown(fd, uid, gid) != 0) return errno;
    return 0;
  }

  int copy_attributes(int from, int to) override { return copy_xattrs(from, to); }

  int open_folder(const std::string& path, bool no_links, UniqueFd& out) override {
    if (!no_links) {
      int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errno;
      out.reset(fd);
      return 0;
    }
    return open_folder_without_links(path, out);
  }

  int exchange(int dir, const std::string& a, const std::string& b) override {
    if (::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
    return 0;
  }

  int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) return errno;
    return 0;
  }

  int rename(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return errno;
    return 0;
  }

  int unlink(int dir, const std::string& name) override {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return errno;
    return 0;
  }

  int remove(const Place& p) override {
    struct stat st;
    if (::fstatat(p.dirfd(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return remove_tree(p.dirfd(), p.name.c_str());
    if (::unlinkat(p.dirfd(), p.name.c_str(), 0) != 0) return errno;
    return 0;
  }
};

}  // namespace

std::shared_ptr<Files> system_files() { return std::make_shared<SystemFiles>(); }

}  // namespace velmo::platform
