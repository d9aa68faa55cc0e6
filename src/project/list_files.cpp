#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "core/text.hpp"
#include "project/project.hpp"

namespace velmo::project {

namespace {

constexpr int kMaxDepth = 12;
constexpr size_t kMaxCollected = 4000;
constexpr size_t kReserve = 512;

// Folders that hold dependencies, build output, caches and tool settings. "ios/Pods" is matched
// as a Pods folder directly inside a folder named ios.
constexpr std::string_view kIgnored[] = {
    "node_modules", "target", ".git", "dist", "build", ".next", ".venv", "venv", "__pycache__", ".pytest_cache",
    ".mypy_cache", ".ruff_cache", ".gradle", ".idea", ".vscode", ".dart_tool", ".pub", ".turbo", ".cache",
    ".parcel-cache",
};

bool ignored(std::string_view name, std::string_view parent_rel) {
  for (auto n : kIgnored)
    if (n == name) return true;
  if (name == "Pods") {
    auto slash = parent_rel.rfind('/');
    auto parent = slash == std::string_view::npos ? parent_rel : parent_rel.substr(slash + 1);
    return parent == "ios";
  }
  return false;
}

uint64_t mtime_seconds(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec); }

// dir_fd: the open folder (owned here); rel: its path relative to the root ("" for the root).
// Entries are looked at relative to the open folder, so no full path is resolved per file.
void walk_project_dir(int dir_fd, const std::string& rel, std::vector<ProjectFileEntry>& out, int depth) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dir_fd), &::closedir);
  if (!d) {
    ::close(dir_fd);
    return;
  }
  if (depth > kMaxDepth || out.size() >= kMaxCollected) return;
  while (dirent* e = ::readdir(d.get())) {
    if (out.size() >= kMaxCollected) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!core::text::is_valid_utf8(name)) continue;
    if (depth != 0 && name[0] == '.') continue;
    // The entry type from the folder listing spares a stat for folders and links; unknown types
    // (some file systems) are looked up.
    unsigned char type = e->d_type;
    struct stat st;
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (ignored(name, rel)) continue;
      int child = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      walk_project_dir(child, child_rel, out, depth + 1);
    } else if (type == DT_REG) {
      if (!have_stat && ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      std::replace(child_rel.begin(), child_rel.end(), '\\', '/');
      out.push_back(ProjectFileEntry{std::move(child_rel), mtime_seconds(st), static_cast<uint64_t>(st.st_size)});
    }
  }
}

}  // namespace

std::vector<ProjectFileEntry> list_project_files_blocking(const std::string& root, uint32_t limit) {
  std::vector<ProjectFileEntry> out;
  out.reserve(std::min<size_t>(limit, kReserve));
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk_project_dir(fd, "", out, 0);
  std::stable_sort(out.begin(), out.end(),
                   [](const ProjectFileEntry& a, const ProjectFileEntry& b) { return a.mtime_unix > b.mtime_unix; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace velmo::project
