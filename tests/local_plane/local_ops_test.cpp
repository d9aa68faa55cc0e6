#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/unique_fd.hpp"
#include "local_plane_fixture.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using namespace local_ops;

// Machine facts the test chooses; the pause only advances its own clock.
struct FakeSystemInfo : platform::SystemInfo {
  platform::OsFacts os_facts{"Linux", "12", "6.1.0", "box", "x86_64"};
  std::vector<std::string> models{"  Fake CPU  ", "Fake CPU"};
  std::optional<uint64_t> phys = 1;
  platform::MemoryFacts mem{17179869184ull, 4294967296ull, 2147483648ull, 1073741824ull};
  std::vector<std::optional<platform::CpuTimes>> cpu{platform::CpuTimes{100, 1000}, platform::CpuTimes{150, 1100}};
  std::vector<platform::DiskRecord> disk_list;
  uint64_t clock_ms = 5000, paused = 0;
  size_t cpu_reads = 0;

  platform::OsFacts os() override { return os_facts; }
  std::vector<std::string> cpu_models() override { return models; }
  std::optional<uint64_t> physical_cores() override { return phys; }
  platform::MemoryFacts memory() override { return mem; }
  std::optional<platform::CpuTimes> cpu_times() override { return cpu[std::min(cpu_reads++, cpu.size() - 1)]; }
  std::array<double, 3> load_average() override { return {0.5, 0.25, 0.125}; }
  uint64_t boot_time() override { return 1000; }
  uint64_t process_count() override { return 42; }
  std::vector<platform::DiskRecord> disks() override { return disk_list; }
  void pause_ms(uint64_t ms) override { paused += ms, clock_ms += ms; }
  uint64_t monotonic_ms() override { return clock_ms; }
};

class LocalOpsTest : public LocalPlaneTest {
 protected:
  LocalOpsTest() { bundle.system_info = std::shared_ptr<platform::SystemInfo>(&fake, [](auto*) {}); }
  void env(std::map<std::string, std::string> vars) { bundle.env = platform::fixed_environment(std::move(vars)); }
  // An executable script in the temp folder.
  std::string script(const std::string& rel, const std::string& body, mode_t mode = 0755) {
    fs::create_directories(fs::path(dir.str(rel)).parent_path());
    write_file(dir.str(rel), "#!/bin/sh\n" + body + "\n", mode);
    return dir.str(rel);
  }
  FakeSystemInfo fake;
  TempDir dir;
};

TEST_F(LocalOpsTest, SupportsIsFixed) {
  EXPECT_EQ(run("local_plane_supports").dump(),
            R"({"allocate_port":true,"kill_process":false,"list_processes":false,"system_info":true})");
}

TEST_F(LocalOpsTest, ToolProbesFollowTheFirstLineRules) {
  script("a/py", "exit 0");  // no output at all
  script("a/git", "echo 'git version 2.39.5'; echo more");
  script("a/node", "echo v20.1.0 >&2");
  script("a/npm", "printf '\\n  \\n'; echo '9.2.0' >&2");  // blank stdout falls back to stderr
  script("a/make", "printf '\\nGNU Make 4.3\\n'");           // first line blank: nothing
  script("a/rg", "echo 'ripgrep 13'; exit 2");               // failing run: nothing
  script("a/uv", "echo hidden", 0644);                       // not executable: skipped ...
  script("b/uv", "echo 'uv 0.4.0'");                         // ... in favour of a later entry
  script("home/bin/gh", "echo 'gh version 2.0'");
  script("a/docker", "echo 'Get it from the Microsoft Store'");
  script("a/yarn", "sleep 30");
  env({{"PATH", dir.str("a") + ":" + dir.str("b") + ":~/bin"}, {"HOME", dir.str("home")}});
  auto& e = bundle;
  EXPECT_EQ(find_tool_in_path(e, "git"), "git version 2.39.5");
  EXPECT_EQ(find_tool_in_path(e, "node"), "v20.1.0");
  EXPECT_EQ(find_tool_in_path(e, "npm"), "9.2.0");
  EXPECT_EQ(find_tool_in_path(e, "make"), std::nullopt);
  EXPECT_EQ(find_tool_in_path(e, "rg"), std::nullopt);
  EXPECT_EQ(find_tool_in_path(e, "uv"), "uv 0.4.0");
  EXPECT_EQ(find_tool_in_path(e, "gh"), "gh version 2.0");
  EXPECT_EQ(find_tool_in_path(e, "docker"), std::nullopt);
  EXPECT_EQ(find_tool_in_path(e, "py"), std::nullopt);
  EXPECT_EQ(find_tool_in_path(e, "yarn", 200), std::nullopt);  // a hanging probe is cut off
  platform::Platform no_path = bundle;
  no_path.env = platform::fixed_environment({});
  EXPECT_EQ(find_tool_in_path(no_path, "git"), std::nullopt);
}

