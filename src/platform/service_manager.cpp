#include "platform/service_manager.hpp"

#include "core/nul.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

// systemctl waits up to 25 s on an unresponsive manager; never hold the caller much longer.
constexpr uint64_t kStatusTimeoutMs = 30000;

class StatusProgramServices final : public ServiceManager {
 public:
  StatusProgramServices(std::vector<std::string> argv_prefix, std::shared_ptr<ProcessRunner> runner)
      : prefix_(std::move(argv_prefix)), runner_(std::move(runner)) {}

 protected:
  RunResult run_status(const std::string& name, size_t stdout_limit, size_t stderr_limit) override {
    std::vector<std::string> argv = prefix_;
    argv.push_back(name);
    SpawnSpec spec;
    spec.program = argv.front();
    spec.args.assign(argv.begin() + 1, argv.end());
    RunLimits limits;
    limits.timeout_ms = kStatusTimeoutMs;
    limits.stdout_limit = stdout_limit;
    limits.stderr_limit = stderr_limit;
    return runner_->run(spec, limits);
  }

 private:
  std::vector<std::string> prefix_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace

std::string service_command_line(const std::string& verb, const std::string& name) {
  return "systemctl --user " + verb + " " + name;
}

RunResult ServiceManager::status(const std::string& name, size_t stdout_limit, size_t stderr_limit) {
  if (has_nul(name)) {
    RunResult refused;
    refused.failure = RunResult::Failure::Start;
    refused.error = nul_field_text("service name");
    return refused;
  }
  return run_status(name, stdout_limit, stderr_limit);
}

std::shared_ptr<ServiceManager> make_systemd_user_services(std::shared_ptr<ProcessRunner> runner) {
  return make_status_program_services({"systemctl", "--user", "status", "--no-pager", "--"}, std::move(runner));
}

std::shared_ptr<ServiceManager> make_status_program_services(std::vector<std::string> argv_prefix,
                                                             std::shared_ptr<ProcessRunner> runner) {
  if (argv_prefix.empty()) return make_systemd_user_services(std::move(runner));
  return std::make_shared<StatusProgramServices>(std::move(argv_prefix), std::move(runner));
}

}  // namespace velmo::platform
