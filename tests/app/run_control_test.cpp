// How a run is started again: the restart a front end asked for goes through the platform bundle's
// process runner once the run has ended, so a test sees it with the fake runner.
#include <gtest/gtest.h>

#include "command/front_end.hpp"
#include "support/fake_platform.hpp"

namespace velmo::testing {
namespace {

TEST(RunControlRestart, TheAskedProgramReplacesTheProcessThroughTheRunner) {
  FakeRunner runner;
  command::RunControl control;
  // Nothing asked: nothing is started.
  EXPECT_FALSE(control.start_restart(runner).has_value());
  EXPECT_TRUE(runner.replaced().empty());

  control.request_restart({"/opt/velmo/velmo-agent", {"velmo-agent", "--serve", "127.0.0.1:0"}});
  // The runner returns only when the program could not replace this one: that is the answer.
  EXPECT_EQ(control.start_restart(runner), std::string(FakeRunner::kNotReplaced));
  ASSERT_EQ(runner.replaced().size(), 1u);
  EXPECT_EQ(runner.replaced()[0],
            (std::vector<std::string>{"/opt/velmo/velmo-agent", "velmo-agent", "--serve", "127.0.0.1:0"}));
  EXPECT_TRUE(runner.asked().empty()) << "a restart starts no child";
}

// The real runner: a program that cannot be started leaves this process running, with the reason.
TEST(RunControlRestart, AProgramThatCannotStartIsTheRunnersAnswer) {
  command::RunControl control;
  control.request_restart({"/nonexistent/velmo-agent", {"velmo-agent"}});
  EXPECT_EQ(control.start_restart(*platform::system_process_runner()), std::string("No such file or directory"));
}

}  // namespace
}  // namespace velmo::testing
