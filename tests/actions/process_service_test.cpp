// Stopping processes, reporting services and revealing paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "action_ops/text_forms.hpp"
#include "actions_fixture.hpp"
#include "support/wait.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::ActionsTest;

// A real process whose kernel name is `name`: a copy of sleep started under that file name.
struct NamedProcess {
  pid_t pid = -1;
  // The child runs the copy: until it has replaced the forked copy of this test program, a kill
  // of its pid would judge (and end) a velmo_unit_tests.
  bool started = false;
  NamedProcess(const std::string& folder, const std::string& name) {
    const std::string exe = folder + "/" + name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    const std::string expected = fs::canonical(exe).string();
    pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started = testing::wait_until([&] { return testing::executable_of(pid) == expected; });
  }
  bool alive() {
    if (reaped_) return false;
    int status = 0;
    reaped_ = ::waitpid(pid, &status, WNOHANG) == pid;
    return !reaped_;
  }
  ~NamedProcess() {
    if (reaped_) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

 private:
  bool reaped_ = false;
};

class ProcessTest : public ActionsTest {
 protected:
  // Real child processes are killed here: the machine's real listing judges them.
  void SetUp() override {
    ActionsTest::SetUp();
    platform.processes = platform::system_process_lister();
  }
  core::OJson kill(uint32_t pid) { return call("orvu_kill_process", {{"a", {{"pid", pid}, {"token", "approve:"}}}}); }
};

TEST_F(ProcessTest, ProtectedNameTable) {
  struct Case {
    std::string lowered;
    bool is_protected;
  };
  for (const auto& c : std::vector<Case>{{"launchd", true},
                                         {"system.exe", true},
                                         {"services.exe.exe", true},
                                         {"initd", false},
                                         {"systemd", true},
                                         {"init.exe", true},
                                         {".exe", false},
                                         {"kthreadd", true},
                                         {"bash", false}})
    EXPECT_EQ(action_ops::is_protected_process_name(c.lowered), c.is_protected) << c.lowered;
}

TEST_F(ProcessTest, ProtectedProcessIsRefusedAndJournalledUnapproved) {
  NamedProcess p(dir.str(), "launchd");
  ASSERT_TRUE(p.started);
  EXPECT_EQ(call_error("orvu_kill_process", {{"a", {{"pid", p.pid}, {"token", "approve:"}}}}),
            "blocked: launchd is system-critical");
  EXPECT_TRUE(p.alive());
  auto row = last_action();
  EXPECT_EQ(row.category, "kill_process");
  EXPECT_EQ(row.target, std::to_string(p.pid));
  EXPECT_FALSE(row.approved);
  EXPECT_EQ(row.error, "blocked: launchd is system-critical");
  EXPECT_FALSE(row.rollback);
  EXPECT_FALSE(row.command);
}

TEST_F(ProcessTest, MixedCaseExeNameIsReportedLowercased) {
  NamedProcess p(dir.str(), "System.EXE");
  ASSERT_TRUE(p.started);
  EXPECT_EQ(call_error("orvu_kill_process", {{"a", {{"pid", p.pid}, {"token", "approve:"}}}}),
            "blocked: system.exe is system-critical");
  EXPECT_TRUE(p.alive());
}

TEST_F(ProcessTest, NamesLongerThanTheKernelKeepsComeFromTheListing) {
  fakes->processes->entries = {{4242424, "services.exe.exe"}};
  platform.processes = fakes->processes;
  EXPECT_EQ(call_error("orvu_kill_process", {{"a", {{"pid", 4242424}, {"token", "approve:"}}}}),
            "blocked: services.exe.exe is system-critical");
}

TEST_F(ProcessTest, RealProcessesAreJudgedByTheirWholeName) {
  // 16 bytes: the kernel's short name would be "services.exe.ex", which is not protected.
  NamedProcess critical(dir.str(), "services.exe.exe");
  ASSERT_TRUE(critical.started);
  EXPECT_EQ(call_error("orvu_kill_process", {{"a", {{"pid", critical.pid}, {"token", "approve:"}}}}),
            "blocked: services.exe.exe is system-critical");
  EXPECT_TRUE(critical.alive());
  EXPECT_EQ(last_action().error, "blocked: services.exe.exe is system-critical");

  NamedProcess ordinary(dir.str(), "Velmo-Long-Running-Sleeper");
  ASSERT_TRUE(ordinary.started);
  auto r = kill(static_cast<uint32_t>(ordinary.pid));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["killed_name"], "velmo-long-running-sleeper");
  EXPECT_EQ(last_action().command, "velmo-long-running-sleeper");
}

