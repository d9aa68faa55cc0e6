// Quitting ends the user's own long calls as it ends the assistant's: git against a remote that
// never answers and git hashing a huge file, page fetches and web searches from a server that sends
// nothing or a byte a second, and calls to an account service that never answers. The real program
// in headless mode, real git, loopback servers; what is left behind is looked for in /proc.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "action_ops/gate.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "support/fake_model_server.hpp"
#include "support/headless_agent.hpp"
#include "support/proc_scan.hpp"
#include "support/serve_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::HeadlessAgent;
using testing::ServeAgent;

// Generous: only a fault reaches it (the real figures come from bench/quit_bench).
constexpr auto kLimit = testing::kGenerousWait;

// A server on loopback that never answers ("/trickle": a page head, then a byte a second).
std::unique_ptr<FakeModelServer> silent_server() {
  return std::make_unique<FakeModelServer>([](const FakeModelServer::Request& req) {
    if (req.path.rfind("/trickle", 0) == 0)
      return FakeModelServer::Script{FakeModelServer::head(200, "text/html"),
                                     FakeModelServer::drip("<p>" + std::string(600, 'x'), 1000ms)};
    return FakeModelServer::Script{FakeModelServer::wait_for_close()};
  });
}

void sh(const std::string& script) { ASSERT_EQ(std::system(script.c_str()), 0) << script; }

// A repository whose remote is `remote` (a server that never answers) and whose one tracked file,
// "big", has grown to 8 GB of holes: counting its changed lines reads (and hashes) all of it.
std::string repo_with_silent_remote_and_huge_file(const std::string& root, const std::string& remote) {
  const std::string repo = root + "/repo";
  fs::create_directories(repo);
  sh("cd '" + repo + "' && git init -q -b main && echo hi > big && git add big && git -c user.email=t@t -c user.name=t commit -qm one && git remote add origin '" + remote + "' && git config branch.main.remote origin && git config branch.main.merge refs/heads/main");
  fs::resize_file(repo + "/big", 8ull << 30);
  return repo;
}

// Live processes whose working folder lies under `dir` (the git runs of the repository).
std::vector<uint32_t> processes_in(const std::string& dir) {
  std::vector<uint32_t> out;
  testing::proc_detail::each_pid([&](uint32_t pid) {
    std::error_code ec;
    const auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    if (!ec && cwd.rfind(dir, 0) == 0 && testing::running(pid)) out.push_back(pid);
  });
  return out;
}

bool any_arg_in(uint32_t pid, const std::string& arg) {
  const std::string cmdline = testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find(arg) != std::string::npos;
}

Json line(const std::string& id, const std::string& cmd, const Json& args) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}};
}

