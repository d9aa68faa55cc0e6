// The capability table: which built-in commands which windows may call, and the http and fs
// scopes that bound them.
#include "config/capabilities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace velmo::config {
namespace {

namespace fs = std::filesystem;

const CapabilityTable& table() {
  static const CapabilityTable t = build_capability_table();
  return t;
}

TEST(CapabilityTable, HoldsTheGrantedFamiliesWithTheirCounts) {
  std::map<std::string, int> per_family;
  for (const auto& [key, grants] : table().allowed) {
    auto k = split_plugin_key(key);
    ASSERT_TRUE(k) << key;
    ++per_family[k->family];
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& g = grants[0];
    EXPECT_EQ(g.origin, OriginKind::Local) << key;
    EXPECT_EQ(g.windows, (std::vector<std::string>{"main", "orvu-overlay"})) << key;
    EXPECT_TRUE(g.webviews.empty()) << key;
    EXPECT_EQ(g.scope_id.has_value(), k->family == "http") << key;
  }
  const std::map<std::string, int> expected = {
      {"app", 8},   {"deep-link", 1}, {"dialog", 3},  {"event", 4},  {"fs", 13},     {"global-shortcut", 4},
      {"http", 5},  {"image", 5},     {"menu", 22},   {"notification", 16}, {"os", 3}, {"path", 8},
      {"process", 2}, {"resources", 1}, {"shell", 1}, {"tray", 12},  {"updater", 4}, {"webview", 4},
      {"window", 38}};
  EXPECT_EQ(per_family, expected);
  EXPECT_EQ(table().size(), 154u);
  EXPECT_TRUE(table().denied.empty());
}

TEST(CapabilityTable, HttpScopeIdsAndRules) {
  const std::map<std::string, uint64_t> ids = {{"plugin:http|fetch", 1},
                                               {"plugin:http|fetch_cancel", 2},
                                               {"plugin:http|fetch_send", 3},
                                               {"plugin:http|fetch_read_body", 4},
                                               {"plugin:http|fetch_cancel_body", 5}};
  for (const auto& [key, id] : ids) EXPECT_EQ(table().allowed.at(key)[0].scope_id, id) << key;
  ASSERT_EQ(table().command_scopes.size(), 5u);
  for (const auto& [id, rules] : table().command_scopes) {
    EXPECT_EQ(rules.allow, (std::vector<std::string>{"https://*", "https://*:*"}));
    EXPECT_TRUE(rules.deny.empty());
  }
  ASSERT_EQ(table().global_scopes.size(), 1u);
  const ScopeRules& fsr = table().global_scopes.at("fs");
  EXPECT_EQ(fsr.allow, (std::vector<std::string>{"$HOME/**", "$APPDATA/**", "$APPCONFIG/**", "$APPLOCALDATA/**",
                                                 "$DOCUMENT/**", "$DOWNLOAD/**", "$DESKTOP/**"}));
  EXPECT_EQ(fsr.deny,
            (std::vector<std::string>{"$HOME/.ssh/**", "$HOME/.aws/**", "$HOME/.gnupg/**", "$HOME/.config/gh/**"}));
}

TEST(CapabilityTable, AdmissionByLabelCaseAndOrigin) {
  struct Case {
    const char* key;
    const char* label;
    bool local;
    bool admitted;
  };
  const Case cases[] = {
      {"plugin:fs|read_text_file", "main", true, true},
      {"plugin:fs|read_text_file", "orvu-overlay", true, true},
      {"plugin:fs|read_text_file", "Main", true, false},
      {"plugin:fs|read_text_file", "main ", true, false},
      {"plugin:fs|read_text_file", "settings", true, false},
      {"plugin:fs|read_text_file", "", true, false},
      {"plugin:fs|read_text_file", "main", false, false},  // a page the program does not serve
      {"plugin:os|platform", "main", true, true},
      {"plugin:FS|read_text_file", "main", true, false},
      {"plugin:fs|read_text_file ", "main", true, false},
      {"fs|read_text_file", "main", true, false},
      {"plugin:fs|rename", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:window|create", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:app|shell_version", "main", true, true},
  };
  for (const Case& c : cases) {
    auto grants = admit(table(), c.key, Caller{c.label, c.label, c.local});
    EXPECT_EQ(!grants.empty(), c.admitted) << c.key << " from " << c.label << " local=" << c.local;
  }
}

TEST(CapabilityTable, NoUngrantedCommandIsAdmitted) {
  EXPECT_EQ(ungranted_commands().size(), 39u + 14u + 7u + 3u + 14u + 1u + 4u + 4u);
  for (const auto& key : ungranted_commands()) {
    EXPECT_EQ(table().allowed.count(key), 0u) << key;
    EXPECT_TRUE(admit(table(), key, Caller{"main", "main", true}).empty()) << key;
  }
}

TEST(CapabilityTable, DenyEntriesWinOverGrants) {
  CapabilityTable t = build_capability_table();
  CommandGrant g;
  g.windows = {"orvu-*"};
  t.denied["plugin:os|platform"].push_back(g);
  EXPECT_TRUE(admit(t, "plugin:os|platform", Caller{"orvu-overlay", "orvu-overlay", true}).empty());
  EXPECT_FALSE(admit(t, "plugin:os|platform", Caller{"main", "main", true}).empty());
}

TEST(LabelGlob, StarAndQuestionMarkWithCaseSignificant) {
  EXPECT_TRUE(label_glob_match("main", "main"));
  EXPECT_FALSE(label_glob_match("main", "MAIN"));
  EXPECT_TRUE(label_glob_match("orvu-*", "orvu-overlay"));
  EXPECT_TRUE(label_glob_match("*", ""));
  EXPECT_TRUE(label_glob_match("ma?n", "maIn"));
  EXPECT_FALSE(label_glob_match("ma?n", "man"));
}

TEST(HttpScope, HttpsOnAnyHostPortAndPathOnly) {
  auto grants = admit(table(), "plugin:http|fetch", Caller{"main", "main", true});
  ASSERT_EQ(grants.size(), 1u);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"https://example.com/", true},
      {"https://api.example.com:8443/v1/chat?x=1&y=2#frag", true},
      {"https://example.com:443/a", true},
      {"HTTPS://Example.COM/Path", true},
      {"https://user:pw@example.com/", true},
      {"https://127.0.0.1:11434/api", true},
      {"http://example.com/", false},
      {"http://127.0.0.1:11434", false},
      {"http://localhost:1234/v1/models", false},
      {"http://127.0.0.1:8080/", false},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"wss://example.com/socket", false},
      {"not a url", false},
      {"", false},
      {"https://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_allowed(table(), grants, "http", c.url), c.allowed) << c.url;
  // Without the grant's scope nothing is admitted.
  EXPECT_FALSE(url_allowed(table(), {}, "http", "https://example.com/"));
}

