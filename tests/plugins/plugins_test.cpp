// The window-less built-in commands: path helpers, files within the pages' scope, page events,
// facts about the application and the OS, and the shell's open rule.
#include "plugins/plugins.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "support/fake_app.hpp"
#include "support/proc_scan.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::plugins {
namespace {

namespace fs = std::filesystem;

TEST(PathHelpers, NodeStyleResults) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* dir;
    const char* base;
    const char* ext;
  };
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", ".txt"},
      {"/a/./b/../c/", "/a/c/", "/a/./b/..", "c", ""},
      {"a/../../b", "../b", "a/../..", "b", ""},
      {"/", "/", "/", "", ""},
      {"", ".", ".", "", ""},
      {"file.tar.gz", "file.tar.gz", ".", "file.tar.gz", ".gz"},
      {"/home/u/.bashrc", "/home/u/.bashrc", "/home/u", ".bashrc", ""},
      {"//a//b", "/a/b", "//a", "b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path::normalize(c.in), c.normalized) << c.in;
    EXPECT_EQ(path::dirname(c.in), c.dir) << c.in;
    EXPECT_EQ(path::basename(c.in), c.base) << c.in;
    EXPECT_EQ(path::extname(c.in), c.ext) << c.in;
  }
  EXPECT_EQ(path::basename("/a/b/c.txt", ".txt"), "c");
  EXPECT_EQ(path::join({"/a", "b", "../c", "d/"}), "/a/c/d/");
  EXPECT_EQ(path::join({"", ""}), ".");
  EXPECT_EQ(path::resolve({"a", "b"}, "/cwd"), "/cwd/a/b");
  EXPECT_EQ(path::resolve({"a", "/abs", "b/"}, "/cwd"), "/abs/b");
  EXPECT_EQ(path::resolve({}, "/cwd"), "/cwd");
}

TEST(ShellOpenRule, OnlyMailTelAndWebAddresses) {
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com", true},  {"http://example.com/x", true},  {"mailto:someone@example.com", true},
      {"tel:123456", true},           {"https://x", false},            // needs something after the word character
      {"https://", false},            {"file:///etc/passwd", false},   {"/etc/passwd", false},
      {"javascript:alert(1)", false}, {"HTTPS://example.com", false},  {"https://-x.com", false},
      {"ftp://example.com", false},   {"https://é.example", true},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_open_allowed(c.target), c.allowed) << c.target;
}

TEST(BaseDirectories, NumbersAndNames) {
  EXPECT_EQ(base_directory_id(Json(15)), 15);
  EXPECT_EQ(base_directory_id(Json("AppLocalData")), 15);
  EXPECT_EQ(base_directory_id(Json("applocaldata")), 15);
  EXPECT_EQ(base_directory_id(Json(0)), std::nullopt);
  EXPECT_EQ(base_directory_id(Json(24)), std::nullopt);
  EXPECT_EQ(base_directory_id(Json("Nowhere")), std::nullopt);
  EXPECT_EQ(base_directory_id(Json(nullptr)), std::nullopt);
  EXPECT_EQ(std::string(base_directory_name(21)), "Home");
}

