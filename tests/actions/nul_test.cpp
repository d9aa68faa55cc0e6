// Texts holding a NUL: the gate judges the whole text, the system call would see only the part
// before the NUL. Every action refuses them before its gate, does nothing and writes no row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "actions_fixture.hpp"
#include "support/wait.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using namespace std::string_literals;
using testing::ActionsTest;


class NulTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    fs::create_directories(dir.str("proj"));
    fs::create_directories(dir.str("outside"));
    std::ofstream(dir.str("outside/keep.txt")) << "keep";
    std::ofstream(dir.str("proj/a.txt")) << "a";
    for (const char* c : {"file_ops", "open_app", "run_command", "service_control"}) grant(c, dir.str("proj"));
  }
  // A path the gate normalises to one inside proj, while the system stops at the NUL.
  std::string escape(const std::string& outside_rel, const std::string& proj_rel) {
    return dir.str(outside_rel) + "\0/../"s + (outside_rel.find('/') == std::string::npos ? "" : "../") + "proj/" +
           proj_rel;
  }
  // Everything outside proj is as it was.
  void expect_outside_untouched() {
    EXPECT_EQ(slurp(dir.str("outside/keep.txt")), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.str("outside")), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(dir.str("proj/a.txt")));
  }
};

TEST_F(NulTest, GateNeverAdmitsATargetHoldingANul) {
  const std::string target = escape("outside", "x");
  EXPECT_FALSE(action_ops::action_gate(journal(), kill_switch(), "file_ops", std::optional<std::string>(target), "scope:file_ops").passed);
  EXPECT_TRUE(action_ops::action_gate(journal(), kill_switch(), "file_ops", std::optional<std::string>(dir.str("proj/x")),
                                     "scope:file_ops")
                  .passed);
}

TEST_F(NulTest, EveryActionRefusesBeforeItsGateAndDoesNothing) {
  const std::string marker = dir.str("outside/ran");
  struct Case {
    std::string command;
    core::Json a;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"orvu_file_delete", {{"path", escape("outside", "x")}, {"token", "scope:file_ops"}}, "path contains a NUL character"},
      {"orvu_file_delete", {{"path", escape("outside", "x")}, {"token", "approve:"}}, "path contains a NUL character"},
      {"orvu_file_move",
       {{"from", escape("outside/keep.txt", "k")}, {"to", dir.str("proj/stolen")}, {"token", "scope:file_ops"}},
       "from contains a NUL character"},
      {"orvu_file_move",
       {{"from", dir.str("proj/a.txt")}, {"to", escape("outside/keep.txt", "a")}, {"token", "scope:file_ops"}},
       "to contains a NUL character"},
      {"orvu_file_write",
       {{"path", escape("outside/keep.txt", "w")}, {"content", "overwritten"}, {"token", "scope:file_ops"}},
       "path contains a NUL character"},
      {"orvu_file_write",
       {{"path", escape("outside/keep.txt", "w")}, {"content", "more"}, {"append", true}, {"token", "approve:"}},
       "path contains a NUL character"},
      {"orvu_open_app", {{"path", "/usr/bin/touch\0/../"s + dir.str("proj/app")}, {"args", {marker}}, {"token", "scope:open_app"}},
       "path contains a NUL character"},
      {"orvu_open_app", {{"path", "/usr/bin/touch"}, {"args", {marker + "\0x"s}}, {"token", "approve:"}},
       "args contains a NUL character"},
      {"orvu_open_app",
       {{"path", "/usr/bin/touch"}, {"args", {"ran"}}, {"cwd", dir.str("outside") + "\0/x"s}, {"token", "approve:"}},
       "cwd contains a NUL character"},
      {"orvu_run_command", {{"program", "rm\0"s}, {"args", {"-rf", dir.str("outside")}}, {"token", "approve:"}},
       "program contains a NUL character"},
      {"orvu_run_command", {{"program", "touch"}, {"args", {marker + "\0"s}}, {"token", "scope:run_command"}},
       "args contains a NUL character"},
      {"orvu_run_command",
       {{"program", "touch"}, {"args", {"ran"}}, {"cwd", dir.str("outside") + "\0"s}, {"token", "approve:"}},
       "cwd contains a NUL character"},
      {"orvu_service_control", {{"name", "svc\0; rm -rf ~"s}, {"verb", "stop"}, {"token", "approve:"}},
       "name contains a NUL character"},
  };
  // The status program would leave a mark if it ran.
  const std::string script = dir.str("status.sh");
  std::ofstream(script) << "#!/bin/sh\ntouch " << marker << "\n";
  ::chmod(script.c_str(), 0755);
  platform.services = platform::make_status_program_services({script});

  const std::set<pid_t> children_before = testing::child_pids();
  for (const auto& c : cases) {
    EXPECT_EQ(call_error(c.command, {{"a", c.a}}), c.error) << c.command << " " << c.a.dump();
    expect_outside_untouched();
  }
  // Also while paused: the refusal comes before the gate.
  kill_switch().set_flag(true);
  EXPECT_EQ(call_error("orvu_file_delete", {{"a", cases[0].a}}), "path contains a NUL character");
  EXPECT_EQ(action_rows(), 0);
  // Nothing was started: no child of ours runs a program, and none has touched the marker.
  EXPECT_TRUE(testing::children_since(children_before).empty());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir.str("proj/stolen")));
}

TEST_F(NulTest, RevealRefusesBeforeAskingTheBrowser) {
  EXPECT_EQ(call_error("orvu_reveal_in_folder", {{"path", dir.str("outside") + "\0/x"s}}),
            "path contains a NUL character");
  EXPECT_TRUE(fakes->opener->shown.empty());
  EXPECT_EQ(action_rows(), 0);
}

TEST_F(NulTest, FileContentMayHoldNuls) {
  const std::string p = dir.str("proj/bin");
  auto r = call("orvu_file_write", {{"a", {{"path", p}, {"content", "a\0b"s}, {"token", "scope:file_ops"}}}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(slurp(p), "a\0b"s);
}

}  // namespace
}  // namespace velmo