TEST_F(ProcessTest, KillsAnOrdinaryProcess) {
  NamedProcess p(dir.str(), "initd");
  ASSERT_TRUE(p.started);
  auto r = kill(static_cast<uint32_t>(p.pid));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["killed_name"], "initd");
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_TRUE(testing::wait_until([&] { return !p.alive(); }));
  auto row = last_action();
  EXPECT_EQ(row.command, "initd");
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_TRUE(row.approved);
  EXPECT_EQ(row.rollback, "No rollback — process was terminated. Restart it manually.");
}

TEST_F(ProcessTest, MissingAndOutOfRangePidsAreNeverSignalled) {
  for (uint32_t pid : {0u, 4294967295u, 2147483648u, 4000000u}) {
    auto r = kill(pid);
    EXPECT_EQ(r["ok"], false) << pid;
    EXPECT_TRUE(r["killed_name"].is_null());
    EXPECT_EQ(r["error"], "pid " + std::to_string(pid) + " not found");
    auto row = last_action();
    EXPECT_EQ(row.error, "pid " + std::to_string(pid) + " not found");
    EXPECT_EQ(row.rollback, "No rollback — process was terminated. Restart it manually.");
  }
}

TEST_F(ProcessTest, InitOfTheNamespaceIsCriticalWhateverItsName) {
  fakes->processes->entries = {{1, "bash"}};
  platform.processes = fakes->processes;
  EXPECT_EQ(call_error("orvu_kill_process", {{"a", {{"pid", 1}, {"token", "approve:"}}}}),
            "blocked: bash is system-critical");
}

class ServiceTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    script = dir.str("status.sh");
  }
  // The status program: a script given the unit name as $1.
  void status_program(const std::string& body) {
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    platform.services = platform::make_status_program_services({script});
  }
  core::OJson control(const std::string& name, const std::string& verb) {
    return call("orvu_service_control", {{"a", {{"name", name}, {"verb", verb}, {"token", "approve:"}}}});
  }
  std::string script;
};

TEST_F(ServiceTest, VerbIsCheckedAfterTheGateAndWritesNoRow) {
  EXPECT_EQ(call_error("orvu_service_control", {{"a", {{"name", "x"}, {"verb", "Start"}, {"token", "approve:"}}}}),
            "unknown verb: Start");
  EXPECT_EQ(call_error("orvu_service_control", {{"a", {{"name", "x"}, {"verb", "Start"}, {"token", "bad"}}}}),
            "missing or malformed approval token");
  EXPECT_EQ(action_rows(), 0);
}

TEST_F(ServiceTest, StopReportsStatusAndTheCommandLine) {
  status_program("echo \"status of $1\"; exit 0");
  auto r = control("backup-agent", "stop");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["needs_elevation"], false);
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["stdout"], "status of backup-agent\n");
  EXPECT_EQ(r["copy_command"], "systemctl --user stop backup-agent");
  auto row = last_action();
  EXPECT_EQ(row.category, "service_control");
  EXPECT_EQ(row.verb, "stop");
  EXPECT_EQ(row.risk, "ADMIN");
  EXPECT_EQ(row.command, "systemctl --user stop backup-agent");
  EXPECT_EQ(row.rollback, "Reverse with: sc start \"backup-agent\"");
  EXPECT_FALSE(row.error);
  EXPECT_EQ(control("a", "start")["copy_command"], "systemctl --user start a");
  EXPECT_EQ(last_action().rollback, "Reverse with: sc stop \"a\"");
  EXPECT_EQ(control("a", "restart")["copy_command"], "systemctl --user restart a");
  EXPECT_EQ(last_action().rollback, "Reverse with: sc stop \"a\"");
}