// A pages' environment over a temporary home folder.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-plugins-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = fs::canonical(tmpl).string();
    environment = environment_with({{"XDG_RUNTIME_DIR", root + "/run"}, {"XDG_BIN_HOME", root + "/bin"}});
    fs::create_directories(root + "/home/.ssh");
    fs::create_directories(root + "/outside");
    std::ofstream(root + "/home/.ssh/id_rsa") << "secret";
    std::ofstream(root + "/outside/x.txt") << "x";
    ctx = std::make_unique<config::AppContext>(config::build_app_context(*environment).value());
    config::PathVars vars;
    vars.home = root + "/home";
    vars.app_data = vars.app_local_data = root + "/home/.local/share/io.tandu.velmo-agent";
    scope = std::make_unique<config::FsScope>(ctx->capabilities.global_scopes.at("fs"), vars);
  }
  void TearDown() override { fs::remove_all(root); }
  // The temporary home and data folders, and these variables besides.
  std::shared_ptr<platform::Environment> environment_with(std::map<std::string, std::string> vars) const {
    vars.emplace("HOME", root + "/home");
    vars.emplace("XDG_DATA_HOME", root + "/home/.local/share");
    return platform::fixed_environment(std::move(vars));
  }
  // The answer as JSON text, or "error: <text>".
  std::string call(const std::string& key, const Json& args) {
    auto k = config::split_plugin_key(key);
    PluginEnv env{*ctx, *scope, app, "main", [this] { return links; }, "2.50.6", *environment};
    try {
      auto r = run_plugin(*k, args, env);
      return r ? dump_json(*r) : "unhandled";
    } catch (const CommandError& e) {
      return std::string("error: ") + e.what();
    }
  }

  std::string root;
  std::unique_ptr<config::AppContext> ctx;
  std::unique_ptr<config::FsScope> scope;
  std::shared_ptr<platform::Environment> environment;
  testing::FakeApp app;
  std::vector<std::string> links;
};

TEST_F(PluginTest, FilesInsideTheScope) {
  const std::string dir = root + "/home/media/images";
  const std::string file = dir + "/a.txt";
  EXPECT_EQ(call("plugin:fs|exists", {{"path", file}}), "false");
  EXPECT_EQ(call("plugin:fs|mkdir", {{"path", dir}}), "error: failed to create directory at path: " + dir +
                                                           " with error: No such file or directory");
  EXPECT_EQ(call("plugin:fs|mkdir", {{"path", dir}, {"options", {{"recursive", true}}}}), "null");
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", file}, {"data", "héllo"}}), "null");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", file}}), "\"héllo\"");
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", file}, {"data", "!"}, {"options", {{"append", true}}}}), "null");
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", file}}), "[104,195,169,108,108,111,33]");
  EXPECT_EQ(call("plugin:fs|write_file", {{"path", file}, {"data", {0, 255, 10}}}), "null");
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", file}}), "[0,255,10]");
  EXPECT_EQ(call("plugin:fs|exists", {{"path", file}}), "true");
  EXPECT_EQ(call("plugin:fs|read_dir", {{"path", dir}}),
            R"([{"isDirectory":false,"isFile":true,"isSymlink":false,"name":"a.txt"}])");
  auto st = parse_json(call("plugin:fs|stat", {{"path", file}}));
  ASSERT_TRUE(st) << call("plugin:fs|stat", {{"path", file}});
  EXPECT_EQ((*st)["size"], 3);
  EXPECT_EQ((*st)["isFile"], true);
  EXPECT_EQ(call("plugin:fs|remove", {{"path", file}}), "null");
  EXPECT_EQ(call("plugin:fs|exists", {{"path", file}}), "false");
  // A relative path against a base directory: 21 is the home folder.
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", "media/b.txt"}, {"data", "b"}, {"options", {{"baseDir", 21}}}}),
            "null");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", "file://" + root + "/home/media/b.txt"}}), "\"b\"");
}

