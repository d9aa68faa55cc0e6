// Project listing rules and the scaffolds' files, compared with golden files byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "project/project.hpp"
#include "support/command_test.hpp"
#include "support/temp_dir.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}
void write(const fs::path& p, const std::string& text, long mtime = 1700000000) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  struct utimbuf t{mtime, mtime};
  ::utime(p.c_str(), &t);
}

class ProjectTest : public CommandTest {
 protected:
  void SetUp() override { project::register_project_commands(table); }
  std::vector<std::string> listed(const std::string& root, int limit = 4000) {
    std::vector<std::string> out;
    for (auto& e : call("list_project_files", {{"path", root}, {"limit", limit}})) out.push_back(e["path"]);
    return out;
  }
  TempDir tmp{"velmo-project"};
};

TEST_F(ProjectTest, ListingSkipsIgnoredHiddenLinkedAndTooDeepEntries) {
  const fs::path r = tmp.path;
  write(r / ".env", "root dot file is listed", 1700000005);
  write(r / "src/.env", "hidden below the root");
  write(r / "node_modules/x.js", "");
  write(r / "src/node_modules/y.js", "");
  write(r / "Build/kept.txt", "", 1700000004);
  write(r / ".git/config", "");
  write(r / ".github/ci.yml", "", 1700000003);
  write(r / "ios/Pods/p.h", "");
  write(r / "back\\slash.txt", "", 1700000002);
  fs::create_symlink(r / "Build", r / "link_dir");
  fs::create_symlink(r / ".env", r / "link_file");
  std::string deep = "d";
  for (int i = 1; i < 12; ++i) deep += "/d";
  write(r / deep / "at12.txt", "", 1700000001);  // folder at depth 12: read
  write(r / deep / "d/at13.txt", "");            // folder at depth 13: not opened
  write(r / "a.txt", "", 1700000001);
  write(r / "b.txt", "", 1700000001);

  auto files = listed(r.string());
  std::vector<std::string> expect_first = {".env", "Build/kept.txt", ".github/ci.yml", "back/slash.txt"};
  ASSERT_GE(files.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + 4), expect_first);
  auto has = [&](const std::string& p) { return std::find(files.begin(), files.end(), p) != files.end(); };
  EXPECT_TRUE(has(deep + "/at12.txt"));
  EXPECT_FALSE(has(deep + "/d/at13.txt"));
  for (auto p : {"src/.env", "node_modules/x.js", "src/node_modules/y.js", ".git/config", "ios/Pods/p.h", "link_dir/kept.txt", "link_file"})
    EXPECT_FALSE(has(p)) << p;
  EXPECT_EQ(files.size(), 7u);
  // Equal times keep the walk order among themselves (stable sort).
  auto obj = call("list_project_files", {{"path", r.string()}, {"limit", 0}})[0];
  EXPECT_EQ(obj.dump(), R"({"path":".env","mtimeUnix":1700000005,"size":23})");

  EXPECT_EQ(call_error("list_project_files", {{"path", tmp.str("missing")}, {"limit", 1}}),
            "path doesn't exist: " + tmp.str("missing"));
  EXPECT_TRUE(listed(tmp.str("a.txt")).empty());  // a file root lists nothing
}

TEST_F(ProjectTest, ListingLimitsAreClamped) {
  for (int i = 0; i < 120; ++i) write(tmp.path / ("f" + std::to_string(i)), "");
  EXPECT_EQ(listed(tmp.str(), 0).size(), 50u);
  EXPECT_EQ(listed(tmp.str(), 100).size(), 100u);
  EXPECT_EQ(listed(tmp.str(), 100000).size(), 120u);
}

TEST_F(ProjectTest, EveryTemplateWritesItsGoldenFiles) {
  const fs::path golden = fs::path(VELMO_SOURCE_DIR) / "tests/project/golden";
  for (auto t : {"empty", "custom", "python-fastapi", "vite-react", "rust-cli", "flutter"}) {
    SCOPED_TRACE(t);
    const std::string dir = tmp.str(std::string("p/") + t + "/");  // trailing slash: answered canonical
    auto root = call("create_project_folder", {{"name", "my-app.beta"}, {"path", dir}, {"template", t},
                                               {"gitInit", false}, {"commitMsg", ""}, {"stackHints", {"React 18", "Vite"}}});
    EXPECT_EQ(root, fs::canonical(dir).string());
    size_t expected = 0;
    for (auto& e : fs::recursive_directory_iterator(golden / t)) {
      if (!e.is_regular_file()) continue;
      ++expected;
      auto rel = fs::relative(e.path(), golden / t);
      EXPECT_EQ(read(fs::path(dir) / rel), read(e.path())) << rel;
    }
    size_t written = 0;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) ++written;
    EXPECT_EQ(written, expected);
    // A second run writes nothing anew and appends no block twice.
    call("create_project_folder", {{"name", "other"}, {"path", dir}, {"template", t}, {"gitInit", false},
                                   {"commitMsg", ""}, {"stackHints", Json::array()}});
    EXPECT_EQ(read(fs::path(dir) / ".gitignore"), read(golden / t / ".gitignore"));
    EXPECT_EQ(read(fs::path(dir) / "README.md"), read(golden / t / "README.md"));
  }
}

