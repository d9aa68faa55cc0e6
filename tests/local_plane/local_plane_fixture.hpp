#pragma once
// Calls the local-plane commands by name with a platform bundle the test may fill with fakes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "command/managed_state.hpp"
#include "local_bg/bg_registry.hpp"
#include "local_ops/local_ops.hpp"
#include "perception/journal.hpp"
#include "proc_registry/proc_registry.hpp"
#include "support/command_test.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace velmo::testing {

class LocalPlaneTest : public CommandTest {
 protected:
  LocalPlaneTest() {
    state.emplace<proc_registry::ProcRegistry>();
    state.emplace<local_bg::BgRegistry>();
    proc_registry::register_proc_registry_commands(table);
    local_bg::register_local_bg_commands(table);
    local_ops::register_local_ops_commands(table);
    bundle = platform::real_platform();
  }

  core::OJson run(const std::string& name, const core::Json& args = core::Json::object()) {
    const command::Command* c = table.find(name);
    if (!c) throw std::runtime_error("no command " + name);
    core::ArgReader a(args, c->name);
    command::CallContext ctx{app, state, bundle};
    return c->fn(a, ctx);
  }
  std::string run_error(const std::string& name, const core::Json& args = core::Json::object()) {
    try {
      auto v = run(name, args);
      ADD_FAILURE() << name << " answered " << v.dump();
      return "";
    } catch (const core::CommandError& e) {
      return e.what();
    }
  }

  platform::Platform bundle;
};

// Polls `cond` (for child processes that end on their own time), with the shared generous limit.
inline bool eventually(const std::function<bool()>& cond) { return testing::wait_until(cond); }

inline void write_file(const std::string& path, const std::string& body, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << body;
  ::chmod(path.c_str(), mode);
}

}  // namespace velmo::testing
