// The workspace scope in the real window: a folder given to allow_workspace_scope becomes readable
// through the fs plugin from the page; the capability table's deny entries (~/.ssh) still win, also
// after the whole home folder was added or when reached through a link; system roots are refused
// and stay unreadable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "config/app_config.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using shell::testing::Control;
using testing::ipc_body;
using testing::poll_page;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
constexpr int kCallTimeoutMs = 15000;
// The fs plugin is granted to `main`; the page here is a bare one with nothing but the bridge.
constexpr const char* kWindow = "main";
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>scope</title>
<script type="module" src="/__itest/scope.js"></script></head><body>scope test</body></html>)HTML";
constexpr const char* kScript = R"JS(
document.dispatchEvent(new CustomEvent('velmo:ping'));
window.__ready = true;
)JS";

struct Record {
  int rc = -1;
  std::string home, workspace;
  std::map<std::string, Json> seen;
};

Record& record() {
  static Record r;
  return r;
}

struct Call {
  std::string name, cmd;
  Json args;
};

void run_scenario() {
  Record& rec = record();
  namespace fs = std::filesystem;
  // A home of the test's own (the fs scope reads $HOME when the shell starts; everything below it
  // but the deny entries is readable from the start), and a workspace outside every scope.
  rec.home = fs::canonical(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "/tmp").string() + "/home";
  char ws[] = "/tmp/velmo-workspace-XXXXXX";
  ASSERT_NE(mkdtemp(ws), nullptr);
  rec.workspace = ws;
  fs::create_directories(rec.workspace + "/sub");
  fs::create_directories(rec.home + "/.ssh");
  std::ofstream(rec.workspace + "/sub/notes.txt") << "workspace notes";
  std::ofstream(rec.home + "/.ssh/id_ed25519") << "private key";
  std::ofstream(rec.home + "/plain.txt") << "plain";
  fs::create_directory_symlink(rec.home + "/.ssh", rec.workspace + "/keys");
  setenv("HOME", rec.home.c_str(), 1);

  const std::string notes = rec.workspace + "/sub/notes.txt";
  const std::string key = rec.home + "/.ssh/id_ed25519";
  const std::string linked_key = rec.workspace + "/keys/id_ed25519";
  auto read = [](const std::string& p) { return Json{{"path", p}}; };
  auto allow = [](const std::string& p) { return Json{{"path", p}}; };
  const std::vector<Call> calls = {
      {"plain.home", "plugin:fs|read_text_file", read(rec.home + "/plain.txt")},
      {"key.before", "plugin:fs|read_text_file", read(key)},
      {"notes.before", "plugin:fs|read_text_file", read(notes)},
      {"allow.work", "allow_workspace_scope", allow(rec.workspace + "/sub/..")},
      {"notes.after", "plugin:fs|read_text_file", read(notes)},
      {"key.via.link", "plugin:fs|read_text_file", read(linked_key)},
      {"allow.home", "allow_workspace_scope", allow(rec.home)},
      {"key.after.home", "plugin:fs|read_text_file", read(key)},
      {"allow.ssh", "allow_workspace_scope", allow(rec.home + "/.ssh")},
      {"key.after.ssh", "plugin:fs|read_text_file", read(key)},
      {"key.write", "plugin:fs|write_text_file", Json{{"path", key}, {"data", "overwritten"}}},
      {"allow.etc", "allow_workspace_scope", allow("/etc")},
      {"allow.root", "allow_workspace_scope", allow("/")},
      {"allow.usr.dots", "allow_workspace_scope", allow("/usr/bin/../")},
      {"etc.read", "plugin:fs|read_text_file", read("/etc/hostname")},
      {"allow.missing", "allow_workspace_scope", allow(rec.workspace + "/nope")},
      {"allow.file", "allow_workspace_scope", allow(notes)},
  };

  config::AppContext ctx = config::build_app_context(*platform::real_platform().env).value();
  command::CommandTable table;
  app::register_all_commands(table);
  command::ManagedState state;
  shell::testing::Options opts;
  opts.unique = true;
  opts.run_setup = false;
  opts.script_hashes = std::vector<std::string>{};
  opts.page_source = [](std::string_view path) -> std::optional<shell::testing::ServedFile> {
    if (path == "/" || path == "/index.html") return shell::testing::ServedFile{"text/html", kPage};
    if (path == "/__itest/scope.js") return shell::testing::ServedFile{"text/javascript", kScript};
    return std::nullopt;
  };
  StepChain chain;
  opts.on_ready = [&](Control& c) {
    chain.c = &c;
    chain.steps.push_back([&c](std::function<void()> next) {
      poll_page(c, kWindow, "return window.__ready === true;", [](const Json& v) { return v == Json(true); },
                kLoadTimeoutMs, [next](Json v) {
                  record().seen["ready"] = v;
                  next();
                });
    });
    for (const auto& call : calls) {
      chain.steps.push_back([&c, call](std::function<void()> next) {
        poll_page(c, kWindow, ipc_body(call.cmd, call.args), [](const Json& v) { return v.is_object(); },
                  kCallTimeoutMs, [name = call.name, next](Json v) {
                    record().seen[name] = v;
                    next();
                  });
      });
    }
    chain.next();
  };
  std::string arg0 = "scope_window_itest";
  char* argv[] = {arg0.data(), nullptr};
  rec.rc = shell::testing::run(1, argv, ctx, table, state, platform::real_platform(), std::move(opts));
  fs::remove_all(rec.workspace);
}

class WorkspaceScopeWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through tests/run-session.sh)";
    run_scenario();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  }
  // "value: <text>" or "error: <text>" for one recorded reply.
  std::string answer(const std::string& k) {
    auto it = record().seen.find(k);
    if (it == record().seen.end() || !it->second.is_object()) return "no reply";
    const Json& r = it->second;
    if (r.value("ok", false)) return "value: " + (r["value"].is_string() ? r["value"].get<std::string>() : dump_json(r["value"]));
    return "error: " + (r["error"].is_string() ? r["error"].get<std::string>() : dump_json(r["error"]));
  }
};

TEST_F(WorkspaceScopeWindow, RunEndsNormally) {
  EXPECT_EQ(record().rc, 0);
  EXPECT_EQ(record().seen["ready"], true);
}

TEST_F(WorkspaceScopeWindow, AddedFolderBecomesReadableFromThePage) {
  const std::string& w = record().workspace;
  EXPECT_EQ(answer("notes.before"), "error: forbidden path: " + w + "/sub/notes.txt");
  EXPECT_EQ(answer("allow.work"), "value: " + w);
  EXPECT_EQ(answer("notes.after"), "value: workspace notes");
}

TEST_F(WorkspaceScopeWindow, SshStaysForbiddenWhateverWasAdded) {
  const std::string& h = record().home;
  const std::string key = h + "/.ssh/id_ed25519";
  // The home folder is this test's own: its plain files are readable, its keys never.
  EXPECT_EQ(answer("plain.home"), "value: plain");
  EXPECT_EQ(answer("key.before"), "error: forbidden path: " + key);
  // Through a link inside an added folder, after the home folder, and after ~/.ssh itself.
  EXPECT_EQ(answer("key.via.link").rfind("error: forbidden path: ", 0), 0u) << answer("key.via.link");
  EXPECT_EQ(answer("allow.home"), "value: " + h);
  EXPECT_EQ(answer("key.after.home"), "error: forbidden path: " + key);
  EXPECT_EQ(answer("allow.ssh"), "value: " + h + "/.ssh");
  EXPECT_EQ(answer("key.after.ssh"), "error: forbidden path: " + key);
  EXPECT_EQ(answer("key.write"), "error: forbidden path: " + key);
  std::ifstream in(key);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "private key");
}

TEST_F(WorkspaceScopeWindow, SystemRootsAndNonFoldersAreRefused) {
  const std::string& w = record().workspace;
  EXPECT_EQ(answer("allow.etc"), "error: refusing to scope to system root: /etc");
  EXPECT_EQ(answer("allow.root"), "error: refusing to scope to system root: /");
  EXPECT_EQ(answer("allow.usr.dots"), "error: refusing to scope to system root: /usr");
  EXPECT_EQ(answer("etc.read"), "error: forbidden path: /etc/hostname");
  EXPECT_EQ(answer("allow.missing"), "error: canonicalize(" + w + "/nope): No such file or directory");
  EXPECT_EQ(answer("allow.file"), "error: not a directory: " + w + "/sub/notes.txt");
}

}  // namespace
}  // namespace velmo