// An appended block is a line feed, the block's lines each with its line feed, and one more line
// feed: the file ends with an empty line.
TEST_F(ProjectTest, AnAppendedIgnoreBlockEndsWithAnEmptyLine) {
  const std::string dir = tmp.str("ignored");
  write(fs::path(dir) / ".gitignore", "x\n");
  call("create_project_folder", {{"name", "n"}, {"path", dir}, {"template", "rust-cli"}, {"gitInit", false},
                                 {"commitMsg", ""}, {"stackHints", Json::array()}});
  EXPECT_EQ(read(fs::path(dir) / ".gitignore"), "x\n\n# Rust\ntarget/\nCargo.lock\n**/*.rs.bk\n\n");
}

TEST_F(ProjectTest, ScaffoldKeepsFilesEscapesNamesAndCommits) {
  const std::string dir = tmp.str("q");
  write(fs::path(dir) / "README.md", "mine\n");
  write(fs::path(dir) / ".gitignore", "x\n# Node\nnode_modules/\ndist/\n.cache/\n.parcel-cache/\n*.tsbuildinfo\n.next/\n");
  call("create_project_folder", {{"name", "a\"b\\c"}, {"path", dir}, {"template", {{"vite-react", nullptr}}},
                                 {"gitInit", false}, {"commitMsg", ""}, {"stackHints", Json::array()}});
  EXPECT_EQ(read(fs::path(dir) / "README.md"), "mine\n");
  EXPECT_EQ(read(fs::path(dir) / ".gitignore").substr(0, 2), "x\n");
  EXPECT_EQ(read(fs::path(dir) / ".gitignore").size(), 73u);  // block present: nothing appended
  // The name stays a valid JSON string.
  auto pkg = Json::parse(read(fs::path(dir) / "package.json"));
  EXPECT_EQ(pkg["name"], "a\"b\\c");
  call("create_project_folder", {{"name", "q\"x"}, {"path", tmp.str("r")}, {"template", "rust-cli"},
                                 {"gitInit", false}, {"commitMsg", ""}, {"stackHints", Json::array()}});
  EXPECT_NE(read(tmp.path / "r/Cargo.toml").find("name = \"q\\\"x\"\n"), std::string::npos);

  EXPECT_NE(call_error("create_project_folder", {{"name", "n"}, {"path", dir}, {"template", "Flutter"}, {"gitInit", false},
                                                 {"commitMsg", ""}, {"stackHints", Json::array()}})
                .find("unknown variant `Flutter`"),
            std::string::npos);

  for (auto [k, v] : {std::pair{"GIT_AUTHOR_NAME", "Ada"}, {"GIT_AUTHOR_EMAIL", "ada@example.invalid"},
                      {"GIT_COMMITTER_NAME", "Ada"}, {"GIT_COMMITTER_EMAIL", "ada@example.invalid"}})
    ::setenv(k, v, 1);
  const std::string g = tmp.str("g");
  call("create_project_folder", {{"name", "g"}, {"path", g}, {"template", "empty"}, {"gitInit", true},
                                 {"commitMsg", ""}, {"stackHints", Json::array()}});
  EXPECT_EQ(read(fs::path(g) / ".git/HEAD"), "ref: refs/heads/main\n");
  // A second run has nothing to commit: still answered.
  EXPECT_EQ(call("create_project_folder", {{"name", "g"}, {"path", g}, {"template", "empty"}, {"gitInit", true},
                                           {"commitMsg", ""}, {"stackHints", Json::array()}}),
            fs::canonical(g).string());
}

// The name and the stack hints only become file contents: a NUL in them is written as it is (and
// escaped where the file format asks). The path and the commit message still refuse one.
TEST_F(ProjectTest, NulBytesOfTheNameAndHintsReachTheFiles) {
  const std::string dir = tmp.str("n");
  const std::string name("a\0b", 3), hint("x\0y", 3);
  call("create_project_folder", {{"name", name}, {"path", dir}, {"template", "vite-react"}, {"gitInit", false},
                                 {"commitMsg", ""}, {"stackHints", {hint}}});
  EXPECT_EQ(read(fs::path(dir) / "README.md"), "# " + name + "\n\nCreated with Tarvo.\n\n## Stack\n\n- " + hint + "\n\n");
  EXPECT_EQ(Json::parse(read(fs::path(dir) / "package.json"))["name"], name);
  const auto args = [&](const std::string& path, const std::string& msg) {
    return Json{{"name", "n"}, {"path", path}, {"template", "empty"}, {"gitInit", false}, {"commitMsg", msg},
                {"stackHints", Json::array()}};
  };
  EXPECT_EQ(call_error("create_project_folder", args(dir + std::string("\0x", 2), "")), "path contains a NUL character");
  EXPECT_EQ(call_error("create_project_folder", args(dir, std::string("m\0", 2))), "commitMsg contains a NUL character");
}

}  // namespace
}  // namespace velmo::testing
