// A cgroup per kept run, where the machine lets this program make one: every process the run
// starts is in it however it leaves (a session of its own, an emptied environment, an ended
// parent), and writing to its cgroup.kill ends all of them at once, forks under way included.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/thread_annotations.hpp"
#include "platform/process_cgroup.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

core::Mutex groups_mu;
// Set by use_run_groups: nullopt finds the folder; "" is none.
std::optional<std::string> groups_override GUARDED_BY(groups_mu);

// The cgroup v2 folder this program runs in ("<mount point><path>"), when it has one.
std::optional<std::string> own_group_folder() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, path;
  bool found = false;
  while (std::getline(cg, line))
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      found = true;
    }
  if (!found) return std::nullopt;
  std::ifstream mi("/proc/self/mountinfo");
  while (std::getline(mi, line)) {
    // "... <mount point> <options> [optional fields] - <type> <source> <super options>"
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, mount;
    if (!(fields >> id >> parent >> dev >> root >> mount)) continue;
    // Only a mount of the hierarchy's root shows every group by its own path.
    if (root != "/") continue;
    return path == "/" ? mount : mount + path;
  }
  return std::nullopt;
}

// Removes a group with the groups made inside it, the innermost first (a group holding a group
// cannot be removed). Only an empty tree goes: one still holding a process stays.
void remove_group_tree(const std::string& dir) {
  if (std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir); d) {
    while (dirent* e = ::readdir(d.get())) {
      if (e->d_type != DT_DIR || std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      remove_group_tree(dir + "/" + e->d_name);
    }
  }
  ::rmdir(dir.c_str());
}

bool write_text(const std::string& path, const char* text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t n = std::strlen(text);
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

// How long the next start waits for the groups an ended program left to empty once it has ended
// what was in them.
constexpr int kLeftGroupsWaitMs = 2000;

// Groups an earlier run of this program left (it ended, or was killed, before it could end and
// remove them): those of this user whose program has ended have what is still in them ended, and
// go with the groups made inside them.
void remove_left_groups(const std::string& parent) {
  std::vector<std::string> left;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(parent.c_str()), &::closedir);
    if (!d) return;
    while (dirent* e = ::readdir(d.get())) {
      long owner = 0;
      unsigned long long n = 0;
      if (std::sscanf(e->d_name, "velmo-run-%ld-%llu", &owner, &n) != 2 || owner <= 0) continue;
      if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
      const std::string dir = parent + "/" + e->d_name;
      struct stat st{};
      if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
      // cgroup.kill reaches the groups inside it too.
      write_text(dir + "/cgroup.kill", "1");
      left.push_back(dir);
    }
  }
  for (const auto& dir : left) {
    // Their emptying is an event (cgroup.events), waited for within a bound.
    const int events = ::open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    const auto populated = [events] {
      char buf[256];
      const ssize_t n = events >= 0 ? ::pread(events, buf, sizeof buf - 1, 0) : -1;
      if (n <= 0) return false;
      buf[n] = '\0';
      return std::strstr(buf, "populated 1") != nullptr;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeftGroupsWaitMs);
    while (populated()) {
      const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left_ms <= 0) break;
      pollfd p{events, POLLPRI, 0};
      ::poll(&p, 1, static_cast<int>(left_ms));
    }
    if (events >= 0) ::close(events);
    remove_group_tree(dir);
  }
}

std::optional<std::string> groups_parent() {
  {
    MutexLock lock(groups_mu);
    if (groups_override) {
      if (groups_override->empty()) return std::nullopt;
      return *groups_override;
    }
  }
  static const std::optional<std::string> found = [] {
    auto folder = own_group_folder();
    if (folder) remove_left_groups(*folder);
    return folder;
  }();
  return found;
}

std::atomic<unsigned long long> made_groups{0};

}  // namespace

void use_run_groups(std::optional<std::string> parent) {
  MutexLock lock(groups_mu);
  groups_override = std::move(parent);
}

namespace detail {

std::unique_ptr<RunGroup> RunGroup::make() {
  const auto parent = groups_parent();
  if (!parent) return nullptr;
  const std::string dir = *parent + "/velmo-run-" + std::to_string(::getpid()) + "-" +
                          std::to_string(made_groups.fetch_add(1) + 1);
  if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
  auto group = std::unique_ptr<RunGroup>(new RunGroup(dir));
  // A kernel without cgroup.kill cannot end a group at once: such a group is no use.
  if (::access((dir + "/cgroup.kill").c_str(), W_OK) != 0 || ::access(group->procs_path().c_str(), W_OK) != 0 ||
      !group->events_)
    return nullptr;
  return group;
}

RunGroup::RunGroup(std::string dir)
    : dir_(std::move(dir)),
      procs_(dir_ + "/cgroup.procs"),
      events_(::open((dir_ + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC)) {}

RunGroup::~RunGroup() {
  events_.reset();
  // Empty by now (the run loop lets a run go once its group is), with any group the command made
  // inside it; a group still in use stays.
  remove_group_tree(dir_);
}

bool RunGroup::populated() const {
  if (!events_) return true;
  char buf[256];
  const ssize_t n = ::pread(events_.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return true;
  buf[n] = '\0';
  return std::strstr(buf, "populated 0") == nullptr;
}

bool RunGroup::kill() const { return write_text(dir_ + "/cgroup.kill", "1"); }

}  // namespace detail

}  // namespace velmo::platform