TEST(HttpScope, PatternComponents) {
  EXPECT_TRUE(url_pattern_match("https://*", "https://a.b/c"));
  EXPECT_FALSE(url_pattern_match("https://*", "https://a.b:8443/c"));
  EXPECT_TRUE(url_pattern_match("https://*:*", "https://a.b:8443/c"));
  EXPECT_TRUE(url_pattern_match("https://*.example.com/api/*", "https://x.example.com/api/v1"));
  EXPECT_FALSE(url_pattern_match("https://*.example.com/api/*", "https://x.example.com/other"));
}

TEST(PathGlob, MatchingRules) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/home/u/**", "/home/u/a", true},
      {"/home/u/**", "/home/u/a/b/c.txt", true},
      {"/home/u/**", "/home/u", false},  // the folder itself is not beneath itself
      {"/home/u/**", "/home/u/", false},
      {"/home/u/**", "/home/uu/a", false},
      {"/home/u/**", "/home", false},
      {"/home/u/**", "/home/u/.ssh", false},  // no wildcard matches a hidden name
      {"/home/u/**", "/home/u/.ssh/id_rsa", false},
      {"/home/u/**", "/home/u/p/.git/config", false},
      {"/home/u/**", "/home/u/p/a.b/c", true},
      {"/home/u/*", "/home/u/a", true},
      {"/home/u/*", "/home/u/a/b", false},  // "*" stays in one component
      {"/home/u/*", "/home/u/.profile", false},
      {"/home/u/.*", "/home/u/.profile", true},
      {"/home/u/*.txt", "/home/u/NOTES.TXT", true},  // ASCII case is ignored
      {"/home/u/.ssh/**", "/home/u/.ssh/id_rsa", true},
      {"/home/u/.ssh/**", "/home/u/.SSH/id_rsa", true},
      {"/home/u/.ssh/**", "/home/u/.ssh/keys/.hidden", false},
      {"/home/u/**/x", "/home/u/x", true},
      {"/home/u/**/x", "/home/u/a/b/x", true},
      {"/home/u/a?c", "/home/u/abc", true},
      {"/home/u/a?c", "/home/u/a/c", false},
      {"/home/u/[ab]c", "/home/u/Bc", true},
      {"/home/u/[!ab]c", "/home/u/cc", true},
      {"/home/u/[!ab]c", "/home/u/ac", false},
      {"/home/u/\\*", "/home/u/*", true},
      {"/home/u/\\*", "/home/u/a", false},
      {"/home/\\[x\\]/**", "/home/[x]/f", true},
      {"/home//u/**", "/home/u//a", true},
      {"relative/**", "/relative/a", false},
      {"/home/u/**", "relative", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_glob_match(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
}

TEST(PathGlob, EscapedFoldersMatchLiterally) {
  EXPECT_EQ(glob_escape("/a/[b]*?\\"), "/a/\\[b\\]\\*\\?\\\\");
  EXPECT_TRUE(path_glob_match(glob_escape("/tmp/we[i]rd*") + "/**", "/tmp/we[i]rd*/file"));
  EXPECT_FALSE(path_glob_match(glob_escape("/tmp/we[i]rd*") + "/**", "/tmp/weirdo/file"));
}

TEST(PathVarsExpansion, LeadingVariableOnly) {
  PathVars v;
  v.home = "/home/u";
  v.app_data = "/home/u/.local/share/io.tandu.velmo-agent";
  EXPECT_EQ(expand_pattern("$HOME/**", v), "/home/u/**");
  EXPECT_EQ(expand_pattern("$APPDATA/previews/**", v), "/home/u/.local/share/io.tandu.velmo-agent/previews/**");
  EXPECT_EQ(expand_pattern("/abs/**", v), "/abs/**");
  EXPECT_FALSE(expand_pattern("$DOCUMENT/**", v).has_value());  // unknown folder: unusable
  EXPECT_FALSE(expand_pattern("$NOPE/**", v).has_value());
  v.home = "/home/we*rd";
  EXPECT_EQ(expand_pattern("$HOME/**", v), "/home/we\\*rd/**");
}

TEST(NormalizePath, Lexical) {
  EXPECT_EQ(normalize_path("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(normalize_path("/../.."), "/");
  EXPECT_EQ(normalize_path("/"), "/");
}

// A home folder with real files, links and a folder outside it.
class FsScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-fsscope-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = fs::canonical(tmpl).string();
    home = root + "/home";
    docs = root + "/docs";
    outside = root + "/outside";
    for (const auto& d : {home + "/.ssh", home + "/projects/app", docs, outside, home + "/.config/gh"})
      fs::create_directories(d);
    touch(home + "/.ssh/id_rsa");
    touch(home + "/.bashrc");
    touch(home + "/projects/app/main.c");
    touch(docs + "/report.txt");
    touch(outside + "/secret.txt");
    fs::create_directory_symlink(outside, home + "/link-out");
    fs::create_symlink(outside + "/new-file", home + "/dangling");
    fs::create_symlink(home + "/.ssh/id_rsa", home + "/innocent");
    vars.home = home;
    vars.document = docs;
    vars.app_data = home + "/.local/share/io.tandu.velmo-agent";
  }
  void TearDown() override { fs::remove_all(root); }
  static void touch(const std::string& p) { std::ofstream(p) << "x"; }
  FsScope scope() const { return FsScope(table().global_scopes.at("fs"), vars); }

  std::string root, home, docs, outside;
  PathVars vars;
};

TEST_F(FsScopeTest, AllowAndDenyTable) {
  FsScope s = scope();
  struct Case {
    std::string path;
    bool admitted;
  };
  const Case cases[] = {
      {home + "/projects/app/main.c", true},
      {home + "/projects/app/new.c", true},      // a new file, checked where it would be
      {home + "/projects/newdir/a/b.txt", true},
      {docs + "/report.txt", true},
      {root + "/DOCS/report.txt", true},           // other letter case of an allowed folder
      {home + "/.bashrc", false},                  // a dot-file no deny entry names
      {home + "/.ssh/id_rsa", false},
      {home + "/.SSH/id_rsa", false},
      {home + "/.config/gh/hosts.yml", false},
      {outside + "/secret.txt", false},
      {"/etc/passwd", false},
      {home, false},
      {home + "/link-out/secret.txt", false},      // a link out of the scope
      {home + "/link-out/brand-new.txt", false},   // a new file through that link
      {home + "/dangling", false},                 // a dangling link pointing outside
      {home + "/innocent", false},                 // a link to a denied file
      {home + "/projects/../../outside/secret.txt", false},
      {home + "/projects/nothere/../../../outside/x", false},
      {"relative/path.txt", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(s.check(c.path).has_value(), c.admitted) << c.path;
}

TEST_F(FsScopeTest, RunTimeAdditionsNeverBeatDenyEntries) {
  FsScope s = scope();
  EXPECT_FALSE(s.check(outside + "/secret.txt"));
  s.allow_directory(outside);
  EXPECT_TRUE(s.check(outside + "/secret.txt"));
  EXPECT_TRUE(s.check(outside));
  // Home and even the .ssh folder added at run time: the table's deny entry still wins.
  s.allow_directory(home);
  s.allow_directory(home + "/.ssh");
  EXPECT_FALSE(s.check(home + "/.ssh/id_rsa"));
  // A deny entry covers the folder it names, and hidden names beneath it.
  EXPECT_FALSE(s.check(home + "/.ssh"));
  EXPECT_FALSE(s.check(home + "/.ssh/.hidden"));
  s.allow_directory(home + "/.config");
  EXPECT_FALSE(s.check(home + "/.config/gh"));
  EXPECT_TRUE(s.check(home + "/.config/other"));
  EXPECT_TRUE(s.check(home));
  // A file picked in a dialog is admitted alone, not its neighbours.
  FsScope t = scope();
  t.allow_file(outside + "/secret.txt");
  EXPECT_TRUE(t.check(outside + "/secret.txt"));
  EXPECT_FALSE(t.check(outside + "/other.txt"));
  // A non-recursive folder admits its direct entries only.
  FsScope u = scope();
  fs::create_directories(outside + "/sub");
  u.allow_directory(outside, false);
  EXPECT_TRUE(u.check(outside + "/secret.txt"));
  EXPECT_FALSE(u.check(outside + "/sub/deeper.txt"));
}

TEST_F(FsScopeTest, AdditionsAndChecksFromSeveralThreads) {
  FsScope s = scope();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) {
        s.allow_directory(outside + "/t" + std::to_string(i) + "-" + std::to_string(j));
        (void)s.check(outside + "/t0-0/file");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(s.check(outside + "/t3-199/file"));
}

}  // namespace
}  // namespace velmo::config