TEST_F(PluginTest, RefusalsLeaveFilesUntouched) {
  const std::string secret = root + "/home/.ssh/id_rsa";
  const std::string out = root + "/outside/x.txt";
  struct Case {
    std::string key;
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {"plugin:fs|read_text_file", {{"path", secret}}, "error: forbidden path: " + secret},
      {"plugin:fs|write_text_file", {{"path", secret}, {"data", "x"}}, "error: forbidden path: " + secret},
      {"plugin:fs|remove", {{"path", out}}, "error: forbidden path: " + out},
      {"plugin:fs|read_text_file", {{"path", "relative.txt"}}, "error: forbidden path: relative.txt"},
      {"plugin:fs|read_text_file", Json::object(),
       "error: invalid args `path` for command `plugin:fs|read_text_file`: command plugin:fs|read_text_file "
       "missing required key path"},
      {"plugin:fs|write_file", {{"path", root + "/home/n.bin"}, {"data", {1, 256}}},
       "error: invalid args `data` for command `plugin:fs|write_file`: invalid value: integer `256`, expected u8"},
      {"plugin:fs|write_text_file", {{"path", root + "/home/n.txt"}},
       "error: invalid args `data` for command `plugin:fs|write_text_file`: command plugin:fs|write_text_file "
       "missing required key data"},
      // A folder that holds nothing denied may go as a whole.
      {"plugin:fs|remove", {{"path", root + "/home/media"}, {"options", {{"recursive", true}}}}, "null"},
      {"plugin:fs|open", {{"path", root + "/home/a"}}, "error: plugin:fs|open is not supported on this platform"},
  };
  fs::create_directories(root + "/home/media");
  for (const Case& c : cases) EXPECT_EQ(call(c.key, c.args), c.answer) << c.key << " " << c.args;
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(root + "/home/n.bin"));

  scope->allow_directory(root + "/home");
  EXPECT_EQ(call("plugin:fs|remove", {{"path", root + "/home"}, {"options", {{"recursive", true}}}}),
            "error: forbidden path: " + root + "/home");
  EXPECT_TRUE(fs::exists(secret));
}

// A command acts on the path it was given: a link is removed, made or refused as the link, never
// by acting on what it points to. The scope is checked for both the link and its target.
// The peak resident size of this process, in KiB.
uint64_t peak_kib() {
  const std::string status = testing::read_proc_file("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

// A named pipe under HOME held the window's thread in open() for over a minute: the read answers
// an error at once, with no writer ever coming.
TEST_F(PluginTest, ReadingANamedPipeAnswersAtOnce) {
  const std::string pipe = root + "/home/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const char* cmd : {"plugin:fs|read_text_file", "plugin:fs|read_file"}) {
    auto answer = std::async(std::launch::async, [&] { return call(cmd, {{"path", pipe}}); });
    if (answer.wait_for(testing::kGenerousWait) != std::future_status::ready) {
      ADD_FAILURE() << cmd << " waited on the pipe";
      std::ofstream{pipe};  // a writer comes and goes, so the read ends
    }
    EXPECT_EQ(answer.get(), "error: failed to read file at path: " + pipe + " with error: not a regular file") << cmd;
  }
}

// A write into a named pipe with no reader held the window's thread in open() until one came, and
// a device was written to: writes go to regular files only, and a pipe or device is refused at
// once, for reading and writing alike.
TEST_F(PluginTest, PipesAndDevicesAreRefusedAtOnce) {
  const std::string pipe = root + "/home/pipe", device = root + "/home/device";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::vector<std::string> targets{pipe};
  // The null device's numbers; making a device needs the privilege to.
  if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) targets.push_back(device);
  else std::fprintf(stderr, "[plugins] no device case: making one needs the privilege\n");
  const Json data = Json::array({120});
  for (const std::string& path : targets) {
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"plugin:fs|write_file", {{"path", path}, {"data", data}}},
             {"plugin:fs|write_text_file", {{"path", path}, {"data", "x"}}},
             {"plugin:fs|read_text_file", {{"path", path}}}}) {
      auto answer = std::async(std::launch::async, [&, cmd = cmd, args = args] { return call(cmd, args); });
      if (answer.wait_for(testing::kGenerousWait) != std::future_status::ready) {
        ADD_FAILURE() << cmd << " waited on " << path;
        UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // a reader comes, so the open ends
        answer.wait();
      }
      const std::string verb = cmd.find("write") != std::string::npos ? "write" : "read";
      EXPECT_EQ(answer.get(), fmt::format("error: failed to {} file at path: {} with error: not a regular file", verb, path))
          << cmd << " " << path;
    }
  }
  // A regular file is written as before, made when missing.
  const std::string file = root + "/home/plain.txt";
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", file}, {"data", "ab"}}), "null");
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", file}, {"data", "c"}, {"options", {{"append", true}}}}), "null");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", file}}), "\"abc\"");
}

