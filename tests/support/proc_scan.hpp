#pragma once
// The machine's processes as /proc shows them, for tests that check what a stop left behind: the
// processes started with a given argument, a process's group, and a group's live members.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmo::testing {

namespace proc_detail {

template <class F>
void each_pid(F&& fn) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    fn(static_cast<uint32_t>(std::stoul(e->d_name)));
  }
  ::closedir(d);
}

inline std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

struct Stat {
  char state = 0;
  long pgrp = 0;
};
inline std::optional<Stat> stat_of(uint32_t pid) {
  const std::string line = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  Stat s;
  long ppid = 0;
  if (!(rest >> s.state >> ppid >> s.pgrp)) return std::nullopt;
  return s;
}

}  // namespace proc_detail

// Live processes one of whose arguments (argv[0] included) is exactly `arg`.
inline std::vector<uint32_t> pids_with_arg(std::string_view arg) {
  std::vector<uint32_t> out;
  proc_detail::each_pid([&](uint32_t pid) {
    const std::string cmdline = proc_detail::read_all("/proc/" + std::to_string(pid) + "/cmdline");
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

// The process group of a live process.
inline std::optional<uint32_t> pgrp_of(uint32_t pid) {
  auto s = proc_detail::stat_of(pid);
  if (!s || s->state == 'Z') return std::nullopt;
  return static_cast<uint32_t>(s->pgrp);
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

// Polls `cond` every 10 ms until it holds or `ms` have passed; answers whether it held.
inline bool poll_until(const std::function<bool()>& cond, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace velmo::testing