TEST_F(LocalOpsTest, SystemInfoBriefAndFull) {
  script("a/python3", "echo 'Python 3.11.2'");
  script("a/python", "echo 'Python 3.11.2'");
  script("a/git", "echo 'git version 2.39.5'");
  env({{"PATH", dir.str("a")}});
  auto brief = run("local_plane_system_info");
  EXPECT_EQ(brief["os"].dump(), R"({"name":"Linux","release":"12","arch":"x86_64","kernel":"6.1.0"})");
  EXPECT_EQ(brief["cpu"].dump(), R"({"cores_logical":2,"cores_physical":1,"model":"Fake CPU"})");
  EXPECT_EQ(brief["memory"].dump(), R"({"total_mb":16384,"available_mb":4096,"percent_used":75.0})");
  EXPECT_EQ(brief["runtimes_present"].dump(), R"(["python"])");
  EXPECT_EQ(brief["tools_present"].dump(), R"(["git"])");
  EXPECT_FALSE(brief.contains("runtimes"));

  auto full = run("local_plane_system_info", {{"level", "full"}});
  EXPECT_EQ(full["runtimes"]["python"].dump(),
            R"([{"command":"python3","installed":true,"version":"Python 3.11.2"},)"
            R"({"command":"python","installed":true,"version":"Python 3.11.2"}])");
  EXPECT_EQ(full["runtimes"].size(), 8u);
  EXPECT_EQ(full["runtimes"].begin().key(), "deno");
  EXPECT_EQ(full["tools"].size(), 10u);
  EXPECT_EQ(full["tools"]["kubectl"].dump(), R"({"command":"kubectl","installed":false,"version":null})");
  EXPECT_TRUE(run("local_plane_system_info", {{"level", "FULL"}}).contains("tools_present"));

  // No processor listed, no name reported.
  fake.models.clear();
  fake.phys.reset();
  fake.os_facts = {};
  env({});
  auto bare = run("local_plane_system_info");
  EXPECT_EQ(bare["cpu"].dump(), R"({"cores_logical":0,"cores_physical":null,"model":null})");
  EXPECT_EQ(bare["os"]["name"], kOsNameFallback);
  EXPECT_TRUE(bare["os"]["kernel"].is_null());
  EXPECT_EQ(bare["runtimes_present"], OJson::array());
}

