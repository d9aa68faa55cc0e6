// Quitting the window ends the user's own long calls as headless mode's end does: a git pull from a
// loopback remote that never answers, a fetch from a server that sends a byte a second and a
// sign-in call to an account service that never answers, each started from a page of the real
// window under Xvfb. The window's run used to wait for them (for ever, and 19.5 s); now it ends
// with status 0, and no git process is left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "support/fake_model_server.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::Control;
using testing::FakeModelServer;
using testing::StepChain;

constexpr const char* kMain = "main";
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body>quit test</body></html>)HTML";

// Live processes whose working folder lies under `dir`.
std::vector<uint32_t> processes_in(const std::string& dir) {
  std::vector<uint32_t> out;
  testing::proc_detail::each_pid([&](uint32_t pid) {
    std::error_code ec;
    const auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    if (!ec && cwd.rfind(dir, 0) == 0 && testing::running(pid)) out.push_back(pid);
  });
  return out;
}

// Hands on once `cond` holds (looked at on the window's thread between its events), or once the
// generous limit has passed.
void once(std::function<bool()> cond, std::chrono::steady_clock::time_point until, std::function<void()> next) {
  if (cond() || std::chrono::steady_clock::now() > until) return next();
  testing::after_ms(20, [cond = std::move(cond), until, next = std::move(next)] { once(cond, until, next); });
}

TEST(QuitWindow, QuitWaitedForGitFetchesAndAccountCalls) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through tests/run-session.sh)";
  FakeModelServer server([](const FakeModelServer::Request& req) {
    if (req.path.rfind("/trickle", 0) == 0)
      return FakeModelServer::Script{FakeModelServer::head(200, "text/html"),
                                     FakeModelServer::drip("<p>" + std::string(600, 'x'), 1000ms)};
    return FakeModelServer::Script{FakeModelServer::wait_for_close()};
  });
  testing::TempDir root;
  const std::string repo = root.str() + "/repo";
  fs::create_directories(repo);
  const std::string setup = "cd '" + repo + "' && git init -q -b main && git remote add origin '" +
                            server.url("/remote.git") +
                            "' && git config branch.main.remote origin && git config branch.main.merge refs/heads/main";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  ::setenv("VELMO_ACCOUNT_ORIGIN", server.url("").c_str(), 1);

  command::CommandTable table;
  app::register_all_commands(table);
  Json started;
  const std::string script = "window.__calls = [ipc('git_pull', " + dump_json(Json{{"path", repo}}) +
                             "), ipc('browser_fetch_local', " + dump_json(Json{{"url", server.url("/trickle")}}) +
                             "), ipc('auth_complete', {code: 'c', verifier: 'v', deviceId: 'd'})]; return true;";
  const int rc = testing::run_bare_page_under_wm("quit_window_itest", kPage, table, [&](StepChain& chain, Control& c) {
    chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
    chain.steps.push_back(testing::ipc_script_step(c, kMain, script, started));
    chain.steps.push_back([&server](std::function<void()> next) {
      once([&server] { return server.requests().size() >= 3; }, std::chrono::steady_clock::now() + testing::kGenerousWait,
           std::move(next));
    });
    // The chain's end quits the window, as its Quit item does.
  });
  ::unsetenv("VELMO_ACCOUNT_ORIGIN");
  EXPECT_EQ(started, true) << started;
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(processes_in(repo), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace velmo
