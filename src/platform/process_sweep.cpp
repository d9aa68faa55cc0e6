// Ending the processes that carry an environment entry, wherever they went.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "platform/process_internal.hpp"

using namespace velmo::core;

namespace velmo::platform {

using namespace detail;

namespace {

// Whether the environment a process started with holds `entry` ("NAME=value"). Unreadable (gone,
// another user's): false.
bool environ_holds(long pid, const std::string& entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string env;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
    if (env.size() > (4u << 20)) break;
  }
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

namespace detail {

// The processes (pidfds) whose environment holds `entry`, this one left out. Each pidfd is opened
// before the environment is read and is still not readable after it: the process read is the one held.
std::vector<UniqueFd> processes_with_entry(const std::string& entry) {
  std::vector<UniqueFd> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), &::closedir);
  if (!d) return out;
  const long self = ::getpid();
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid == self) continue;
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) continue;
    if (!environ_holds(pid, entry)) continue;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) continue;  // ended meanwhile: its number may be somebody else's
    out.push_back(std::move(fd));
  }
  return out;
}

}  // namespace detail

using namespace detail;

size_t end_processes_with_env(const std::string& name, const std::string& value, uint64_t grace_ms) {
  const std::string entry = name + "=" + value;
  std::vector<UniqueFd> found = processes_with_entry(entry);
  if (found.empty()) return 0;
  size_t signalled = 0;
  for (const auto& fd : found)
    if (send_through_pidfd(fd.get(), SIGTERM, 0) == 0) ++signalled;
  const auto until = saturating_deadline(Steady::now(), grace_ms);
  for (;;) {
    std::vector<pollfd> live;
    for (const auto& fd : found) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) live.push_back(p);
    }
    const int64_t left = ms_until(until);
    if (live.empty() || left == 0) break;
    // Wakes when any of them ends; then looks again at the rest.
    ::poll(live.data(), live.size(), static_cast<int>(std::min<int64_t>(left, 1 << 30)));
  }
  for (const auto& fd : found) send_through_pidfd(fd.get(), SIGKILL, 0);
  // Those started while the first ones were ending.
  for (const auto& fd : processes_with_entry(entry))
    if (send_through_pidfd(fd.get(), SIGKILL, 0) == 0) ++signalled;
  return signalled;
}

}  // namespace velmo::platform
