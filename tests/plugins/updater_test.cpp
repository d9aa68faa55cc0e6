// The updater end to end against a loopback update server: check, download with progress, the
// signature check, the atomic install and a start of the installed program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "core/format.hpp"
#include "platform/http.hpp"
#include "plugins/minisign_key.hpp"
#include "plugins/updater.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::plugins {
namespace {

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_program(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0751);
}

// Runs the program file as a restart would (exec of its path) and answers what it printed.
std::string run_program(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

std::string program_reporting(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

class UpdateServer {
 public:
  UpdateServer() {
    server_.Get(R"(/api/updater/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      checked_path = req.path;
      if (release.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(release, "application/json");
    });
    server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(package, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(std::string rel, std::string pkg) {
    std::lock_guard lock(mu_);
    release = std::move(rel);
    package = std::move(pkg);
  }
  std::string path() {
    std::lock_guard lock(mu_);
    return checked_path;
  }

 private:
  std::mutex mu_;
  std::string release, package, checked_path;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct UpdaterFixture : ::testing::Test {
  velmo::testing::TempDir dir{"velmo-updater"};
  velmo::testing::MinisignKey key{'u'}, other{'o'};
  UpdateServer server;
  std::string program = dir.str("velmo-agent");
  ResourceTable ids;

  Updater make(const std::string& version = "1.8.72") {
    UpdaterSettings s;
    s.endpoint = server.origin() + "/api/updater/{{target}}/{{current_version}}";
    s.pubkey = key.pubkey_setting();
    s.current_version = version;
    s.arch = "x86_64";
    s.program_path = program;
    return Updater(platform::curl_http_client(), s, ids);
  }
  std::string release(const std::string& version, const std::string& signature, bool per_platform = true) {
    Json r = {{"version", version}, {"notes", "Fixes"}, {"pub_date", "2025-01-02T03:04:05Z"}};
    Json entry = {{"url", server.origin() + "/pkg"}, {"signature", signature}};
    if (per_platform) r["platforms"] = {{"linux-x86_64", entry}};
    else r.update(entry);
    return r.dump();
  }
};

TEST(UpdaterVersions, NewerFollowsSemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"1.8.73", "1.8.72", true}, {"1.9.0", "1.8.72", true},  {"1.8.72", "1.8.72", false},
               {"1.8.9", "1.8.72", false}, {"v2.0.0", "1.8.72", true}, {"1.9.0-beta", "1.9.0", false},
               {"1.9.0", "1.9.0-beta", true}, {"junk", "1.8.72", false}, {"1.8", "1.8.72", false}};
  for (const auto& c : cases) EXPECT_EQ(version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST_F(UpdaterFixture, CheckAsksTheEndpointForThisPlatformAndVersion) {
  Updater u = make();
  EXPECT_TRUE(u.check().is_null()) << "204: nothing newer";
  EXPECT_EQ(server.path(), "/api/updater/linux/1.8.72");

  server.set(release("1.8.72", "x"), "");
  EXPECT_TRUE(u.check().is_null()) << "the same version is not an update";

  server.set(release("1.9.0", "x"), "");
  OJson info = u.check();
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["version"], "1.9.0");
  EXPECT_EQ(info["currentVersion"], "1.8.72");
  EXPECT_EQ(info["body"], "Fixes");
  EXPECT_EQ(info["date"], "2025-01-02T03:04:05Z");
  EXPECT_TRUE(info["rid"].is_number_unsigned());

  Json other_arch = Json::parse(release("1.9.0", "x"));
  other_arch["platforms"] = {{"linux-aarch64", other_arch["platforms"]["linux-x86_64"]}};
  server.set(other_arch.dump(), "");
  try {
    u.check();
    ADD_FAILURE() << "a release without this platform's package must fail";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "the release has no package for linux-x86_64");
  }
  server.set("{not json", "");
  EXPECT_THROW(u.check(), CommandError);
}

TEST_F(UpdaterFixture, BadSignatureIsRefusedAndNothingIsReplaced) {
  write_program(program, program_reporting("1.8.72"));
  std::string pkg = program_reporting("1.9.0");
  for (const std::string& sig : {other.sign(pkg), key.sign(pkg + "tampered"), std::string("bm90IGEgc2lnbmF0dXJl")}) {
    server.set(release("1.9.0", sig), pkg);
    Updater u = make();
    uint64_t rid = u.check()["rid"].get<uint64_t>();
    std::vector<std::string> events;
    try {
      u.download(rid, [&](const OJson& ev) { events.push_back(ev["event"].get<std::string>()); });
      ADD_FAILURE() << "a package with a bad signature was accepted";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("the update package's signature is not valid: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(events.empty() || events.back() != "Finished");
    try {
      u.install(rid);
      ADD_FAILURE() << "an unverified package was installed";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("the update {} has not been downloaded", rid));
    }
    EXPECT_EQ(read_file(program), program_reporting("1.8.72"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "no temporary file left";
  }
}

TEST_F(UpdaterFixture, GoodPackageIsDownloadedWithProgressInstalledAndStarts) {
  write_program(program, program_reporting("1.8.72"));
  ASSERT_EQ(run_program(program), "1.8.72\n");
  // Large enough to arrive in several pieces.
  std::string pkg = program_reporting("1.9.0") + "# " + std::string(300000, 'x') + "\n";
  for (bool per_platform : {true, false}) {
    write_program(program, program_reporting("1.8.72"));
    server.set(release("1.9.0", key.sign(pkg), per_platform), pkg);
    Updater u = make();
    uint64_t rid = u.check()["rid"].get<uint64_t>();
    std::vector<OJson> events;
    u.download(rid, [&](const OJson& ev) { events.push_back(ev); });
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], pkg.size());
    EXPECT_EQ(events.back(), OJson({{"event", "Finished"}}));
    uint64_t sum = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      sum += events[i]["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(sum, pkg.size());

    u.install(rid);
    EXPECT_EQ(read_file(program), pkg);
    struct stat st{};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "the program keeps its mode";
    EXPECT_EQ(run_program(program), "1.9.0\n") << "a restart runs the new program";
    EXPECT_THROW(u.install(rid), CommandError) << "an installed update is forgotten";
  }
}

TEST_F(UpdaterFixture, InstallWhereTheUserMayNotWriteSaysSo) {
  if (velmo::testing::ran_unprivileged()) return;
  std::string locked = dir.str("locked");
  std::filesystem::create_directory(locked);
  program = locked + "/velmo-agent";
  write_program(program, program_reporting("1.8.72"));
  ::chmod(locked.c_str(), 0555);
  std::string pkg = program_reporting("1.9.0");
  server.set(release("1.9.0", key.sign(pkg)), pkg);
  Updater u = make();
  uint64_t rid = u.check()["rid"].get<uint64_t>();
  u.download(rid, [](const OJson&) {});
  try {
    u.install(rid);
    ADD_FAILURE() << "install into a read-only folder reported success";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), core::format(kUpdateNotWritable, locked));
  }
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(read_file(program), program_reporting("1.8.72"));
}

// A download from a server that sends a byte a second held the window's end for ever (quitting
// waits for the page's calls): quitting now ends it, and refuses every later check and download,
// with the quitting text.
TEST_F(UpdaterFixture, ATricklingDownloadHeldTheEnd) {
  using velmo::testing::FakeModelServer;
  FakeModelServer slow([](const FakeModelServer::Request&) {
    return FakeModelServer::Script{FakeModelServer::head(200, "application/octet-stream"),
                                   FakeModelServer::drip("x", std::chrono::milliseconds(1000))};
  });
  const Json r = {{"version", "1.9.0"}, {"url", slow.url("/pkg")}, {"signature", key.sign("x")}};
  server.set(r.dump(), "");
  Updater u = make();
  const uint64_t rid = u.check()["rid"].get<uint64_t>();
  std::atomic<bool> started{false};
  std::optional<std::string> error;
  std::thread download([&] {
    try {
      u.download(rid, [&](const OJson& ev) {
        if (ev["event"] == "Started") started = true;
      });
    } catch (const CommandError& e) {
      error = e.what();
    }
  });
  EXPECT_TRUE(velmo::testing::wait_until([&] { return started.load(); }));
  u.stop_all();
  download.join();
  EXPECT_EQ(error, std::optional<std::string>(kQuittingText));
  for (const auto& later : {std::function<void()>([&] { u.check(); }),
                            std::function<void()>([&] { u.download(rid, [](const OJson&) {}); })}) {
    try {
      later();
      ADD_FAILURE() << "a call after quitting went out";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), kQuittingText);
    }
  }
}

}  // namespace
}  // namespace velmo::plugins
