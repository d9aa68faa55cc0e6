#pragma once
// The machine's processes as /proc shows them, for tests that check what a stop left behind: the
// processes started with a given argument, a process's group, and a group's live members.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::testing {

// A /proc file's bytes; a process that ends while it is read (ESRCH) leaves what was read so far.
inline std::string read_proc_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

namespace proc_detail {

template <class F>
void each_pid(F&& fn) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    fn(static_cast<uint32_t>(std::stoul(e->d_name)));
  }
}


struct Stat {
  char state = 0;
  long pgrp = 0;
};
inline std::optional<Stat> stat_of(uint32_t pid) {
  const std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  Stat s;
  long ppid = 0;
  if (!(rest >> s.state >> ppid >> s.pgrp)) return std::nullopt;
  return s;
}

}  // namespace proc_detail

// A number of seconds for `sleep` (thirty and a fraction) that no other process on the machine
// passes: the fraction holds this process's id (fixed width) and `tag`, so test programs running side
// by side (a second checkout's, the sanitizer tree's) neither find nor end each other's sleeps.
inline std::string unique_sleep_arg(unsigned tag) {
  std::string pid = std::to_string(::getpid());
  pid.insert(0, pid.size() < 10 ? 10 - pid.size() : 0, '0');
  return "30." + pid + std::to_string(tag);
}

// Live processes one of whose arguments (argv[0] included) is exactly `arg`.
inline std::vector<uint32_t> pids_with_arg(std::string_view arg) {
  std::vector<uint32_t> out;
  proc_detail::each_pid([&](uint32_t pid) {
    const std::string cmdline = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string_view rest(cmdline);
    while (!rest.empty()) {
      const auto nul = rest.find('\0');
      if (rest.substr(0, nul) == arg) {
        out.push_back(pid);
        return;
      }
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  });
  return out;
}

// A process's state letter as /proc shows it (R, S, T for stopped, Z for not yet collected...);
// nullopt once it is gone.
inline std::optional<char> process_state(uint32_t pid) {
  auto s = proc_detail::stat_of(pid);
  if (!s) return std::nullopt;
  return s->state;
}

// The process group of a live process.
inline std::optional<uint32_t> pgrp_of(uint32_t pid) {
  auto s = proc_detail::stat_of(pid);
  if (!s || s->state == 'Z') return std::nullopt;
  return static_cast<uint32_t>(s->pgrp);
}

// A process there and not a zombie (one the system has not collected yet counts as ended).
inline bool running(uint32_t pid) {
  auto s = proc_detail::stat_of(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// Members of process group `pgid` that have not ended (zombies left out).
inline std::vector<uint32_t> live_group_members(uint32_t pgid) {
  std::vector<uint32_t> out;
  proc_detail::each_pid([&](uint32_t pid) {
    auto s = proc_detail::stat_of(pid);
    if (s && s->pgrp == static_cast<long>(pgid) && s->state != 'Z' && s->state != 'X') out.push_back(pid);
  });
  return out;
}

}  // namespace velmo::testing
