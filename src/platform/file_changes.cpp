// Changes at a place made through a Files adapter: which steps a write takes, and what a failed
// step leaves behind.
#include <cerrno>

#include "platform/files.hpp"

namespace velmo::platform {

namespace {

// Replaces the content of the open file where it is. The old content is read first; a failed
// write puts it back (when it could be read).
int write_in_place(Files& files, const OpenFile& file, std::string_view content) {
  std::optional<std::string> previous;
  if (file.readable) {
    std::string old;
    if (files.read_all(file.fd.get(), old) == 0) previous = std::move(old);
  }
  // The new content goes over the old before the file is cut to its length: a failure part way
  // leaves the old length, which the restore below fills again.
  int err = files.write(file.fd.get(), content, 0);
  if (!err) err = files.truncate(file.fd.get(), content.size());
  if (!err) err = files.sync(file.fd.get());
  if (err && previous) {
    if (files.write(file.fd.get(), *previous, 0) == 0) (void)files.truncate(file.fd.get(), previous->size());
  }
  return err;
}

}  // namespace

Place place_of_path(std::string path) {
  Place p;
  p.name = std::move(path);
  p.follow = true;
  return p;
}

Place sibling(const Place& in, std::string name) {
  Place p;
  p.borrowed_dir = in.dirfd();
  p.name = std::move(name);
  p.follow = false;
  return p;
}

std::optional<uint64_t> read_length(Files& files, const Place& p) {
  struct stat st;
  if (files.stat(p, p.follow, st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  OpenFile file;
  if (files.open(p, OpenFor::Read, file) != 0) return std::nullopt;
  uint64_t total = 0;
  if (files.read_length(file.fd.get(), total) != 0) return std::nullopt;
  return total;
}

int create_file(Files& files, const Place& p, std::string_view content) {
  OpenFile file;
  if (int err = files.open(p, OpenFor::Create, file)) return err;
  int err = files.write(file.fd.get(), content, std::nullopt);
  if (int closed = files.close(file.fd); closed && !err) err = closed;
  if (err) {
    // The action failed, so the file it made goes again rather than stay half written; only while
    // the name still holds the file made here.
    struct stat now;
    if (files.stat(p, /*follow_last=*/false, now) == 0 && now.st_dev == file.st.st_dev && now.st_ino == file.st.st_ino)
      (void)files.unlink(p.dirfd(), p.name);
  }
  return err;
}

int append_file(Files& files, const Place& p, std::string_view content, bool sole_name) {
  struct stat st;
  if (files.stat(p, p.follow, st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kNotRegularFile;
  OpenFile file;
  if (int err = files.open(p, OpenFor::Append, file)) return err;
  if (sole_name && file.st.st_nlink > 1) return kSharedFile;
  int err = files.write(file.fd.get(), content, std::nullopt);
  if (int closed = files.close(file.fd); closed && !err) err = closed;
  return err;
}

int replace_file(Files& files, const Place& given, std::string_view content, bool sole_name) {
  // A path given as text that is a link: the file it leads to is replaced, the link stays.
  Place resolved;
  const Place* p = &given;
  struct stat lst;
  if (given.follow && files.stat(given, /*follow_last=*/false, lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::string target;
    if (int err = files.real_path(given.name, target)) return err;
    resolved = place_of_path(std::move(target));
    p = &resolved;
  }
  struct stat st;
  if (int err = files.stat(*p, p->follow, st)) return err;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;

  OpenFile file;
  if (int err = files.open(*p, OpenFor::Replace, file)) return err;
  if (sole_name && file.st.st_nlink > 1) return kSharedFile;
  // Another name of the file keeps it: a rename would part them.
  if (file.st.st_nlink != 1) return write_in_place(files, file, content);

  std::string tmp;
  UniqueFd out;
  if (int err = files.open_temporary(*p, tmp, out)) {
    // No room for a file beside it: the folder is not writable, or the name is too long.
    if (err == EACCES || err == EPERM || err == ENAMETOOLONG || err == EROFS) return write_in_place(files, file, content);
    return err;
  }
  const auto discard = [&] {
    out.reset();
    (void)files.unlink(p->dirfd(), tmp);
  };
  // The new file must be the old one's: owner and group, its extended attributes and ACL, and
  // after the content (a write may clear set-id bits) the mode. Where owner or attributes cannot
  // be given, the file is written in place.
  if (files.take_on(out.get(), file) != 0) {
    discard();
    return write_in_place(files, file, content);
  }
  int err = files.write(out.get(), content, std::nullopt);
  if (!err) err = files.set_mode(out.get(), file.st.st_mode & 07777);
  if (!err) err = files.sync(out.get());
  if (int closed = files.close(out); closed && !err) err = closed;
  if (!err) err = files.rename(p->dirfd(), tmp, p->dirfd(), p->name);
  if (err) (void)files.unlink(p->dirfd(), tmp);
  return err;
}

int rename_place(Files& files, const Place& from, const Place& to) {
  return files.rename(from.dirfd(), from.name, to.dirfd(), to.name);
}

}  // namespace velmo::platform