// The end of input, SIGTERM and SIGINT used to wait for git pulling from a silent remote (for
// ever), git counting the lines of an 8 GB file (minutes), a fetch from a server that sends nothing
// (19 s) or a byte a second (for ever), a web search from a silent server and sign-in calls to an
// account service that never answers (19.5 s, then a transport time-out as the answer), and git
// processes were left running after the program had gone. Each now answers that the program is
// quitting, the program exits 0, and no git process is left.
TEST(QuittingHeadless, QuittingWaitedForGitFetchesAndAccountCalls) {
  for (const std::string way : {"end of input", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(way);
    auto server = silent_server();
    testing::TempDir root;
    const std::string repo = repo_with_silent_remote_and_huge_file(root.str(), server->url("/remote.git"));
    HeadlessAgent::Options opts;
    opts.env["VELMO_ACCOUNT_ORIGIN"] = server->url("");
    opts.env["VELMO_AUTH_BASE"] = server->url("");
    opts.env["VELMO_WEB_SEARCH_BASE"] = server->url("");
    HeadlessAgent agent(opts);

    const std::vector<Json> calls = {
        line("pull", "git_pull", {{"path", repo}}),
        line("status", "git_status", {{"path", repo}}),
        line("fetch", "browser_fetch_local", {{"url", server->url("/page")}}),
        line("trickle", "browser_fetch_local", {{"url", server->url("/trickle")}}),
        line("search", "web_search_local", {{"query", "velmo"}}),
        line("complete", "auth_complete", {{"code", "c"}, {"verifier", "v"}, {"deviceId", "d"}}),
        line("bind", "auth_try_implicit_bind", Json::object()),
    };
    for (const auto& c : calls) agent.send_line(dump_json(c));
    // Git's fetch, the two page fetches, the search and the two account calls have reached the
    // server; git is counting the huge file's lines.
    ASSERT_TRUE(server->wait_requests(6, kLimit)) << server->requests().size();
    ASSERT_TRUE(testing::wait_until([&] {
      for (uint32_t pid : processes_in(repo))
        if (any_arg_in(pid, "--numstat")) return true;
      return false;
    }, kLimit));

    if (way == "end of input") {
      agent.close_input();
    } else {
      agent.signal(way == "SIGTERM" ? SIGTERM : SIGINT);
    }
    EXPECT_EQ(agent.wait_exit(kLimit), 0) << agent.stderr_text();
    // Nothing git started outlives the program (looked at once it has gone).
    EXPECT_EQ(processes_in(repo), std::vector<uint32_t>{});
    for (const auto& c : calls) {
      auto answer = agent.wait_answer(c["id"], 0ms);
      ASSERT_TRUE(answer) << c["id"] << " was left unanswered";
      EXPECT_EQ((*answer)["error"], kQuittingText) << answer->dump();
    }
  }
}

// A new project's first commit held by a hook that never ends (here one every repository of the
// user takes, from the global settings) held the end of the program: quitting ends it too.
TEST(QuittingHeadless, AProjectsFirstCommitHeldTheEnd) {
  testing::TempDir root;
  const std::string hooks = root.str() + "/hooks", started = root.str() + "/hook-started";
  fs::create_directories(hooks);
  {
    std::ofstream hook(hooks + "/pre-commit");
    hook << "#!/bin/sh\ntouch '" << started << "'\nwhile :; do sleep 0.05; done\n";
  }
  fs::permissions(hooks + "/pre-commit", fs::perms::owner_all);
  {
    std::ofstream config(root.str() + "/gitconfig");
    config << "[core]\n\thooksPath = " << hooks << "\n[user]\n\tname = t\n\temail = t@t\n";
  }
  HeadlessAgent::Options opts;
  opts.env["GIT_CONFIG_GLOBAL"] = root.str() + "/gitconfig";
  HeadlessAgent agent(opts);
  const std::string project = root.str() + "/demo";
  agent.send_line(dump_json(line("scaffold", "create_project_folder",
                                 {{"name", "demo"}, {"path", project}, {"template", "empty"}, {"gitInit", true},
                                  {"commitMsg", ""}, {"stackHints", Json::array()}})));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(started); }, kLimit));
  agent.close_input();
  EXPECT_EQ(agent.wait_exit(kLimit), 0) << agent.stderr_text();
  EXPECT_EQ(processes_in(project), std::vector<uint32_t>{});
  auto answer = agent.wait_answer("scaffold", 0ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], kQuittingText) << answer->dump();
}

