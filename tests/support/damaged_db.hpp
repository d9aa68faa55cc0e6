#pragma once
// Database files damaged the ways a disk, a copy cut short or a stray write leave them, the bytes
// of a file, to show that nobody rewrote it, and the files made beside it.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmo::testing {

enum class Damage { GarbledHeader, CutInHalf, GarbledPages };

inline const char* damage_name(Damage d) {
  switch (d) {
    case Damage::GarbledHeader: return "garbled header";
    case Damage::CutInHalf: return "cut in half";
    case Damage::GarbledPages: return "three garbled pages";
  }
  return "";
}

inline const std::vector<Damage> kEveryDamage = {Damage::GarbledHeader, Damage::CutInHalf, Damage::GarbledPages};

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Damages the closed database file at `path` (its write-ahead log already folded in).
inline void damage_file(const std::string& path, Damage d) {
  const std::string bytes = file_bytes(path);
  if (bytes.size() < 100) throw std::runtime_error("no database at " + path);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  auto garble = [&](off_t at, size_t n) {
    const std::string junk(n, '\xA5');
    if (::pwrite(fd, junk.data(), n, at) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
  };
  switch (d) {
    case Damage::GarbledHeader: garble(0, 100); break;
    case Damage::CutInHalf:
      if (::ftruncate(fd, static_cast<off_t>(bytes.size() / 2)) != 0) throw std::runtime_error("truncate failed");
      break;
    case Damage::GarbledPages: {
      // The page size is the header's big-endian 16 bits at offset 16 (1 meaning 65536).
      size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
      if (page == 1) page = 65536;
      const size_t pages = bytes.size() / page;
      if (pages < 6) throw std::runtime_error("too few pages to garble in " + path);
      // The second and third pages (tables made first) and one in the middle; page n starts at (n-1)*size.
      for (size_t n : {size_t{2}, size_t{3}, pages / 2 + 1}) garble(static_cast<off_t>((n - 1) * page), page);
      break;
    }
  }
  ::close(fd);
}

// The names of the files made in `folder` from now on, even those removed again before anyone
// looks (a -wal or -shm that lives only while a file is read).
class FilesMadeIn {
 public:
  explicit FilesMadeIn(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0) throw std::runtime_error("cannot watch " + folder);
  }
  ~FilesMadeIn() { ::close(fd_); }
  FilesMadeIn(const FilesMadeIn&) = delete;
  FilesMadeIn& operator=(const FilesMadeIn&) = delete;

  // Every name made so far.
  std::vector<std::string> names() {
    alignas(inotify_event) char buf[4096 + NAME_MAX + 1];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len) names_.emplace_back(ev->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return names_;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

}  // namespace velmo::testing