TEST_F(LocalOpsTest, HealthSampleFromTheSource) {
  auto h = run("local_ops_health");
  std::vector<std::string> keys;
  for (auto& [k, v] : h.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 22u);
  EXPECT_EQ(keys.front(), "os_name");
  EXPECT_EQ(keys.back(), "sample_ms");
  EXPECT_EQ(fake.paused, kHealthSampleMs);
  EXPECT_GE(h["sample_ms"], 220);
  EXPECT_EQ(h["cpu_usage_pct"], 50.0);
  EXPECT_EQ(h["mem_total_mb"], 16384);
  EXPECT_EQ(h["mem_available_mb"], 4096);
  EXPECT_EQ(h["mem_used_mb"], 12288);
  EXPECT_EQ(h["mem_used_pct"], 75.0);
  EXPECT_EQ(h["swap_used_mb"], 1024);
  EXPECT_EQ(h["boot_time_epoch"], 1000);
  EXPECT_EQ(h["process_count"], 42);
  EXPECT_EQ(h["cpu_model"], "Fake CPU");

  // Available above total, no CPU figures, unknown physical cores.
  fake.mem = {1048576, 4 * 1048576, 0, 0};
  fake.cpu = {std::nullopt};
  fake.phys.reset();
  h = run("local_ops_health");
  EXPECT_EQ(h["mem_used_mb"], 0);
  EXPECT_EQ(h["mem_used_pct"], 0.0);
  EXPECT_TRUE(h["cpu_usage_pct"].is_null());
  EXPECT_TRUE(h["cpu_cores_physical"].is_null());
  EXPECT_EQ(h["cpu_cores_logical"], 2);
}

TEST_F(LocalOpsTest, DiskFigures) {
  fake.disk_list = {{"/dev/sda1", "/", "ext4", 1000, 250, false},
                    {"/dev/sdb1", "/media/x\xff", "vfat", 100, 200, true},
                    {"tmp", "/z", "ext4", 0, 0, false}};
  auto d = run("local_ops_disks");
  EXPECT_EQ(d[0].dump(), R"({"name":"/dev/sda1","mount":"/","filesystem":"ext4","total_bytes":1000,)"
                         R"("available_bytes":250,"used_bytes":750,"used_pct":75.0,"is_removable":false})");
  EXPECT_EQ(d[1]["used_bytes"], 0);
  EXPECT_EQ(d[1]["used_pct"], 0.0);
  EXPECT_EQ(d[1]["mount"], "/media/x\xEF\xBF\xBD");
  EXPECT_EQ(d[2]["used_pct"], 0.0);
}

TEST(SystemTexts, Parsers) {
  auto m = platform::parse_meminfo("MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    4194304 kB\n"
                                   "SwapTotal: 1024 kB\nSwapFree: 512 kB\n");
  EXPECT_EQ(m.total, 17179869184ull);
  EXPECT_EQ(m.available, 4294967296ull);
  EXPECT_EQ(m.swap_free, 524288u);
  const char* cpuinfo =
      "processor\t: 0\nmodel name\t: Xeon\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Xeon\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 2\nmodel name\t: Xeon\nphysical id\t: 0\ncore id\t: 1\n";
  EXPECT_EQ(platform::parse_cpu_models(cpuinfo).size(), 3u);
  EXPECT_EQ(platform::parse_physical_cores(cpuinfo), 2u);
  EXPECT_EQ(platform::parse_physical_cores("processor : 0\n"), std::nullopt);
  auto t = platform::parse_cpu_times("cpu  10 1 5 100 4 1 1 0 0 0\ncpu0 1 1 1 1\nbtime 1700000000\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 122u);
  EXPECT_EQ(t->busy, 18u);
  EXPECT_EQ(platform::parse_boot_time("cpu 1 2 3 4\nbtime 1700000000\n"), 1700000000u);
  EXPECT_EQ(platform::parse_os_version("NAME=x\nVERSION_ID=\"12\"\n"), "12");
  EXPECT_EQ(platform::parse_os_version("NAME=x\n"), std::nullopt);
  EXPECT_EQ(platform::parse_start_time("77 (a b) c) S 1 77 77 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 123456 9 9"),
            123456u);
  EXPECT_EQ(platform::parse_start_time("garbage"), std::nullopt);
  auto mounts = platform::parse_mounts(
      "overlay / overlay rw 0 0\nproc /proc proc rw 0 0\n/dev/sdb1 /media/my\\040disk vfat rw 0 0\n"
      "/dev/sdb1 /media/my\\040disk vfat rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n");
  auto disks = platform::disk_mounts(mounts);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].mount, "/");
  EXPECT_EQ(disks[1].mount, "/media/my disk");
}

