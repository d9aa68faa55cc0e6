#include "platform/files.hpp"

#include <dirent.h>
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

// Everything `fd` holds from its start, or nullopt when it cannot be read.
std::optional<std::string> pread_whole(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return out;
  }
}

// Opens an existing plain file for writing where it is, as the platform's write would open it
// (the system's permission answer, root's included). Read access too when it is granted, for the
// restore of a failed write. Nothing that is not a plain file is opened for writing: a pipe
// without a reader is not waited for, a device is not touched.
int open_for_write(const Place& p, UniqueFd& out, bool& readable, struct stat& st) {
  const int common = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | p.open_flags();
  readable = true;
  int fd = ::openat(p.dirfd(), p.name.c_str(), O_RDWR | common);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = ::openat(p.dirfd(), p.name.c_str(), O_WRONLY | common);
  }
  if (fd < 0) return errno == ENXIO ? kNotRegularFile : errno;
  out.reset(fd);
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  return 0;
}

// Replaces the content of the open file `fd` where it is. The old content is read first; a failed
// write puts it back (when it could be read).
int write_in_place(int fd, bool readable, std::string_view content) {
  const std::optional<std::string> previous = readable ? pread_whole(fd) : std::nullopt;
  // The new content goes over the old before the file is cut to its length: a failure part way
  // leaves the old length, which the restore below fills again.
  int err = pwrite_all(fd, content, 0);
  if (!err && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (err && previous) {
    if (pwrite_all(fd, *previous, 0) == 0) (void)!::ftruncate(fd, static_cast<off_t>(previous->size()));
  }
  return err;
}

// The temporary file beside `p` that a replacement is written to: created empty and private.
int open_temporary(const Place& p, std::string& tmp, UniqueFd& out) {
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

Place place_of_path(std::string path) {
  Place p;
  p.name = std::move(path);
  p.follow = true;
  return p;
}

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

int place_beneath(const std::string& folder, const std::vector<std::string>& below, bool follow_last,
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

void remove_made_folders(std::vector<MadeFolder>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
  made.clear();
}

int stat_place(const Place& p, struct stat& st) {
  if (::fstatat(p.dirfd(), p.name.c_str(), &st, p.stat_flags()) != 0) return errno;
  return 0;
}

std::optional<uint64_t> read_length(const Place& p) {
  struct stat st;
  if (stat_place(p, st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  UniqueFd fd(::openat(p.dirfd(), p.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | p.open_flags()));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  uint64_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      total += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return total;
  }
}

int create_file(const Place& p, std::string_view content) {
  // O_EXCL: whatever appeared at the name meanwhile (a link too) is left alone.
  UniqueFd fd(::openat(p.dirfd(), p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) return errno;
  int err = write_all(fd.get(), content);
  if (::close(fd.release()) != 0 && !err) err = errno;
  return err;
}

int append_file(const Place& p, std::string_view content, bool sole_name) {
  struct stat st;
  if (stat_place(p, st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kNotRegularFile;
  int fd = ::openat(p.dirfd(), p.name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | p.open_flags(), 0666);
  if (fd < 0) return errno == ENXIO ? kNotRegularFile : errno;
  UniqueFd file(fd);
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (sole_name && st.st_nlink > 1) return kSharedFile;
  int err = write_all(fd, content);
  if (::close(file.release()) != 0 && !err) err = errno;
  return err;
}

int replace_file(const Place& given, std::string_view content, bool sole_name) {
  // A path given as text that is a link: the file it leads to is replaced, the link stays.
  Place resolved;
  const Place* p = &given;
  struct stat lst;
  if (given.follow && ::fstatat(given.dirfd(), given.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(lst.st_mode)) {
    std::error_code ec;
    fs::path target = fs::canonical(given.name, ec);
    if (ec) return ec.value();
    resolved = place_of_path(target.string());
    p = &resolved;
  }
  struct stat st;
  if (int err = stat_place(*p, st)) return err;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;

  UniqueFd file;
  bool readable = false;
  if (int err = open_for_write(*p, file, readable, st)) return err;
  if (sole_name && st.st_nlink > 1) return kSharedFile;
  // Another name of the file keeps it: a rename would part them.
  if (st.st_nlink != 1) return write_in_place(file.get(), readable, content);

  std::string tmp;
  UniqueFd out;
  if (int err = open_temporary(*p, tmp, out)) {
    // No room for a file beside it: the folder is not writable, or the name is too long.
    if (err == EACCES || err == EPERM || err == ENAMETOOLONG || err == EROFS)
      return write_in_place(file.get(), readable, content);
    return err;
  }
  const auto discard = [&] {
    out.reset();
    ::unlinkat(p->dirfd(), tmp.c_str(), 0);
  };
  // The new file must be the old one's: owner and group first (a change of owner clears the set-id
  // bits), its extended attributes and ACL, and after the content (a write may clear set-id bits)
  // the mode. Where owner or attributes cannot be given, the file is written in place.
  struct stat made;
  if (::fstat(out.get(), &made) != 0 ||
      ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) ||
      copy_xattrs(file.get(), out.get()) != 0) {
    discard();
    return write_in_place(file.get(), readable, content);
  }
  int err = write_all(out.get(), content);
  if (!err && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
  if (!err && ::fsync(out.get()) != 0) err = errno;
  if (::close(out.release()) != 0 && !err) err = errno;
  if (!err && ::renameat(p->dirfd(), tmp.c_str(), p->dirfd(), p->name.c_str()) != 0) err = errno;
  if (err) ::unlinkat(p->dirfd(), tmp.c_str(), 0);
  return err;
}

int remove_place(const Place& p) {
  struct stat st;
  if (::fstatat(p.dirfd(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return remove_tree(p.dirfd(), p.name.c_str());
  if (::unlinkat(p.dirfd(), p.name.c_str(), 0) != 0) return errno;
  return 0;
}

int rename_place(const Place& from, const Place& to) {
  if (::renameat(from.dirfd(), from.name.c_str(), to.dirfd(), to.name.c_str()) != 0) return errno;
  return 0;
}

}  // namespace velmo::platform