// Seventy git_status calls held by a repository's file-system monitor hook that never ends: the end
// of input ends every one of them and its hook.
TEST(QuittingHeadless, ManyHeldGitCallsQuitAtOnce) {
  testing::TempDir root;
  const std::string repo = root.str() + "/repo", hook = root.str() + "/fsmonitor", started = root.str() + "/started";
  const std::string held = testing::unique_sleep_arg(72);
  {
    std::ofstream f(hook);
    f << "#!/bin/sh\necho >> '" << started << "'\nexec sleep " << held << "\n";
  }
  fs::permissions(hook, fs::perms::owner_all);
  fs::create_directories(repo);
  sh("cd '" + repo + "' && git init -q -b main && echo a > f && git add f && git config core.fsmonitor '" + hook + "'");
  HeadlessAgent agent;
  constexpr int kCalls = 70;
  std::string lines;
  for (int i = 0; i < kCalls; ++i) lines += dump_json(line("s" + std::to_string(i), "git_status", {{"path", repo}})) + "\n";
  agent.send_line(lines);
  // A status may run more than one git beside another, each held by the hook.
  ASSERT_TRUE(testing::wait_until([&] { return testing::pids_with_arg(held).size() >= kCalls; }, kLimit))
      << testing::pids_with_arg(held).size() << " held";
  // How long it takes is bench/quit_bench's to measure; here, that it all ends.
  agent.close_input();
  EXPECT_EQ(agent.wait_exit(kLimit), 0) << agent.stderr_text();
  EXPECT_TRUE(testing::pids_with_arg(held).empty()) << "a held hook outlived the program";
  for (int i = 0; i < kCalls; ++i) {
    auto answer = agent.wait_answer("s" + std::to_string(i), 0ms);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ((*answer)["error"], kQuittingText) << answer->dump();
  }
}

// A session bus of its own on which org.freedesktop.secrets is owned and never answers: every call
// to it is swallowed, as by a keyring daemon that is stuck or waits on an unlock prompt nobody sees.
class SilentKeyring {
 public:
  SilentKeyring() {
    // The daemon prints its address and its pid, then goes into the background.
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char buf[512];
    if (std::fgets(buf, sizeof buf, out)) address_ = trimmed(buf);
    if (std::fgets(buf, sizeof buf, out)) pid_ = std::atoi(buf);
    ::pclose(out);
    if (address_.empty()) return;
    GError* e = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!conn_) {
      g_clear_error(&e);
      return;
    }
    g_dbus_connection_add_filter(conn_, &SilentKeyring::swallow, this, nullptr);
    GVariant* got = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
    if (got) {
      guint32 reply = 0;
      g_variant_get(got, "(u)", &reply);
      owned_ = reply == 1;  // the primary owner
      g_variant_unref(got);
    }
    g_clear_error(&e);
  }
  ~SilentKeyring() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  SilentKeyring(const SilentKeyring&) = delete;
  SilentKeyring& operator=(const SilentKeyring&) = delete;

  bool ready() const { return owned_; }
  const std::string& address() const { return address_; }
  int asked() const { return asked_; }

 private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
    ++static_cast<SilentKeyring*>(self)->asked_;
    g_object_unref(m);
    return nullptr;
  }

  std::string address_;
  int pid_ = 0;
  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;
  std::atomic<int> asked_{0};
};

// A keyring that never answers held the account's status, a sign-out and the interface's own
// secrets for D-Bus's 25 s per question, and with them the end of the program, and then answered
// as if nothing were stored ("anonymous", "keyring unavailable"). Quitting ends the keyring's
// calls: each answers that the program is quitting, and the program exits 0.
TEST(QuittingHeadless, ASilentKeyringHeldTheEnd) {
  SilentKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << "no private session bus with the keyring's name";
  HeadlessAgent::Options opts;
  opts.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address();
  HeadlessAgent agent(opts);
  const std::vector<Json> calls = {
      line("status", "auth_status", Json::object()),
      line("signout", "auth_signout", Json::object()),
      line("get", "ui_secret_get", {{"name", "sync.key"}}),
      line("set", "ui_secret_set", {{"name", "sync.key"}, {"value", "v"}}),
  };
  for (const auto& c : calls) agent.send_line(dump_json(c));
  ASSERT_TRUE(testing::wait_until([&] { return keyring.asked() > 0; }, kLimit));
  agent.close_input();
  EXPECT_EQ(agent.wait_exit(kLimit), 0) << agent.stderr_text();
  for (const auto& c : calls) {
    auto answer = agent.wait_answer(c["id"], 0ms);
    ASSERT_TRUE(answer) << c["id"] << " was left unanswered";
    EXPECT_EQ((*answer)["error"], kQuittingText) << answer->dump();
  }
}

