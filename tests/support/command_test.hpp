#pragma once
// A test that calls a subsystem's registered commands the way the interface does: by name through
// the command table, with a recording application handle and its own managed state.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "support/fake_app.hpp"
#include "support/fake_platform.hpp"

namespace velmo::testing {

class CommandTest : public ::testing::Test {
 protected:
  core::OJson call(const std::string& name, const core::Json& args = core::Json::object()) {
    const command::Command* c = table.find(name);
    if (!c) throw std::runtime_error("no command " + name);
    core::ArgReader a(args, c->name);
    command::CallContext ctx{app, state, platform};
    return c->fn(a, ctx);
  }
  // The rejection text of a call that must fail.
  std::string call_error(const std::string& name, const core::Json& args = core::Json::object()) {
    try {
      auto v = call(name, args);
      ADD_FAILURE() << name << " answered " << v.dump();
      return "";
    } catch (const core::CommandError& e) {
      return e.what();
    }
  }

  command::CommandTable table;
  FakeApp app;
  command::ManagedState state;
  // Fakes by default; a test that needs the real system assigns real_platform() (or one real
  // member) to `platform`.
  std::unique_ptr<FakePlatform> fakes = make_fake_platform();
  platform::Platform& platform = fakes->bundle;
};

}  // namespace velmo::testing
