#include "core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmo::core {

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  struct stat st;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return {errno, std::generic_category()};
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

std::error_code create_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  ::close(fd);
  return {};
}

namespace {

// Takes group and others' access from what `path` names, when it is a `kind` (S_IFDIR or S_IFREG)
// owned by this user.
void take_others_access(const std::filesystem::path& path, mode_t kind) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (kind == S_IFDIR ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 07700);
  ::close(fd);
}

}  // namespace

void make_store_private(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& file) {
  for (const auto& f : folders) take_others_access(f, S_IFDIR);
  for (const char* beside : {"", "-wal", "-shm", "-journal"}) take_others_access(file.string() + beside, S_IFREG);
}

}  // namespace velmo::core