// Holds a loopback port for the test's length.
struct HeldPort {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  uint16_t port = 0;
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

TEST_F(LocalOpsTest, PortAllocation) {
  auto alloc = [&](Json args) { return run("local_plane_allocate_port", {{"args", args}}); };
  auto alloc_err = [&](Json args) { return run_error("local_plane_allocate_port", {{"args", args}}); };
  EXPECT_EQ(alloc_err({{"prefer", 80}, {"range", {3000, 3010}}}), "preferred port 80 is below 1024 (privileged)");
  EXPECT_EQ(alloc_err({{"range", {4000, 3999}}}), "range [4000, 3999] invalid (must be 1024..=65535, start<=end)");
  EXPECT_EQ(alloc_err({{"range", {500, 600}}}), "range [500, 600] invalid (must be 1024..=65535, start<=end)");
  EXPECT_NE(alloc_err({{"range", {3000}}}).find("invalid length 1"), std::string::npos);

  HeldPort held;
  ASSERT_GE(held.port, 1024);
  uint16_t p = held.port;
  EXPECT_EQ(alloc_err({{"range", {p, p}}}), fmt::format("no free port in range [{}, {}]", p, p));
  EXPECT_EQ(alloc_err(Json::array({p, Json::array({p, p})})), fmt::format("no free port in range [{}, {}]", p, p));
  // A taken preferred port falls through to the scan.
  uint16_t next = 0;
  for (uint32_t q = p + 1u; q <= 65535 && !next; ++q)
    if (port_is_free(static_cast<uint16_t>(q))) next = static_cast<uint16_t>(q);
  ASSERT_NE(next, 0);
  EXPECT_EQ(alloc({{"prefer", p}, {"range", {p, next}}}).dump(), fmt::format(R"({{"port":{},"source":"random"}})", next));
  EXPECT_EQ(alloc({{"prefer", next}}).dump(), fmt::format(R"({{"port":{},"source":"preferred"}})", next));
  EXPECT_EQ(alloc(Json::array({nullptr, Json::array({next, next})}))["port"], next);
  if (port_is_free(65535)) {
    EXPECT_EQ(alloc({{"range", {65535, 65535}}})["port"], 65535);
  }
}

TEST_F(LocalOpsTest, ServicesFromBothManagers) {
  auto units = parse_service_units("a.service loaded active running A d\nb.service loaded inactive dead B\nshort line\n");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].dump(), R"({"name":"a.service","display":null,"status":"running","start_type":null})");
  EXPECT_EQ(units[1]["status"], "stopped");

  env({{"PATH", dir.str("bin")}});
  EXPECT_EQ(run_error("local_ops_services"), "systemctl failed to spawn: No such file or directory");
  // No user manager: the system's services are still listed.
  script("bin/systemctl",
         "if [ \"$1\" = --user ]; then echo 'Failed to connect to bus' >&2; exit 1; fi\n"
         "echo 'ssh.service loaded active running OpenSSH'");
  auto s = run("local_ops_services");
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["services"].dump(), R"([{"name":"ssh.service","display":null,"status":"running","start_type":null}])");
  EXPECT_EQ(s["restart_cmd_template"], kRestartTemplate);
  script("bin/systemctl", "echo 'no bus' >&2; exit 1");
  EXPECT_EQ(run_error("local_ops_services"), "systemctl exit exit status: 1: no bus");
}

