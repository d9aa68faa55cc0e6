#include "platform/service_manager.hpp"

#include <mutex>

#include "core/nul.hpp"

namespace velmo::platform {

namespace {

std::mutex g_mu;
std::vector<std::string> g_argv_prefix;

// systemctl waits up to 25 s on an unresponsive manager; never hold the caller much longer.
constexpr uint64_t kStatusTimeoutMs = 30000;

}  // namespace

std::string service_command_line(const std::string& verb, const std::string& name) {
  return "systemctl --user " + verb + " " + name;
}

void set_service_status_program_for_tests(std::vector<std::string> argv_prefix) {
  std::lock_guard lk(g_mu);
  g_argv_prefix = std::move(argv_prefix);
}

RunResult service_status(const std::string& name, size_t stdout_limit, size_t stderr_limit) {
  if (has_nul(name)) {
    RunResult refused;
    refused.failure = RunResult::Failure::Start;
    refused.error = nul_field_text("service name");
    return refused;
  }
  std::vector<std::string> argv;
  {
    std::lock_guard lk(g_mu);
    argv = g_argv_prefix;
  }
  if (argv.empty()) argv = {"systemctl", "--user", "status", "--no-pager", "--"};
  argv.push_back(name);
  SpawnSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  RunLimits limits;
  limits.timeout_ms = kStatusTimeoutMs;
  limits.stdout_limit = stdout_limit;
  limits.stderr_limit = stderr_limit;
  return run_captured(spec, limits);
}

}  // namespace velmo::platform
