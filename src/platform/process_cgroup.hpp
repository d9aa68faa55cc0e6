#pragma once
// A cgroup made for one kept run (process_cgroup.cpp).
#include <memory>
#include <optional>
#include <string>

#include "core/unique_fd.hpp"

namespace velmo::platform::detail {

class RunGroup {
 public:
  // A new group beneath the cgroup this program runs in; null where the machine offers none that
  // this program may make (no cgroup v2, a folder it may not write, a kernel without cgroup.kill).
  static std::unique_ptr<RunGroup> make();
  // Removes the group (once it is empty).
  ~RunGroup();
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;

  // The file a process writes "0" to in order to move itself into the group.
  const std::string& procs_path() const { return procs_; }
  // Its cgroup.events: the kernel marks it (EPOLLPRI) when the group's population changes.
  int events_fd() const { return events_.get(); }
  // Whether any process is in it (true when that cannot be read).
  bool populated() const;
  // Ends every process in it (SIGKILL, forks under way included). Answers whether the kernel took it.
  bool kill() const;

 private:
  explicit RunGroup(std::string dir);

  std::string dir_;
  std::string procs_;
  core::UniqueFd events_;
};

}  // namespace velmo::platform::detail
