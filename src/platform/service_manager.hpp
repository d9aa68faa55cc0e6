#pragma once
// The user's service manager (systemd, user instance): status of a unit and the command lines
// that would start, stop or restart it.
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace velmo::platform {

// "systemctl --user {verb} {name}": what the user runs to carry a request out.
std::string service_command_line(const std::string& verb, const std::string& name);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Runs the status program for the unit to its end and answers its outcome, output held to the
  // given limits. A name with a NUL is refused before anything runs.
  RunResult status(const std::string& name, size_t stdout_limit, size_t stderr_limit);

 protected:
  virtual RunResult run_status(const std::string& name, size_t stdout_limit, size_t stderr_limit) = 0;
};

// `systemctl --user status --no-pager -- NAME`, run through `runner`.
std::shared_ptr<ServiceManager> make_systemd_user_services(
    std::shared_ptr<ProcessRunner> runner = system_process_runner());
// Runs `argv_prefix... NAME` as the status program (tests stand a script in for systemctl).
std::shared_ptr<ServiceManager> make_status_program_services(
    std::vector<std::string> argv_prefix, std::shared_ptr<ProcessRunner> runner = system_process_runner());

}  // namespace velmo::platform
