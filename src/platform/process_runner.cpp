// The real ProcessRunner: the functions of platform/process.hpp behind the bundle's interface.
#include <unistd.h>

#include <cstdio>

#include "platform/process_internal.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

class SystemProcessRunner final : public ProcessRunner {
 public:
  RunResult run(const SpawnSpec& spec, const RunLimits& limits) override { return run_captured(spec, limits); }
  void run_async(const SpawnSpec& spec, const RunLimits& limits, RunDone done) override {
    run_captured_async(spec, limits, std::move(done));
  }
  Started start(const SpawnSpec& spec) override { return spawn_detached(spec, reaper_); }
  Started start_to_files(const SpawnSpec& spec, int stdout_fd, int stderr_fd) override {
    return spawn_to_files(spec, stdout_fd, stderr_fd, reaper_);
  }
  std::string replace_this_process(const std::string& program, const std::vector<std::string>& argv) override {
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    std::fflush(nullptr);
    // The program started again starts as this one did, not with the limits it raised since.
    detail::restore_start_limits();
    ::execv(program.c_str(), av.data());
    return errno_text(errno);
  }

 private:
  // Collects the programs started without waiting; joined when the runner goes.
  ChildReaper reaper_;
};

}  // namespace

std::shared_ptr<ProcessRunner> system_process_runner() { return std::make_shared<SystemProcessRunner>(); }

}  // namespace velmo::platform
