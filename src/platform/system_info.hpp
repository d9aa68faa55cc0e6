#pragma once
// Facts about the machine (operating system, processors, memory, load, disks) and the processes
// the assistant may signal. The real adapters read /proc, /sys, /etc/os-release, uname and
// statvfs; the text parsers are public so tests can feed them fixtures.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::platform {

struct OsFacts {
  std::optional<std::string> name;      // kernel type name (uname sysname)
  std::optional<std::string> release;   // distribution version (os-release VERSION_ID)
  std::optional<std::string> kernel;    // kernel release
  std::optional<std::string> hostname;
  std::string arch;                     // machine architecture (uname machine)
};

struct MemoryFacts {  // bytes
  uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
};

// Cumulative CPU time over all processors, in clock ticks.
struct CpuTimes {
  uint64_t busy = 0, total = 0;
};

struct DiskRecord {
  std::string name, mount, filesystem;  // raw bytes as the system lists them
  uint64_t total = 0, available = 0;
  bool removable = false;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual OsFacts os() = 0;
  // One brand text per logical processor, in the system's order.
  virtual std::vector<std::string> cpu_models() = 0;
  virtual std::optional<uint64_t> physical_cores() = 0;
  virtual MemoryFacts memory() = 0;
  virtual std::optional<CpuTimes> cpu_times() = 0;
  virtual std::array<double, 3> load_average() = 0;
  virtual uint64_t boot_time() = 0;  // Unix seconds; 0 when unknown
  virtual uint64_t process_count() = 0;
  virtual std::vector<DiskRecord> disks() = 0;
  // The sampling pause and the clock that measures it (monotonic milliseconds).
  virtual void pause_ms(uint64_t ms) = 0;
  virtual uint64_t monotonic_ms() = 0;
};

// The processes the assistant signals.
class ProcFs {
 public:
  virtual ~ProcFs() = default;
  // When the process started (clock ticks after boot); nullopt when there is no such process.
  virtual std::optional<uint64_t> start_time(uint32_t pid) = 0;
  // Sends `sig` to the process `pid` while it is still the one that started at `started_at`: the
  // check and the signal go through one pidfd, so a pid reused in between is never signalled.
  // 0, ESRCH when no process with that pid and start time is there, or the errno value.
  virtual int signal(uint32_t pid, uint64_t started_at, int sig) = 0;
};

// The real adapters.
std::shared_ptr<SystemInfo> proc_system_info();
std::shared_ptr<ProcFs> real_proc_fs();

// ---- parsers of the system's texts ----------------------------------------------------------------

// /proc/meminfo: MemTotal, MemAvailable, SwapTotal, SwapFree (kB) as bytes.
MemoryFacts parse_meminfo(std::string_view text);
// /proc/cpuinfo: the "model name" of every "processor" block (empty when a block has none).
std::vector<std::string> parse_cpu_models(std::string_view text);
// /proc/cpuinfo: distinct (physical id, core id) pairs; nullopt when the file names none.
std::optional<uint64_t> parse_physical_cores(std::string_view text);
// /proc/stat: the aggregate "cpu" line and "btime".
std::optional<CpuTimes> parse_cpu_times(std::string_view text);
uint64_t parse_boot_time(std::string_view text);
// /etc/os-release: VERSION_ID, unquoted.
std::optional<std::string> parse_os_version(std::string_view text);
// /proc/<pid>/stat: field 22 (start time); nullopt when the text is not such a line.
std::optional<uint64_t> parse_start_time(std::string_view stat_line);

struct MountLine {
  std::string device, mount, fstype;
};
// /proc/self/mounts, with the octal escapes (\040 ...) decoded.
std::vector<MountLine> parse_mounts(std::string_view text);
// The mounts that are disks: sources that are device files, and the root whatever its source (the
// overlay of a container); one entry per mount point.
std::vector<MountLine> disk_mounts(const std::vector<MountLine>& mounts);

}  // namespace velmo::platform