// An environment entry for the scope's lifetime (browser mode inherits the test's environment).
struct ScopedEnv {
  const char* name;
  ScopedEnv(const char* n, const std::string& value) : name(n) { ::setenv(n, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name); }
};

// Browser mode the same: SIGTERM and SIGINT end a pull, a trickling fetch and a sign-in call.
TEST(QuittingBrowser, SignalsWaitedForGitFetchesAndAccountCalls) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto server = silent_server();
    testing::TempDir root;
    const std::string repo = repo_with_silent_remote_and_huge_file(root.str(), server->url("/remote.git"));
    ScopedEnv origin("VELMO_ACCOUNT_ORIGIN", server->url(""));
    ServeAgent agent;
    ASSERT_TRUE(agent.started());
    auto pull = agent.ipc_async("git_pull", {{"path", repo}});
    auto fetch = agent.ipc_async("browser_fetch_local", {{"url", server->url("/trickle")}});
    auto complete = agent.ipc_async("auth_complete", {{"code", "c"}, {"verifier", "v"}, {"deviceId", "d"}});
    ASSERT_TRUE(server->wait_requests(3, kLimit));
    agent.signal(sig);
    EXPECT_EQ(agent.wait_exit(kLimit), 0);
    EXPECT_EQ(processes_in(repo), std::vector<uint32_t>{});
    // Answered before the program went (or the connection closed with it).
    for (auto* call : {&pull, &fetch, &complete}) {
      const Json answer = call->get();
      if (!answer.is_null()) {
        EXPECT_EQ(answer["error"], kQuittingText) << answer.dump();
      }
    }
  }
}

// Quitting ended everything that carried git's run mark, daemons included: a hook's daemon in a
// session of its own, and the user's gpg-agent that a signed commit started. Those belong to the
// user's login and stay; git and what runs in its process group (a hook still running) end.
TEST(QuittingHeadless, QuittingEndsGitsProcessGroupAndLeavesTheDaemonsGitStarted) {
  testing::TempDir root;
  const std::string repo = root.str() + "/repo", started = root.str() + "/hook-started";
  const std::string daemon = testing::unique_sleep_arg(2), held = testing::unique_sleep_arg(3);
  fs::create_directories(repo);
  sh("cd '" + repo + "' && git init -q -b main && git config user.email t@t && git config user.name t && echo a > f && git add f");
  {
    // A daemon of its own session, then a wait in git's process group.
    std::ofstream hook(repo + "/.git/hooks/pre-commit");
    hook << "#!/bin/sh\nsetsid sleep " << daemon << " > /dev/null 2>&1 < /dev/null &\ntouch '" << started
         << "'\nexec sleep " << held << "\n";
  }
  fs::permissions(repo + "/.git/hooks/pre-commit", fs::perms::owner_all);
  HeadlessAgent agent;
  agent.send_line(dump_json(line("commit", "git_commit", {{"path", repo}, {"message", "one"}, {"amend", false}})));
  // The daemon counts once it leads a session (and so a group) of its own.
  const auto daemon_detached = [&] {
    for (uint32_t pid : testing::pids_with_arg(daemon))
      if (testing::pgrp_of(pid) == pid) return true;
    return false;
  };
  ASSERT_TRUE(testing::wait_until([&] {
    return fs::exists(started) && daemon_detached() && !testing::pids_with_arg(held).empty();
  }, kLimit));
  EXPECT_EQ(agent.finish(), 0);
  auto answer = agent.wait_answer("commit", 0ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], kQuittingText) << answer->dump();
  EXPECT_EQ(testing::pids_with_arg(held), std::vector<uint32_t>{}) << "the hook outlived the program";
  EXPECT_EQ(processes_in(repo + "/.git"), std::vector<uint32_t>{});
  const auto daemons = testing::pids_with_arg(daemon);
  EXPECT_EQ(daemons.size(), 1u) << "the hook's daemon was ended";
  for (uint32_t pid : daemons) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The gpg-agents running for the scratch GNUPGHOME `gpg_home`.