// A 1 GiB sparse file grew the program by gigabytes: it is refused before anything is read.
TEST_F(PluginTest, AHugeFileIsRefusedWithoutBeingRead) {
  const std::string big = root + "/home/sparse.bin";
  {
    UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
  }
  const uint64_t before = peak_kib();
  const std::string refused = fmt::format("error: failed to read file at path: {} with error: the file is larger than {} bytes, "
                                          "the most read at once", big, kMaxWholeFileBytes);
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", big}}), refused);
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", big}}), refused);
  EXPECT_LT(peak_kib() - before, uint64_t{64} << 10) << "KiB more at the peak";
  // Its beginning can still be read, for a preview.
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", big}, {"options", {{"maxBytes", 4}}}}), "[0,0,0,0]");
}

TEST_F(PluginTest, ARegularFileAndItsBeginning) {
  const std::string file = root + "/home/notes.txt";
  std::ofstream(file) << "aé\nb";
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", file}}), "\"aé\\nb\"");
  // A beginning cut inside a character ends before it.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", file}, {"options", {{"maxBytes", 2}}}}), "\"a\"");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", file}, {"options", {{"maxBytes", 3}}}}), "\"aé\"");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", file}, {"options", {{"maxBytes", 100}}}}), "\"aé\\nb\"");
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", file}, {"options", {{"maxBytes", 1}}}}), "[97]");
  fs::create_directories(root + "/home/folder");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", root + "/home/folder"}}),
            "error: failed to read file at path: " + root + "/home/folder with error: Is a directory");
}

// The window hands file reads to another thread: the scope is judged before, the file read after.
TEST_F(PluginTest, FileReadsAreHandedOverWithTheScopeCheckedFirst) {
  const std::string file = root + "/home/later.txt";
  std::ofstream(file) << "later";
  PluginEnv env{*ctx, *scope, app, "main", [this] { return links; }, "2.50.6", *environment};
  auto work = defer_plugin(*config::split_plugin_key("plugin:fs|read_text_file"), {{"path", file}}, env);
  ASSERT_TRUE(work);
  std::ofstream(file) << "changed";
  EXPECT_EQ(dump_json(std::async(std::launch::async, *work).get()), "\"changed\"");
  const std::string secret = root + "/home/.ssh/id_rsa";
  EXPECT_THROW(defer_plugin(*config::split_plugin_key("plugin:fs|read_file"), {{"path", secret}}, env), CommandError);
  EXPECT_FALSE(defer_plugin(*config::split_plugin_key("plugin:fs|exists"), {{"path", file}}, env));
}

