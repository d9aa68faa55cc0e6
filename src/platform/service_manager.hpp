#pragma once
// The user's service manager (systemd, user instance): status of a unit and the command lines
// that would start, stop or restart it.
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace velmo::platform {

// "systemctl --user {verb} {name}": what the user runs to carry a request out.
std::string service_command_line(const std::string& verb, const std::string& name);

// Runs the status program for the unit (`systemctl --user status --no-pager -- NAME`) to its end
// and answers its outcome, output held to the given limits.
RunResult service_status(const std::string& name, size_t stdout_limit, size_t stderr_limit);

// Tests replace the status program: the argument list to which the name is appended (an empty
// list restores systemctl).
void set_service_status_program_for_tests(std::vector<std::string> argv_prefix);

}  // namespace velmo::platform
