// One slow piece of work never holds up the rest, and every way of ending is an orderly one: the
// real program in headless and browser mode, with real child processes and a model server on
// loopback that stalls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "action_ops/gate.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "support/fake_model_server.hpp"
#include "support/headless_agent.hpp"
#include "support/serve_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

#ifndef VELMO_AGENT_BIN
#define VELMO_AGENT_BIN "velmo-agent"
#endif

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::HeadlessAgent;
using testing::ServeAgent;

// Generous limits for conditions a loaded machine may take long to reach.
constexpr auto kLimit = testing::kGenerousWait;

// A model server that reads the request and then says nothing until the client goes away (or
// the server is destroyed).
std::unique_ptr<FakeModelServer> stalling_server() {
  return std::make_unique<FakeModelServer>(
      [](const FakeModelServer::Request&) { return FakeModelServer::Script{FakeModelServer::wait_for_close()}; });
}
// A model server that starts a streamed answer and then sends nothing more.
std::unique_ptr<FakeModelServer> silent_stream_server() {
  return std::make_unique<FakeModelServer>([](const FakeModelServer::Request&) {
    return FakeModelServer::Script{FakeModelServer::head(200), FakeModelServer::wait_for_close()};
  });
}

Json post_args(const FakeModelServer& server) {
  return {{"args", {{"url", server.url("/v1/chat/completions")}, {"body", {{"q", 1}}}, {"timeout_ms", 600000}}}};
}
Json stream_args(const FakeModelServer& server, const std::string& id) {
  return {{"id", id}, {"url", server.url("/v1/chat/completions")}, {"body", R"({"stream":true})"}};
}
// An approved command line that writes its pid (the shell's, which becomes sleep's) to `pid_file`
// and then sleeps far longer than any test.
Json sleeping_command(const std::string& pid_file) {
  return {{"a",
           {{"program", "/bin/sh"},
            {"args", {"-c", "echo $$ > '" + pid_file + "'; exec sleep 300.417"}},
            {"token", "approve:once"}}}};
}

// Polls `done` until it holds or the limit passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kLimit) {
  return testing::wait_until(done, limit);
}

// The pid a sleeping command wrote, once it has.
std::optional<pid_t> wait_pid_file(const std::string& path) {
  std::optional<pid_t> pid;
  eventually([&] {
    std::ifstream f(path);
    long v = 0;
    if (f >> v && v > 0) pid = static_cast<pid_t>(v);
    return pid.has_value();
  });
  return pid;
}

// ---- headless mode ---------------------------------------------------------------------------

// A model request that stalls and an approved command line that runs for minutes hold neither the
// kill switch, nor the other control commands, nor synchronous or asynchronous commands.
TEST(ExecutionModelHeadless, QuickCallsAndTheKillSwitchAreNotQueuedBehindSlowOnes) {
  auto server = stalling_server();
  HeadlessAgent agent;
  const std::string pid_file = agent.home() + "/sleep.pid";
  agent.send_line(dump_json(Json{{"id", "post"}, {"cmd", "llm_post_json"}, {"args", post_args(*server)}}));
  agent.send_line(dump_json(Json{{"id", "run"}, {"cmd", "orvu_run_command"}, {"args", sleeping_command(pid_file)}}));
  ASSERT_TRUE(server->wait_requests(1, kLimit));
  const auto sleeper = wait_pid_file(pid_file);
  ASSERT_TRUE(sleeper) << agent.stderr_text();

  // Control, synchronous and asynchronous commands all answer while both slow calls still run.
  EXPECT_EQ(agent.ok("orvu_is_killed"), false);
  EXPECT_EQ(agent.ok("perception_state")["kill_switch"], false);
  EXPECT_TRUE(agent.ok("local_bg_list").is_array());
  EXPECT_TRUE(agent.call("list_project_files", {{"path", agent.home()}, {"limit", 10}}).contains("ok"));
  // A cancel for an id not started yet holds that stream back, so it answers true.
  EXPECT_EQ(agent.ok("llm_stream_cancel", {{"id", "none-such"}})["cancelled"], true);
  EXPECT_FALSE(agent.wait_answer("post", 0ms));
  EXPECT_FALSE(agent.wait_answer("run", 0ms));
  // The kill switch is answered while the command line runs.
  EXPECT_TRUE(agent.ok("orvu_set_killed", {{"killed", true}}).is_null());
  EXPECT_EQ(agent.ok("orvu_is_killed"), true);

  ::kill(*sleeper, SIGKILL);
  server.reset();
  EXPECT_TRUE(agent.wait_answer("run", kLimit));
  EXPECT_TRUE(agent.wait_answer("post", kLimit));
  EXPECT_EQ(agent.finish(), 0);
}