TEST_F(PluginTest, LinksAreActedOnAsLinks) {
  const std::string docs = root + "/home/Documents";
  const std::string proj = root + "/home/projects/proj";
  fs::create_directories(docs);
  fs::create_directories(proj + "/src");
  std::ofstream(docs + "/real.txt") << "real";
  std::ofstream(proj + "/src/main.c") << "int main;";
  fs::create_symlink(docs + "/real.txt", docs + "/link.txt");
  fs::create_symlink("real.txt", docs + "/rel-link.txt");
  fs::create_directory_symlink(proj, docs + "/proj-link");
  fs::create_directory_symlink(proj, docs + "/proj-link2");
  fs::create_directory_symlink(proj, docs + "/proj-link3");
  fs::create_symlink(root + "/home/made", docs + "/dangling");
  // A link inside the denied folder that points into the scope.
  fs::create_symlink(docs + "/real.txt", root + "/home/.ssh/out-link");

  struct Case {
    std::string key;
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {"plugin:fs|remove", {{"path", docs + "/link.txt"}}, "null"},
      {"plugin:fs|remove", {{"path", docs + "/rel-link.txt"}, {"options", {{"recursive", true}}}}, "null"},
      {"plugin:fs|remove", {{"path", docs + "/proj-link"}, {"options", {{"recursive", true}}}}, "null"},
      {"plugin:fs|remove", {{"path", docs + "/proj-link2/"}, {"options", {{"recursive", true}}}}, "null"},
      {"plugin:fs|remove", {{"path", docs + "/proj-link3"}}, "null"},
      {"plugin:fs|remove", {{"path", root + "/home/.ssh/out-link"}}, "error: forbidden path: " + root + "/home/.ssh/out-link"},
      {"plugin:fs|mkdir", {{"path", docs + "/dangling"}},
       "error: failed to create directory at path: " + docs + "/dangling with error: File exists"},
      {"plugin:fs|mkdir", {{"path", docs + "/dangling"}, {"options", {{"recursive", true}}}},
       "error: failed to create directory at path: " + docs + "/dangling with error: File exists"},
      {"plugin:fs|write_text_file", {{"path", docs + "/dangling"}, {"data", "x"}, {"options", {{"createNew", true}}}},
       "error: failed to open file at path: " + docs + "/dangling with error: File exists"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.key, c.args), c.answer) << c.key << " " << c.args;
  for (const char* gone : {"/link.txt", "/rel-link.txt", "/proj-link", "/proj-link2", "/proj-link3"})
    EXPECT_EQ(fs::symlink_status(docs + gone).type(), fs::file_type::not_found) << gone;
  EXPECT_TRUE(fs::is_regular_file(docs + "/real.txt"));
  EXPECT_TRUE(fs::is_regular_file(proj + "/src/main.c"));
  EXPECT_TRUE(fs::is_symlink(root + "/home/.ssh/out-link"));
  EXPECT_TRUE(fs::is_symlink(docs + "/dangling"));
  EXPECT_FALSE(fs::exists(root + "/home/made"));

  // Writing through a link writes the file it names, and the link stays a link.
  fs::create_symlink(docs + "/real.txt", docs + "/link.txt");
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", docs + "/link.txt"}, {"data", "new"}}), "null");
  EXPECT_TRUE(fs::is_symlink(docs + "/link.txt"));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", docs + "/real.txt"}}), "\"new\"");
  auto st = parse_json(call("plugin:fs|stat", {{"path", docs + "/link.txt"}}));
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["isSymlink"], true);
  EXPECT_EQ((*st)["isFile"], true);
}

// A deny entry covers the folder it names as well as everything in it, also once home (or the
// folder itself) has been added at run time.
TEST_F(PluginTest, DeniedFolderItselfIsRefused) {
  const std::string ssh = root + "/home/.ssh";
  std::ofstream(ssh + "/.hidden-key") << "k";
  scope->allow_directory(root + "/home");
  scope->allow_directory(ssh);
  for (const std::string& p : {ssh, ssh + "/", ssh + "/id_rsa", ssh + "/.hidden-key", root + "/home/.SSH"}) {
    EXPECT_EQ(call("plugin:fs|read_dir", {{"path", p}}), "error: forbidden path: " + p) << p;
    EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", p}}), "error: forbidden path: " + p) << p;
    EXPECT_EQ(call("plugin:fs|stat", {{"path", p}}), "error: forbidden path: " + p) << p;
  }
  EXPECT_EQ(call("plugin:fs|remove", {{"path", ssh}, {"options", {{"recursive", true}}}}), "error: forbidden path: " + ssh);
  EXPECT_TRUE(fs::exists(ssh + "/id_rsa"));
  // Home itself stays readable, without the denied folder's contents.
  EXPECT_EQ(call("plugin:fs|read_dir", {{"path", root + "/home"}}).rfind("[", 0), 0u);
}

TEST_F(PluginTest, PathCommands) {
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 15}}),
            "\"" + root + "/home/.local/share/io.tandu.velmo-agent\"");
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "Home"}, {"path", "x/y"}}),
            "\"" + root + "/home/x/y\"");
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 99}}), "error: unknown base directory: 99");
  EXPECT_EQ(call("plugin:path|join", {{"paths", {"/a", "b"}}}), "\"/a/b\"");
  EXPECT_EQ(call("plugin:path|is_absolute", {{"path", "a/b"}}), "false");
  EXPECT_EQ(call("plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}), "\"b\"");
}