TEST_F(LocalOpsTest, StartupItems) {
  EXPECT_EQ(cron_item("  # comment"), std::nullopt);
  EXPECT_EQ((*cron_item("*/5  *\t* * *   /usr/bin/job --flag  "))["schedule"], "*/5 * * * *");
  EXPECT_EQ((*cron_item("@reboot cmd"))["schedule"], "@reboot cmd");
  EXPECT_EQ((*cron_item("@reboot cmd"))["name"], "@reboot cmd");

  script("bin/crontab", "printf '# m h\\n\\nMAILTO=x\\n0 1 * * * backup now\\n'");
  script("home/.config/autostart/agent.desktop", "");
  script("home/.config/autostart/OTHER.DESKTOP", "");
  script("home/.config/systemd/user/sync.service", "");
  env({{"PATH", dir.str("bin")}, {"HOME", dir.str("home")}});
  auto items = run("local_ops_startup");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["name"], "MAILTO=x");
  EXPECT_EQ(items[1]["schedule"], "0 1 * * *");
  EXPECT_EQ(items[2].dump(), R"({"name":"agent.desktop","source":"autostart","path":")" +
                                 dir.str("home/.config/autostart/agent.desktop") +
                                 R"(","enabled":true,"next_run":null,"schedule":null})");
  EXPECT_EQ(items[3]["source"], "user-unit");
  env({});
  EXPECT_EQ(run("local_ops_startup"), OJson::array());
}

TEST_F(LocalOpsTest, LogsAndTail) {
  env({});
  EXPECT_EQ(run("local_ops_logs").dump(), R"({"roots":[],"files":[]})");
  EXPECT_EQ(run_error("local_ops_log_tail", {{"path", "/etc/passwd"}}),
            "path is not inside a Velmo Agent log directory: /etc/passwd");

  env({{"XDG_STATE_HOME", dir.str("state")}, {"HOME", "/nonexistent"}});
  std::string root = dir.str("state/io.tandu.velmo-agent/logs");
  fs::create_directories(root);
  fs::create_directories(dir.str("state/io.tandu.velmo-agent/logsx"));
  write_file(root + "/old.log", std::string(100, 'a'));
  write_file(root + "/new.log", std::string(2 << 20, 'b') + "end");
  write_file(dir.str("secret"), "secret");
  write_file(dir.str("state/io.tandu.velmo-agent/logsx/x.log"), "x");
  fs::last_write_time(root + "/old.log", fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::create_symlink(dir.str("secret"), root + "/link.log");
  ::mkfifo((root + "/pipe.log").c_str(), 0600);
  fs::create_directories(root + "/sub");

  auto logs = run("local_ops_logs");
  EXPECT_EQ(logs["roots"].dump(), "[\"" + root + "\"]");
  ASSERT_EQ(logs["files"].size(), 3u);  // the link counts (it points at a file); fifo and folder do not
  EXPECT_EQ(logs["files"][2]["name"], "old.log");
  EXPECT_EQ(logs["files"][2]["size_bytes"], 100);

  auto tail = [&](const std::string& p, Json max = nullptr) {
    Json a = {{"path", p}};
    if (!max.is_null()) a["maxBytes"] = max;
    return run("local_ops_log_tail", a);
  };
  EXPECT_EQ(tail(root + "/old.log"), std::string(100, 'a'));
  EXPECT_EQ(tail(root + "/old.log", 0), "");
  EXPECT_EQ(std::string(tail(root + "/new.log", 5000000)).size(), 1048576u);
  EXPECT_EQ(std::string(tail(root + "/new.log")).substr(65533), "end");
  EXPECT_EQ(tail(root + "/../logs/./old.log", 3), "aaa");
  const std::string refused = "path is not inside a Velmo Agent log directory: ";
  for (std::string p : {root + "/link.log", dir.str("state/io.tandu.velmo-agent/logsx/x.log"), root + "/missing.log",
                        root + "/../logsx/x.log"})
    EXPECT_EQ(run_error("local_ops_log_tail", {{"path", p}}), refused + p);
  EXPECT_EQ(run_error("local_ops_log_tail", {{"path", root + "/pipe.log"}}), "read failed: not a regular file");
  EXPECT_EQ(run_error("local_ops_log_tail", {{"path", root + "/sub"}}), "read failed: not a regular file");
  EXPECT_EQ(run_error("local_ops_log_tail", {{"path", std::string("a\0b", 3)}}), "path contains a NUL character");
}

}  // namespace
}  // namespace velmo::testing