// A caller that sends the kill switch and an action right behind it, without waiting for the
// first answer, still has the action refused: the kill switch's own lane never overtakes it.
TEST(ExecutionModelHeadless, AnActionSentRightBehindTheKillSwitchIsStillRefused) {
  HeadlessAgent agent;
  const Json run = {{"a", {{"program", "/bin/true"}, {"args", Json::array()}, {"token", "approve:once"}}}};
  for (int round = 0; round < 5; ++round) {
    const std::string on = "on" + std::to_string(round), act = "act" + std::to_string(round);
    agent.send_line(dump_json(Json{{"id", on}, {"cmd", "orvu_set_killed"}, {"args", {{"killed", true}}}}) + "\n" +
                    dump_json(Json{{"id", act}, {"cmd", "orvu_run_command"}, {"args", run}}));
    auto answer = agent.wait_answer(act, kLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], action_ops::kKilledActionText) << answer->dump();
    EXPECT_TRUE(agent.ok("orvu_set_killed", {{"killed", false}}).is_null());
  }
  EXPECT_EQ(agent.finish(), 0);
}

// A model stream that never ends used to keep headless mode alive after its input had ended.
TEST(ExecutionModelHeadless, TheEndOfInputEndsTheProgramWithAStreamOpen) {
  auto server = silent_stream_server();
  HeadlessAgent agent;
  agent.send_line(dump_json(Json{{"id", "open"}, {"cmd", "llm_stream_open"}, {"args", stream_args(*server, "s1")}}));
  ASSERT_TRUE(server->wait_requests(1, kLimit));
  EXPECT_EQ(agent.finish(kLimit), 0) << agent.stderr_text();
  EXPECT_TRUE(agent.wait_answer("open", 0ms)) << "the stream's call was left unanswered";
}

// SIGTERM and SIGINT end headless mode the way the end of input does: exit status 0, the open
// stream told to end and answered.
TEST(ExecutionModelHeadless, SigtermAndSigintEndTheProgramInAnOrderlyWay) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto server = silent_stream_server();
    HeadlessAgent agent;
    agent.send_line(dump_json(Json{{"id", "open"}, {"cmd", "llm_stream_open"}, {"args", stream_args(*server, "s1")}}));
    ASSERT_TRUE(server->wait_requests(1, kLimit));
    EXPECT_EQ(agent.ok("orvu_is_killed"), false);
    agent.signal(sig);
    EXPECT_EQ(agent.wait_exit(kLimit), 0) << "signal " << sig << ": " << agent.stderr_text();
    EXPECT_TRUE(agent.wait_answer("open", 0ms)) << "signal " << sig;
  }
}

// A raw NUL after a readable id: the refusal carries that id.
TEST(ExecutionModelHeadless, ALineWithARawNulIsRefusedUnderItsId) {
  HeadlessAgent agent;
  const std::string line = std::string(R"({"id":"n1","cmd":"orvu_is_killed","args":{"x":"a)") + '\0' + R"("}})";
  agent.send_line(line);
  auto answer = agent.wait_answer("n1", kLimit);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], core::format(kMalformedRequest, core::format(kJsonSyntax, line.find('\0') + 1)));
  EXPECT_EQ(agent.finish(), 0);
}

// ---- the command line ------------------------------------------------------------------------

struct Finished {
  int status = -1;
  std::string out, err;
};

// Runs the program (`program`, the built one by default) with `args`, `input` on its standard
// input and no display to reach, and collects what it wrote. With `home`, its data folders are there.
Finished run_program(const std::vector<std::string>& args, const std::string& input = "",
                     const std::string& program = VELMO_AGENT_BIN, const std::string& home = "") {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  // Short inputs only: the pipe holds them before the program reads.
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
  ::close(in[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A display that does not exist: touching it would fail loudly.
    ::setenv("DISPLAY", ":987", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    if (!home.empty()) {
      for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        ::setenv(v, (home + "/" + v).c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Finished f;
  const auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
    ::close(fd);
  };
  std::thread err_reader(drain, err[0], std::ref(f.err));
  drain(out[0], f.out);
  err_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

TEST(CommandLine, AnUnknownOptionPrintsTheUsageAndExitsTwoWithoutADisplay) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"-x"}, {"--headless", "--nope"},
                                              {"--serve", "127.0.0.1:0", "--verbose"}}) {
    const Finished f = run_program(args);
    EXPECT_EQ(f.status, 2) << args.back() << ": " << f.err;
    EXPECT_NE(f.err.find("unknown option " + args.back()), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("usage: velmo-agent"), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("display"), std::string::npos) << f.err;
    EXPECT_EQ(f.out, "");
  }
}

// The window shell (GTK, WebKitGTK) is a module beside the program that only desktop mode loads:
// without it desktop mode says why on standard error and fails, and headless mode still answers.
// The program file is all an install or an update puts in place: it carries its window shell, so a
// copy alone in a folder still reaches the display in desktop mode, and headless mode neither links
// nor loads GTK or WebKitGTK.
TEST(CommandLine, TheProgramFileAloneCarriesItsShellAndHeadlessLoadsNoWindowLibraries) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string program = dir.str("velmo-agent");
  fs::copy_file(VELMO_AGENT_BIN, program);
  fs::permissions(program, fs::perms::owner_all);

  // The display (:987) does not exist: the shell was loaded and GTK said so.
  const Finished desktop = run_program({}, "", program, dir.str());
  EXPECT_NE(desktop.status, 0);
  EXPECT_EQ(desktop.err.find("the desktop window cannot start"), std::string::npos) << desktop.err;
  EXPECT_NE(desktop.err.find("cannot open display"), std::string::npos) << desktop.err;
  EXPECT_EQ(desktop.out, "");

  const Finished headless =
      run_program({"--headless"}, "{\"id\":1,\"cmd\":\"orvu_is_killed\"}\n", program, dir.str());
  EXPECT_EQ(headless.status, 0) << headless.err;
  EXPECT_NE(headless.out.find("{\"id\":1,\"ok\":"), std::string::npos) << headless.out;
  const Finished linked = run_program({program}, "", "/usr/bin/ldd");
  ASSERT_EQ(linked.status, 0) << linked.err;
  // libcurl and what it needs are loaded when the program first speaks HTTP.
  for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libcurl", "libssh2", "libldap"})
    EXPECT_EQ(linked.out.find(lib), std::string::npos) << lib << " is linked:\n" << linked.out;
}

