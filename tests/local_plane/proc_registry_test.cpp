#include <signal.h>

#include <vector>

#include "local_plane_fixture.hpp"
#include "platform/process.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

// A process table the test controls: start times per pid, and every signal asked for.
struct FakeProcFs : platform::ProcFs {
  std::map<uint32_t, uint64_t> starts;
  std::vector<std::pair<uint32_t, int>> sent;
  std::optional<uint64_t> start_time(uint32_t pid) override {
    auto it = starts.find(pid);
    if (it == starts.end()) return std::nullopt;
    return it->second;
  }
  int signal(uint32_t pid, uint64_t started_at, int sig) override {
    if (start_time(pid) != started_at) return ESRCH;
    sent.emplace_back(pid, sig);
    return 0;
  }
};

class ProcRegistryTest : public LocalPlaneTest {
 protected:
  void reg(uint32_t pid, const std::string& cmd, Json ports = Json::array()) {
    EXPECT_TRUE(run("proc_registry_register",
                    {{"pid", pid}, {"command", cmd}, {"portBindings", ports}, {"sessionId", "s1"}})
                    .is_null());
  }
  OJson list(Json include = nullptr) {
    Json args = Json::object();
    if (!include.is_null()) args["includeFinished"] = include;
    return run("local_plane_list_processes", args)["processes"];
  }
};

TEST(ProcRegistryTime, StartedAtIsIsoUtcSeconds) {
  EXPECT_EQ(proc_registry::iso_utc_seconds(1709294400), "2024-03-01T12:00:00Z");
  EXPECT_EQ(proc_registry::iso_utc_seconds(-5), "1970-01-01T00:00:00Z");
}

TEST_F(ProcRegistryTest, RegisterReplaceMarkAndList) {
  EXPECT_EQ(list(), OJson::array());
  EXPECT_EQ(list(true), OJson::array());
  reg(4242, "old", {3000});
  run("proc_registry_mark_exited", {{"pid", 4242}, {"exitCode", 3}});
  EXPECT_EQ(list(), OJson::array());
  EXPECT_EQ(list(false), OJson::array());
  ASSERT_EQ(list(true).size(), 1u);
  EXPECT_EQ(list(true)[0]["exit_code"], 3);
  EXPECT_EQ(list(true)[0]["status"], "exited");

  // A second registration replaces the record whole.
  reg(4242, "new", {5173, 65535});
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["command"], "new");
  EXPECT_EQ(rows[0]["status"], "running");
  EXPECT_TRUE(rows[0]["exit_code"].is_null());
  EXPECT_EQ(rows[0]["port_bindings"], OJson::parse("[5173,65535]"));
  std::vector<std::string> keys;
  for (auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "command", "started_at", "status", "exit_code", "port_bindings",
                                            "session_id"}));

  // Marking an unknown pid adds nothing; a port above 65535 never reaches the registry.
  EXPECT_TRUE(run("proc_registry_mark_exited", {{"pid", 7}, {"exitCode", 0}}).is_null());
  EXPECT_EQ(list(true).size(), 1u);
  EXPECT_NE(run_error("proc_registry_register",
                      {{"pid", 1}, {"command", "x"}, {"portBindings", {70000}}, {"sessionId", "s"}}),
            "");
}

TEST_F(ProcRegistryTest, StopRefusals) {
  EXPECT_EQ(run_error("local_plane_kill_process", {{"pid", 5}, {"signal", "sigterm"}}), "unsupported signal: sigterm");
  auto r = run("local_plane_kill_process", {{"pid", 999999}});
  EXPECT_EQ(r.dump(), R"({"killed":false,"pid":999999,"reason":"PID not owned by this agent session"})");

  // Pids that name no single process are never signalled, registered or not.
  FakeProcFs fake;
  bundle.proc_fs = std::shared_ptr<platform::ProcFs>(&fake, [](auto*) {});
  for (uint32_t pid : {0u, 1u, 2147483648u, 4294967295u}) {
    fake.starts[pid] = 1;
    reg(pid, "x");
    auto a = run("local_plane_kill_process", {{"pid", pid}, {"signal", "SIGKILL"}});
    EXPECT_EQ(a["killed"], false) << pid;
    EXPECT_EQ(a["reason"], "PID " + std::to_string(pid) + " is never signalled");
  }
  // The pid now belongs to a process that started later: refused, and the record stays.
  fake.starts[4000] = 100;
  reg(4000, "dev server");
  fake.starts[4000] = 200;
  auto a = run("local_plane_kill_process", {{"pid", 4000}});
  EXPECT_EQ(a["reason"], proc_registry::kPidReusedReason);
  EXPECT_TRUE(fake.sent.empty());
  EXPECT_EQ(list()[0]["status"], "running");

  // The kill switch stops every signal.
  fake.starts[4000] = 100;
  reg(4000, "dev server");
  state.service<perception::KillSwitch>().set_flag(true);
  EXPECT_NE(run_error("local_plane_kill_process", {{"pid", 4000}}).find("kill switch"), std::string::npos);
  EXPECT_TRUE(fake.sent.empty());
}

TEST_F(ProcRegistryTest, StopsARealRegisteredProcess) {
  platform::ChildReaper reaper;
  auto started = platform::spawn_detached({"sleep", {"30"}}, reaper);
  ASSERT_TRUE(started.pid);
  uint32_t pid = *started.pid;
  reg(pid, "sleep 30");
  auto a = run("local_plane_kill_process", {{"pid", pid}, {"signal", "SIGKILL"}});
  EXPECT_EQ(a.dump(), R"({"killed":true,"pid":)" + std::to_string(pid) + R"(,"signal_sent":"SIGKILL"})");
  auto rows = list(true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "exited");
  EXPECT_EQ(rows[0]["exit_code"], -9);

  // Once it is gone, a stop reports that nothing was killed and the record is left as it is.
  ASSERT_TRUE(eventually([&] { return !platform::real_platform().proc_fs->start_time(pid); }));
  reg(pid, "sleep 30");
  auto b = run("local_plane_kill_process", {{"pid", pid}});
  EXPECT_EQ(b["killed"], false);
  EXPECT_EQ(b["signal_sent"], "SIGTERM");
  EXPECT_EQ(list()[0]["status"], "running");
}

}  // namespace
}  // namespace velmo::testing
