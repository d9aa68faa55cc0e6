#pragma once
#include "command/command_table.hpp"

namespace velmo::plugin_verify {

// plugin_verify_manifest: checks a plugin manifest's minisign signature against the publisher key.
void register_plugin_verify_commands(command::CommandTable& t);

}  // namespace velmo::plugin_verify
