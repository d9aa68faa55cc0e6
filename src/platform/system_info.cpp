#include "platform/system_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "core/unique_fd.hpp"

namespace velmo::platform {

namespace {

// Reads a small system file whole (files of /proc report size 0, so read until the end).
std::string read_file(const std::string& path, size_t cap = 4u << 20) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out;
  char buf[16384];
  while (out.size() < cap) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Calls fn(line) for each line of text.
template <class F>
void each_line(std::string_view text, F fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// "key<sep>value" split at the first ':'.
bool split_key(std::string_view line, std::string_view& key, std::string_view& value) {
  size_t c = line.find(':');
  if (c == std::string_view::npos) return false;
  key = trim_ascii(line.substr(0, c));
  value = trim_ascii(line.substr(c + 1));
  return true;
}

std::optional<uint64_t> to_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

uint64_t saturating_kb(uint64_t kb) { return kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024; }

class ProcSystemInfo final : public SystemInfo {
 public:
  OsFacts os() override {
    OsFacts f;
    struct utsname u {};
    if (::uname(&u) == 0) {
      if (u.sysname[0]) f.name = u.sysname;
      if (u.release[0]) f.kernel = u.release;
      f.arch = u.machine;
    }
    std::string rel = read_file("/etc/os-release");
    if (rel.empty()) rel = read_file("/usr/lib/os-release");
    f.release = parse_os_version(rel);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) f.hostname = host;
    return f;
  }
  std::vector<std::string> cpu_models() override { return parse_cpu_models(read_file("/proc/cpuinfo")); }
  std::optional<uint64_t> physical_cores() override { return parse_physical_cores(read_file("/proc/cpuinfo")); }
  MemoryFacts memory() override { return parse_meminfo(read_file("/proc/meminfo")); }
  std::optional<CpuTimes> cpu_times() override { return parse_cpu_times(read_file("/proc/stat")); }
  std::array<double, 3> load_average() override {
    std::array<double, 3> l{0, 0, 0};
    if (::getloadavg(l.data(), 3) != 3) l = {0, 0, 0};
    return l;
  }
  uint64_t boot_time() override { return parse_boot_time(read_file("/proc/stat")); }
  uint64_t process_count() override {
    uint64_t n = 0;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
      ::closedir(d);
    }
    return n;
  }
  std::vector<DiskRecord> disks() override {
    std::vector<DiskRecord> out;
    for (const auto& m : disk_mounts(parse_mounts(read_file("/proc/self/mounts")))) {
      DiskRecord r;
      r.name = m.device;
      r.mount = m.mount;
      r.filesystem = m.fstype;
      struct statvfs sv {};
      if (::statvfs(m.mount.c_str(), &sv) == 0) {
        r.total = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
        r.available = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
      }
      // /dev/sdb1 -> /sys/class/block/sdb1/../removable (a partition's disk holds the flag).
      if (m.device.rfind("/dev/", 0) == 0) {
        std::string base = m.device.substr(m.device.rfind('/') + 1);
        std::string flag = read_file("/sys/class/block/" + base + "/removable", 16);
        if (flag.empty()) flag = read_file("/sys/class/block/" + base + "/../removable", 16);
        r.removable = trim_ascii(flag) == "1";
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  void pause_ms(uint64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  uint64_t monotonic_ms() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
};

class RealProcFs final : public ProcFs {
 public:
  std::optional<uint64_t> start_time(uint32_t pid) override {
    return parse_start_time(read_file("/proc/" + std::to_string(pid) + "/stat", 4096));
  }
  int signal(uint32_t pid, uint64_t started_at, int sig) override {
    // A pid_t beyond its range would wrap to a negative target (-1: every process we may signal).
    if (pid == 0 || pid > 2147483647u) return ESRCH;
    // The pidfd holds on to the process that has the pid now; its start time then tells whether it
    // is the expected one, and the signal reaches that process whatever happens to the pid.
    core::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!fd) return errno;
    if (start_time(pid) != started_at) return ESRCH;
    return ::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0) == 0 ? 0 : errno;
  }
};

}  // namespace

std::shared_ptr<SystemInfo> proc_system_info() { return std::make_shared<ProcSystemInfo>(); }
std::shared_ptr<ProcFs> real_proc_fs() { return std::make_shared<RealProcFs>(); }

MemoryFacts parse_meminfo(std::string_view text) {
  MemoryFacts m;
  each_line(text, [&](std::string_view line) {
    std::string_view k, v;
    if (!split_key(line, k, v)) return;
    size_t sp = v.find(' ');
    auto n = to_u64(v.substr(0, sp));
    if (!n) return;
    uint64_t bytes = saturating_kb(*n);
    if (k == "MemTotal") m.total = bytes;
    else if (k == "MemAvailable") m.available = bytes;
    else if (k == "SwapTotal") m.swap_total = bytes;
    else if (k == "SwapFree") m.swap_free = bytes;
  });
  return m;
}

std::vector<std::string> parse_cpu_models(std::string_view text) {
  std::vector<std::string> out;
  each_line(text, [&](std::string_view line) {
    std::string_view k, v;
    if (!split_key(line, k, v)) return;
    if (k == "processor") out.emplace_back();
    else if (k == "model name" && !out.empty()) out.back() = std::string(v);
  });
  return out;
}

std::optional<uint64_t> parse_physical_cores(std::string_view text) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string phys, core;
  bool have_core = false;
  auto flush = [&] {
    if (have_core) cores.emplace(phys, core);
    phys.clear();
    core.clear();
    have_core = false;
  };
  each_line(text, [&](std::string_view line) {
    std::string_view k, v;
    if (!split_key(line, k, v)) {
      if (trim_ascii(line).empty()) flush();
      return;
    }
    if (k == "physical id") phys = v;
    else if (k == "core id") core = v, have_core = true;
  });
  flush();
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

std::optional<CpuTimes> parse_cpu_times(std::string_view text) {
  std::optional<CpuTimes> out;
  each_line(text, [&](std::string_view line) {
    if (out || line.substr(0, 4) != "cpu ") return;
    // user nice system idle iowait irq softirq steal (guest time is already inside user)
    std::vector<uint64_t> f;
    line.remove_prefix(4);
    while (!line.empty() && f.size() < 8) {
      line = trim_ascii(line);
      size_t sp = line.find(' ');
      auto n = to_u64(line.substr(0, sp));
      if (!n) break;
      f.push_back(*n);
      if (sp == std::string_view::npos) break;
      line.remove_prefix(sp);
    }
    if (f.size() < 4) return;
    CpuTimes t;
    for (size_t i = 0; i < f.size(); ++i) {
      t.total += f[i];
      if (i != 3 && i != 4) t.busy += f[i];  // idle and iowait are not busy
    }
    out = t;
  });
  return out;
}

uint64_t parse_boot_time(std::string_view text) {
  uint64_t bt = 0;
  each_line(text, [&](std::string_view line) {
    if (line.substr(0, 6) == "btime ") bt = to_u64(trim_ascii(line.substr(6))).value_or(0);
  });
  return bt;
}

std::optional<std::string> parse_os_version(std::string_view text) {
  std::optional<std::string> out;
  each_line(text, [&](std::string_view line) {
    if (line.substr(0, 11) != "VERSION_ID=") return;
    std::string_view v = trim_ascii(line.substr(11));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    if (!v.empty()) out = std::string(v);
  });
  return out;
}

std::optional<uint64_t> parse_start_time(std::string_view line) {
  // "pid (comm) state ppid ...": comm may hold blanks and ")", so count fields after the last ")".
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Field 3 (state) is the first after ")"; start time is field 22.
  int field = 2;
  while (!rest.empty()) {
    rest = trim_ascii(rest);
    size_t sp = rest.find(' ');
    std::string_view tok = rest.substr(0, sp);
    if (++field == 22) return to_u64(tok);
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp);
  }
  return std::nullopt;
}

namespace {
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

std::vector<MountLine> parse_mounts(std::string_view text) {
  std::vector<MountLine> out;
  each_line(text, [&](std::string_view line) {
    std::string_view f[3];
    for (auto& part : f) {
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return;
      part = line.substr(0, sp);
      line.remove_prefix(sp + 1);
    }
    out.push_back({unescape_mount(f[0]), unescape_mount(f[1]), unescape_mount(f[2])});
  });
  return out;
}

std::vector<MountLine> disk_mounts(const std::vector<MountLine>& mounts) {
  std::vector<MountLine> out;
  std::set<std::string> seen;
  for (const auto& m : mounts) {
    bool disk = m.device.rfind("/dev/", 0) == 0 || m.mount == "/";
    if (!disk || m.fstype == "squashfs" || !seen.insert(m.mount).second) continue;
    out.push_back(m);
  }
  return out;
}

}  // namespace velmo::platform