// Without a usable libcurl the program still starts and answers, and a request says why it cannot
// be sent.
TEST(CommandLine, WithoutItsHttpLibraryARequestSaysWhy) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // A file of the library's name that is no library, found first.
  fs::create_directories(dir.str("lib"));
  { std::ofstream(dir.str("lib/libcurl.so.4")) << "not a library"; }
  testing::HeadlessAgent::Options opts;
  opts.env["LD_LIBRARY_PATH"] = dir.str("lib");
  testing::HeadlessAgent agent(opts);
  EXPECT_FALSE(agent.ok("orvu_is_killed").get<bool>());
  // The input stays open until the request has answered: the end of input would stop it first.
  const std::string why =
      agent.error("llm_post_json", Json{{"args", {{"url", "http://127.0.0.1:9/"}, {"body", Json::object()}}}});
  EXPECT_NE(why.find("the HTTP library (libcurl) could not be loaded: "), std::string::npos) << why;
  EXPECT_EQ(agent.finish(), 0) << agent.stderr_text();
}

// ---- browser mode ----------------------------------------------------------------------------

TEST(ExecutionModelBrowser, QuickCallsAndTheKillSwitchAreNotQueuedBehindSlowOnes) {
  auto server = stalling_server();
  ServeAgent agent;
  ASSERT_TRUE(agent.started());
  const std::string pid_file = agent.home() + "/sleep.pid";
  auto post = agent.ipc_async("llm_post_json", post_args(*server));
  auto run = agent.ipc_async("orvu_run_command", sleeping_command(pid_file));
  ASSERT_TRUE(server->wait_requests(1, kLimit));
  const auto sleeper = wait_pid_file(pid_file);
  ASSERT_TRUE(sleeper);

  const Json yes = {{"ok", true}, {"value", true}}, no = {{"ok", true}, {"value", false}};
  EXPECT_EQ(agent.ipc("orvu_is_killed"), no);
  EXPECT_EQ(agent.ipc("perception_state")["value"]["kill_switch"], false);
  EXPECT_TRUE(agent.ipc("local_bg_list")["value"].is_array());
  EXPECT_EQ(agent.ipc("list_project_files", {{"path", agent.home()}, {"limit", 10}})["ok"], true);
  EXPECT_EQ(agent.ipc("plugin:app|name")["ok"], true);
  EXPECT_EQ(post.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(agent.ipc("orvu_set_killed", {{"killed", true}}), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(agent.ipc("orvu_is_killed"), yes);

  ::kill(*sleeper, SIGKILL);
  server.reset();
  EXPECT_NE(run.get(), nullptr);
  EXPECT_NE(post.get(), nullptr);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(kLimit), 0);
}

// SIGTERM and SIGINT end browser mode as quitting does, with a model stream still open.
TEST(ExecutionModelBrowser, SigtermAndSigintEndTheProgramInAnOrderlyWay) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto server = silent_stream_server();
    ServeAgent agent;
    ASSERT_TRUE(agent.started());
    auto open = agent.ipc_async("llm_stream_open", stream_args(*server, "s1"));
    ASSERT_TRUE(server->wait_requests(1, kLimit));
    agent.signal(sig);
    EXPECT_EQ(agent.wait_exit(kLimit), 0) << "signal " << sig;
    open.wait();
  }
}

}  // namespace
}  // namespace velmo
