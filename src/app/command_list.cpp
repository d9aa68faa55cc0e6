#include "app/command_list.hpp"

namespace velmo::app {

std::string command_list_ts(const command::CommandTable& table) {
  std::string out =
      "// Generated from the back end's command table by velmo-command-list (tools/command_list.cpp),\n"
      "// which every build runs; do not edit. [name, asynchronous]\n"
      "export const COMMAND_LIST: ReadonlyArray<readonly [string, boolean]> = [\n";
  for (const auto& name : table.names()) {
    // Names are 8..33 bytes of [a-z0-9_] (the table refuses others), so they need no escaping.
    out += "  ['" + name + "', " + (table.find(name)->mode == command::Mode::Async ? "true" : "false") + "],\n";
  }
  out += "];\n";
  return out;
}

}  // namespace velmo::app