std::vector<uint32_t> gpg_agents_of(const std::string& gpg_home) {
  std::vector<uint32_t> out;
  testing::proc_detail::each_pid([&](uint32_t pid) {
    const std::string cmdline = testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("gpg-agent") != std::string::npos && cmdline.find(gpg_home) != std::string::npos &&
        testing::running(pid))
      out.push_back(pid);
  });
  return out;
}

// A signed commit starts the user's gpg-agent when none runs; it is theirs and outlives quitting.
TEST(QuittingHeadless, AGpgAgentASignedCommitStartedOutlivesQuitting) {
  testing::TempDir root;
  const std::string gpg_home = root.str() + "/gnupg", repo = root.str() + "/repo";
  fs::create_directories(gpg_home);
  fs::permissions(gpg_home, fs::perms::owner_all);
  const std::string env = "GNUPGHOME='" + gpg_home + "' ";
  sh(env + "gpg --batch --quiet --passphrase '' --quick-gen-key 'Signer <signer@example.invalid>' default default never 2>/dev/null");
  // Making the key started an agent: the commit is to start its own.
  sh(env + "gpgconf --kill gpg-agent");
  ASSERT_TRUE(testing::wait_until([&] { return gpg_agents_of(gpg_home).empty(); }, kLimit));
  fs::create_directories(repo);
  sh("cd '" + repo + "' && git init -q -b main && git config user.email signer@example.invalid && git config user.name Signer && git config commit.gpgSign true && git config user.signingKey signer@example.invalid && echo a > f && git add f");
  HeadlessAgent::Options opts;
  opts.env["GNUPGHOME"] = gpg_home;
  HeadlessAgent agent(opts);
  const Json hash = agent.ok("git_commit", {{"path", repo}, {"message", "signed"}, {"amend", false}});
  EXPECT_TRUE(hash.is_string()) << hash.dump();
  const auto agents = gpg_agents_of(gpg_home);
  ASSERT_EQ(agents.size(), 1u) << "the signed commit started no gpg-agent";
  EXPECT_EQ(agent.finish(), 0);
  EXPECT_TRUE(testing::running(agents[0])) << "quitting ended the user's gpg-agent";
  ::system((env + "gpgconf --kill gpg-agent").c_str());
  // The commit is signed.
  sh("cd '" + repo + "' && " + env + "git verify-commit HEAD 2>/dev/null");
}

// The kill switch pauses the assistant, not the user's own work: a git pull, a fetch and a sign-in
// call in progress go on (and end with quitting).
TEST(KillSwitchHeadless, TheUsersOwnLongCallsAreLeftToRun) {
  auto server = silent_server();
  testing::TempDir root;
  const std::string repo = repo_with_silent_remote_and_huge_file(root.str(), server->url("/remote.git"));
  HeadlessAgent::Options opts;
  opts.env["VELMO_ACCOUNT_ORIGIN"] = server->url("");
  HeadlessAgent agent(opts);
  agent.send_line(dump_json(line("pull", "git_pull", {{"path", repo}})));
  agent.send_line(dump_json(line("fetch", "browser_fetch_local", {{"url", server->url("/page")}})));
  agent.send_line(dump_json(line("complete", "auth_complete", {{"code", "c"}, {"verifier", "v"}, {"deviceId", "d"}})));
  ASSERT_TRUE(server->wait_requests(3, kLimit));
  EXPECT_TRUE(agent.ok("orvu_set_killed", {{"killed", true}}).is_null());
  // The switch's own work has run once its row is there: nothing of the three was answered.
  EXPECT_EQ(agent.ok("perception_recent_events", {{"kind", "kill_switch"}}).size(), 1u);
  for (const char* id : {"pull", "fetch", "complete"}) EXPECT_FALSE(agent.wait_answer(id, 0ms)) << id;
  EXPECT_EQ(agent.finish(), 0);
  for (const char* id : {"pull", "fetch", "complete"}) {
    auto answer = agent.wait_answer(id, 0ms);
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ((*answer)["error"], kQuittingText) << answer->dump();
  }
}