TEST_F(PluginTest, BaseDirectoriesFromTheEnvironment) {
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "Runtime"}}), "\"" + root + "/run\"");
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "Executable"}, {"path", "x"}}),
            "\"" + root + "/bin/x\"");
  // Only absolute values count; without them the runtime folder is unavailable, the bin folder the default.
  environment = environment_with({{"XDG_RUNTIME_DIR", "run"}, {"XDG_BIN_HOME", "bin"}});
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "Runtime"}}),
            "error: base directory Runtime is not available");
  EXPECT_EQ(call("plugin:fs|exists", {{"path", "a"}, {"options", {{"baseDir", 22}}}}),
            "error: base directory Runtime is not available");
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 19}}), "\"" + root + "/home/.local/bin\"");

  // The user's own folders follow the given environment as the program's do.
  environment = environment_with({{"XDG_CACHE_HOME", root + "/c"}, {"XDG_CONFIG_HOME", root + "/k"}, {"TMPDIR", root + "/t"}});
  const struct {
    int directory;
    std::string path;
  } cases[] = {
      {2, root + "/c"}, {3, root + "/k"}, {4, root + "/home/.local/share"}, {5, root + "/home/.local/share"},
      {12, root + "/t"}, {20, root + "/home/.local/share/fonts"}, {16, root + "/c/io.tandu.velmo-agent"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", c.directory}}), dump_json(Json(c.path))) << c.directory;
  environment = environment_with({{"TMPDIR", "relative"}});
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 12}}), "\"/tmp\"");
}

TEST_F(PluginTest, EventsReachTheApplication) {
  EXPECT_EQ(call("plugin:event|emit", {{"event", "my-event"}, {"payload", {{"b", 1}, {"a", 2}}}}), "null");
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "orvu-overlay"}, {"event", "x:y"}}), "null");
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "z"}}),
            "null");
  ASSERT_EQ(app.events.size(), 3u);
  EXPECT_EQ(app.events[0].target, "*");
  EXPECT_EQ(dump_json(app.events[0].payload), R"({"a":2,"b":1})");
  EXPECT_EQ(app.events[1].target, "orvu-overlay");
  EXPECT_TRUE(app.events[1].payload.is_null());
  EXPECT_EQ(app.events[2].target, "main");
  EXPECT_EQ(call("plugin:event|emit", {{"event", "bad name"}}),
            "error: invalid event name `bad name`: only alphanumeric, '-', '/', ':' and '_' are permitted");
  auto id1 = call("plugin:event|listen", {{"event", "menu:zoom_in"}});
  auto id2 = call("plugin:event|listen", {{"event", "menu:zoom_in"}});
  EXPECT_NE(id1, id2);
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "menu:zoom_in"}, {"eventId", std::stoi(id1)}}), "null");
}

TEST_F(PluginTest, FactsAndLinks) {
  EXPECT_EQ(call("plugin:os|platform", Json::object()), "\"linux\"");
  EXPECT_NE(call("plugin:os|arch", Json::object()), "\"\"");
  EXPECT_EQ(call("plugin:app|name", Json::object()), "\"Velmo Agent\"");
  EXPECT_EQ(call("plugin:app|version", Json::object()), "\"1.8.72\"");
  EXPECT_EQ(call("plugin:app|identifier", Json::object()), "\"io.tandu.velmo-agent\"");
  EXPECT_EQ(call("plugin:app|shell_version", Json::object()), "\"2.50.6\"");
  EXPECT_EQ(call("plugin:deep-link|get_current", Json::object()), "null");
  links = {"velmo://bind?token=t"};
  EXPECT_EQ(call("plugin:deep-link|get_current", Json::object()), R"(["velmo://bind?token=t"])");
  EXPECT_EQ(call("plugin:dialog|open", Json::object()), "unhandled");  // the desktop shell's
}

}  // namespace
}  // namespace velmo::plugins