TEST_F(ServiceTest, NeedsElevationMatrix) {
  struct Case {
    std::string body;
    bool ok, needs;
  };
  for (const auto& c : std::vector<Case>{
           {"echo 'Unit x.service could not be found.' >&2; exit 4", false, false},
           {"echo 'Failed: PERMISSION Denied' >&2; exit 1", false, true},
           {"echo 'Access is denied.' >&2; exit 1", false, true},
           {"echo 'error 5: nope' >&2; exit 1", false, true},
           {"echo 'permission denied' >&2; exit 0", true, false},
           // Beyond the part of standard error that is answered.
           {"head -c 5000 /dev/zero | tr '\\0' e >&2; echo 'Permission denied' >&2; exit 1", false, true},
       }) {
    status_program(c.body);
    auto r = control("svc", "start");
    EXPECT_EQ(r["ok"], c.ok) << c.body;
    EXPECT_EQ(r["needs_elevation"], c.needs) << c.body;
    // The row writes the line breaks of the text out, as every column of a row does.
    EXPECT_EQ(last_action().error, action_ops::visible_text(r["stderr"].get<std::string>())) << c.body;
  }
}

TEST_F(ServiceTest, StatusProgramThatCannotRun) {
  platform.services = platform::make_status_program_services({dir.str("missing-program")});
  auto r = control("svc", "stop");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["needs_elevation"], true);
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_EQ(r["stdout"], "");
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  EXPECT_EQ(last_action().error, r["error"].get<std::string>());
}

TEST_F(ServiceTest, NamesThatWouldChangeThePastedLineAreRefused) {
  status_program("exit 0");
  for (std::string bad : {"x; rm -rf ~ #", "../..", "a b", "", "$(id)"}) {
    EXPECT_EQ(call_error("orvu_service_control", {{"a", {{"name", bad}, {"verb", "stop"}, {"token", "approve:"}}}}),
              "invalid service name: " + bad);
  }
  EXPECT_EQ(action_rows(), 0);
  EXPECT_EQ(control("user@1.service:x-y_z", "stop")["ok"], true);
}

TEST_F(ServiceTest, OutputIsCut) {
  status_program("head -c 9000 /dev/zero | tr '\\0' o; head -c 5000 /dev/zero | tr '\\0' e >&2; exit 3");
  auto r = control("svc", "stop");
  EXPECT_EQ(r["stdout"].get<std::string>(), std::string(8000, 'o') + "\n… [truncated]");
  EXPECT_EQ(r["stderr"].get<std::string>(), std::string(4000, 'e') + "\n… [truncated]");
}

class RevealTest : public ActionsTest {};

TEST_F(RevealTest, WorksWhilePausedAndJournalsARead) {
  const std::vector<std::string>& asked = fakes->opener->shown;
  kill_switch().set_flag(true);
  const std::string p = dir.str("perception.db");
  EXPECT_TRUE(call("orvu_reveal_in_folder", {{"path", p}}).is_null());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], p);
  auto row = last_action();
  EXPECT_EQ(row.category, "reveal");
  EXPECT_EQ(row.verb, "reveal");
  EXPECT_EQ(row.risk, "READ");
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_FALSE(row.duration_ms);
  EXPECT_FALSE(row.scope_grant);
  EXPECT_TRUE(row.approved);
}

TEST_F(RevealTest, MissingPathAndBrowserFailureWriteNoRow) {
  fakes->opener->answer = [](const std::string&) { return core::Status::error("no browser"); };
  EXPECT_EQ(call_error("orvu_reveal_in_folder", {{"path", dir.str("nope")}}), "path missing: " + dir.str("nope"));
  EXPECT_EQ(call_error("orvu_reveal_in_folder", {{"path", dir.str()}}), "no browser");
  EXPECT_EQ(action_rows(), 0);
}

}  // namespace
}  // namespace velmo