// ---- true reasons -----------------------------------------------------------------------------

// At the end of input, background tasks and process kills queued behind the end answered "Orvu
// paused (kill switch)" though the switch was off: they answer that the program is quitting.
TEST(QuittingHeadless, QueuedCallsAnsweredTheKillSwitchAtTheEndOfInput) {
  HeadlessAgent agent;
  constexpr int kQueued = 100;
  std::string lines;
  for (int i = 0; i < kQueued; ++i) {
    lines += dump_json(line("bg" + std::to_string(i), "local_bg_start", {{"command", "true"}})) + "\n";
    lines += dump_json(line("kill" + std::to_string(i), "local_plane_kill_process", {{"pid", 999999999}})) + "\n";
  }
  lines += dump_json(line("switch", "orvu_is_killed", Json::object()));
  agent.send_line(lines);
  EXPECT_EQ(agent.finish(), 0);
  auto switched = agent.wait_answer("switch", 0ms);
  ASSERT_TRUE(switched);
  EXPECT_EQ((*switched)["ok"], false);
  for (int i = 0; i < kQueued; ++i) {
    for (const std::string& id : {"bg" + std::to_string(i), "kill" + std::to_string(i)}) {
      auto answer = agent.wait_answer(id, 0ms);
      ASSERT_TRUE(answer) << id;
      if (answer->contains("error")) {
        EXPECT_EQ((*answer)["error"], kQuittingText) << answer->dump();
      }
    }
  }
}

// A command that had written its file and exited, its output pipe still held by what it left in
// the background, answered "stopped: the program is quitting" when quitting came while its answer
// waited for that pipe: it ran, and answers its own end.
TEST(QuittingHeadless, ACommandThatRanAnsweredThatItWasStopped) {
  HeadlessAgent agent;
  const std::string done = agent.home() + "/done";
  const std::string nap = testing::unique_sleep_arg(1);
  const Json args = {{"a",
                      {{"program", "/bin/sh"},
                       {"args", {"-c", "sleep " + nap + " & echo $$ > '" + done + ".tmp'; mv '" + done + ".tmp' '" + done +
                                           "'; exit 3"}},
                       {"token", "approve:once"}}}};
  agent.send_line(dump_json(line("run", "orvu_run_command", args)));
  // The shell has exited (its answer still waits for the pipe the sleep holds).
  std::optional<pid_t> shell;
  ASSERT_TRUE(testing::wait_until([&] {
    std::ifstream f(done);
    long v = 0;
    if (f >> v && v > 0) shell = static_cast<pid_t>(v);
    return shell.has_value();
  }, kLimit));
  ASSERT_TRUE(testing::wait_until([&] { return !testing::running(static_cast<uint32_t>(*shell)); }, kLimit));
  agent.close_input();
  EXPECT_EQ(agent.wait_exit(kLimit), 0) << agent.stderr_text();
  auto answer = agent.wait_answer("run", 0ms);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->contains("ok")) << answer->dump();
  EXPECT_EQ((*answer)["ok"]["exit_code"], 3) << answer->dump();
  // What it left behind is ended all the same (by its keeper, which may finish after the program).
  EXPECT_TRUE(testing::wait_until([&] { return testing::pids_with_arg(nap).empty(); }, kLimit));
}

}  // namespace
}  // namespace velmo
