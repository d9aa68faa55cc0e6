// Browser sign-in end to end through headless mode, against a fake account service on 127.0.0.1
// and the session's real Secret Service (gnome-keyring).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "auth/fake_account_service.hpp"
#include "support/headless_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

std::string http_get(int port, const std::string& target) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(target);
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

// A stand-in for xdg-open that only records the address it was asked to show.
std::string fake_opener_dir(const TempDir& dir) {
  std::string script = dir.str("xdg-open");
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << dir.str("opened") << "\"\n";
  ::chmod(script.c_str(), 0755);
  return dir.str();
}

TEST(AuthFlow, SignInRefreshAndSignOutThroughHeadlessMode) {
  if (!std::getenv("VELMO_TEST_KEYRING")) GTEST_SKIP() << "no gnome-keyring in this session";
  FakeAccountService svc;
  TempDir bin;
  HeadlessAgent agent({.env = {{"VELMO_ACCOUNT_ORIGIN", svc.base()},
                               {"PATH", fake_opener_dir(bin) + ":" + std::string(std::getenv("PATH"))}}});
  EXPECT_EQ(agent.ok("auth_status", Json::object()), Json::parse(R"({"kind":"anonymous"})"));
  Json start = agent.ok("auth_start", Json::object());
  int port = start["port"].get<int>();
  std::string state = start["state"];
  EXPECT_NE(start["auth_url"].get<std::string>().find("port=" + std::to_string(port) + "&"), std::string::npos);
  EXPECT_EQ(start["auth_url"].get<std::string>().rfind(svc.base() + "/auth/desktop/start?", 0), 0u);

  EXPECT_EQ(http_get(port, "/favicon.ico"), "404 not found");
  std::string page = http_get(port, "/cb?code=THE-CODE&state=" + state);
  EXPECT_NE(page.find("Sign-in complete"), std::string::npos) << page;
  auto ev = agent.wait_event("auth-callback", kGenerousWait);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], Json::parse(R"({"code":"THE-CODE","ok":true})"));

  svc.script("/auth/desktop/token", 200,
             R"({"access":"ACCESS-TOKEN-1","refresh":"REFRESH-TOKEN-1","profile":{"email":"u@example.test"}})");
  Json profile = agent.ok("auth_complete", {{"code", "THE-CODE"}, {"verifier", start["verifier"]},
                                            {"deviceId", start["device_id"]}});
  EXPECT_EQ(profile["email"], "u@example.test");
  EXPECT_EQ(agent.ok("auth_status", Json::object())["kind"], "signed_in");
  EXPECT_EQ(agent.ok("auth_current_access_token", Json::object()), "ACCESS-TOKEN-1");

  svc.script("/auth/desktop/refresh", 200, R"({"access":"ACCESS-TOKEN-2","refresh":"REFRESH-TOKEN-2","profile":{}})");
  EXPECT_EQ(agent.ok("auth_refresh_session", Json::object())["tier"], "free");
  EXPECT_NE(svc.requests().back().body.find("REFRESH-TOKEN-1"), std::string::npos);
  EXPECT_EQ(agent.ok("auth_current_access_token", Json::object()), "ACCESS-TOKEN-2");

  // The interface's own secrets live beside the credentials without touching them.
  EXPECT_TRUE(agent.ok("ui_secret_get", {{"name", "provider.openai"}}).is_null());
  EXPECT_TRUE(agent.ok("ui_secret_set", {{"name", "provider.openai"}, {"value", " sk-123 "}}).is_null());
  EXPECT_EQ(agent.ok("ui_secret_get", {{"name", "provider.openai"}}), " sk-123 ");
  EXPECT_EQ(agent.ok("ui_secret_get", {{"name", "refresh_token"}}), nullptr);
  EXPECT_NE(agent.error("ui_secret_get", {{"name", "Bad Name"}}).find("invalid secret name"), std::string::npos);

  svc.script("/auth/desktop/session", 204, "");
  EXPECT_TRUE(agent.ok("auth_signout", Json::object()).is_null());
  EXPECT_EQ(svc.requests().back().method, "DELETE");
  EXPECT_EQ(agent.ok("auth_status", Json::object()), Json::parse(R"({"kind":"anonymous"})"));
  EXPECT_EQ(agent.ok("auth_current_access_token", Json::object()), "");
  EXPECT_EQ(agent.ok("ui_secret_get", {{"name", "provider.openai"}}), " sk-123 ");
  EXPECT_TRUE(agent.ok("ui_secret_set", {{"name", "provider.openai"}, {"value", nullptr}}).is_null());
  EXPECT_TRUE(agent.ok("ui_secret_get", {{"name", "provider.openai"}}).is_null());
  EXPECT_EQ(agent.finish(), 0);

  // Tokens and codes reach no log line and no output of the program.
  std::string err = agent.stderr_text();
  for (const char* secret : {"THE-CODE", "ACCESS-TOKEN", "REFRESH-TOKEN", "sk-123"})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
}

TEST(AuthFlow, NoSecretServiceIsKeyringUnavailable) {
  HeadlessAgent agent({.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmo-no-bus"}}});
  EXPECT_EQ(agent.error("ui_secret_get", {{"name", "sync.key"}}), "keyring unavailable");
  EXPECT_EQ(agent.error("ui_secret_set", {{"name", "sync.key"}, {"value", "v"}}), "keyring unavailable");
  EXPECT_EQ(agent.ok("auth_status", Json::object()), Json::parse(R"({"kind":"anonymous"})"));
}

// ---- another tool's items beside ours (secret-tool, as a user or a script would) ----------------

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Stores `value` for the refresh token's service and account with secret-tool. Without a schema
// of its own the item replaces ours; with one (another program's) it is written beside ours.
bool foreign_store(const std::string& value, bool own_schema = false) {
  std::string cmd = "secret-tool store --label='another tool' service dev.velmo.desktop account refresh_token";
  if (own_schema) cmd += " xdg:schema org.example.OtherTool";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return false;
  std::fwrite(value.data(), 1, value.size(), p);
  return ::pclose(p) == 0;
}

// The secrets of every item for the refresh token, whatever tool wrote it.
std::vector<std::string> refresh_token_items() {
  std::string all = run_capture("secret-tool search --all service dev.velmo.desktop account refresh_token 2>&1");
  std::vector<std::string> out;
  const std::string key = "secret = ";
  for (size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) {
    size_t end = all.find('\n', at);
    out.push_back(all.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size()));
  }
  return out;
}

void clear_refresh_token_items() {
  (void)std::system("secret-tool clear service dev.velmo.desktop account refresh_token");
}

// Two refreshes in a row, with another tool's item written beside ours before them: the second
// must send the token the first stored, and only that item stays.
TEST(AuthFlow, AnotherToolsKeyringItemBesideOursIsReplacedAndTheNewestTokenSent) {
  if (!std::getenv("VELMO_TEST_KEYRING")) GTEST_SKIP() << "no gnome-keyring in this session";
  clear_refresh_token_items();
  FakeAccountService svc;
  HeadlessAgent agent({.env = {{"VELMO_ACCOUNT_ORIGIN", svc.base()}}});
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The keyring keeps times in whole seconds: the other tool's item is written in a later
    // second than ours (stored by the round before), so it is the newest.
    if (round > 0) {
      const time_t ours_written = std::time(nullptr);
      ASSERT_TRUE(wait_until([&] { return std::time(nullptr) > ours_written; }));
    }
    const std::string foreign = "REFRESH-FOREIGN-" + std::to_string(round);
    ASSERT_TRUE(foreign_store(foreign, round > 0));
    EXPECT_EQ(refresh_token_items().size(), round == 0 ? 1u : 2u);

    const std::string first = "REFRESH-OURS-" + std::to_string(round) + "-A";
    const std::string second = "REFRESH-OURS-" + std::to_string(round) + "-B";
    svc.script("/auth/desktop/refresh", 200, R"({"access":"ACC","refresh":")" + first + R"(","profile":{}})");
    EXPECT_EQ(agent.ok("auth_refresh_session", Json::object())["tier"], "free");
    EXPECT_NE(svc.requests().back().body.find(foreign), std::string::npos) << svc.requests().back().body;
    EXPECT_EQ(refresh_token_items(), std::vector<std::string>{first});

    svc.script("/auth/desktop/refresh", 200, R"({"access":"ACC","refresh":")" + second + R"(","profile":{}})");
    EXPECT_EQ(agent.ok("auth_refresh_session", Json::object())["tier"], "free");
    EXPECT_NE(svc.requests().back().body.find(first), std::string::npos) << svc.requests().back().body;
    EXPECT_EQ(refresh_token_items(), std::vector<std::string>{second});
  }
  EXPECT_TRUE(agent.ok("auth_signout", Json::object()).is_null());
  EXPECT_TRUE(refresh_token_items().empty());
  EXPECT_EQ(agent.finish(), 0);
}

// Each item for the refresh token as secret-tool reports it: its secret and its modified time
// (whole seconds).
struct KeyringItem {
  std::string secret, modified;
};

std::vector<KeyringItem> refresh_token_items_with_times() {
  std::string all = run_capture("secret-tool search --all service dev.velmo.desktop account refresh_token 2>&1");
  std::vector<KeyringItem> out;
  std::istringstream lines(all);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("[/", 0) == 0) out.emplace_back();
    else if (out.empty()) continue;
    else if (line.rfind("secret = ", 0) == 0) out.back().secret = line.substr(9);
    else if (line.rfind("modified = ", 0) == 0) out.back().modified = line.substr(11);
  }
  return out;
}

// The keyring keeps modified times in whole seconds. Another program's item written just after
// ours, in the same second, is the last write: the next refresh sends it as it was written, blanks
// and all, and then only our new item stays.
TEST(AuthFlow, AnotherProgramsKeyringItemWrittenInTheSameSecondAsOursIsTheOneSent) {
  if (!std::getenv("VELMO_TEST_KEYRING")) GTEST_SKIP() << "no gnome-keyring in this session";
  clear_refresh_token_items();
  FakeAccountService svc;
  HeadlessAgent agent({.env = {{"VELMO_ACCOUNT_ORIGIN", svc.base()}}});
  std::string last_written = "  REFRESH SEED  ";
  ASSERT_TRUE(foreign_store(last_written));
  int same_second = 0;
  // A round whose two writes fall on both sides of a second's end does not show the fault; rounds
  // go on until three did.
  for (int round = 0; round < 40 && same_second < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string ours = "REFRESH-OURS-" + std::to_string(round);
    svc.script("/auth/desktop/refresh", 200, R"({"access":"ACC","refresh":")" + ours + R"(","profile":{}})");
    EXPECT_EQ(agent.ok("auth_refresh_session", Json::object())["tier"], "free");
    ASSERT_FALSE(svc.requests().empty());
    auto sent = parse_json(svc.requests().back().body);
    ASSERT_TRUE(sent && sent->contains("refresh")) << svc.requests().back().body;
    EXPECT_EQ((*sent)["refresh"], last_written);
    EXPECT_EQ(refresh_token_items(), std::vector<std::string>{ours});

    last_written = "  REFRESH FOREIGN " + std::to_string(round) + "  ";
    ASSERT_TRUE(foreign_store(last_written, true));
    auto items = refresh_token_items_with_times();
    ASSERT_EQ(items.size(), 2u);
    if (items[0].modified == items[1].modified) ++same_second;
  }
  EXPECT_EQ(same_second, 3);
  svc.script("/auth/desktop/refresh", 200, R"({"access":"ACC","refresh":"REFRESH-LAST","profile":{}})");
  EXPECT_EQ(agent.ok("auth_refresh_session", Json::object())["tier"], "free");
  ASSERT_FALSE(svc.requests().empty());
  auto sent = parse_json(svc.requests().back().body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["refresh"], last_written);
  EXPECT_TRUE(agent.ok("auth_signout", Json::object()).is_null());
  EXPECT_EQ(agent.finish(), 0);
}

// Another tool's empty item and an older installation's token file: the token moves into the
// keyring, the empty item goes, and the file is deleted only once the keyring answers the token.
TEST(AuthFlow, AnEmptyForeignKeyringItemDoesNotLoseTheLegacyFilesToken) {
  if (!std::getenv("VELMO_TEST_KEYRING")) GTEST_SKIP() << "no gnome-keyring in this session";
  clear_refresh_token_items();
  TempDir home;
  const std::string dir = home.str(".velmo-desktop"), file = dir + "/refresh_token.sec";
  ::mkdir(dir.c_str(), 0700);
  std::ofstream(file) << "LEGACY-TOKEN\n";
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(foreign_store(""));
  ASSERT_EQ(refresh_token_items(), std::vector<std::string>{""});
  FakeAccountService svc;  // where the sign-out at the end goes
  {
    HeadlessAgent agent({.env = {{"HOME", home.str()}, {"VELMO_ACCOUNT_ORIGIN", svc.base()}}});
    EXPECT_EQ(agent.ok("auth_status", Json::object())["kind"], "signed_in");
    EXPECT_EQ(refresh_token_items(), std::vector<std::string>{"LEGACY-TOKEN"});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(agent.ok("auth_status", Json::object())["kind"], "signed_in");
    EXPECT_EQ(agent.finish(), 0);
  }
  HeadlessAgent again({.env = {{"HOME", home.str()}, {"VELMO_ACCOUNT_ORIGIN", svc.base()}}});
  EXPECT_EQ(again.ok("auth_status", Json::object())["kind"], "signed_in");
  EXPECT_TRUE(again.ok("auth_signout", Json::object()).is_null());
  EXPECT_EQ(again.ok("auth_status", Json::object()), Json::parse(R"({"kind":"anonymous"})"));
  EXPECT_EQ(again.finish(), 0);
}

// Locks the session's login collection over D-Bus, as a screen lock or the user would. Unlocking
// again needs a prompt; the prompter is kept from showing one (no display for it), so an unlock
// request is dismissed at once, as when the user cancels it.
bool lock_login_keyring() {
  const char* cmd =
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.UpdateActivationEnvironment \"{'DISPLAY': '', 'WAYLAND_DISPLAY': ''}\" "
      ">/dev/null && "
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null";
  return std::system(cmd) == 0;
}

// Runs last in this program: the keyring stays locked.
TEST(AuthFlow, ALockedKeyringIsAnErrorNotAnEmptySecret) {
  if (!std::getenv("VELMO_TEST_KEYRING")) GTEST_SKIP() << "no gnome-keyring in this session";
  HeadlessAgent agent({.env = {{"DISPLAY", ""}}});
  EXPECT_TRUE(agent.ok("ui_secret_set", {{"name", "memory.sync"}, {"value", "THE-SYNC-KEY"}}).is_null());
  EXPECT_EQ(agent.ok("ui_secret_get", {{"name", "memory.sync"}}), "THE-SYNC-KEY");
  ASSERT_TRUE(lock_login_keyring());
  EXPECT_EQ(agent.error("ui_secret_get", {{"name", "memory.sync"}}), "keyring locked");
  // Nothing stored under that name is still no secret, locked or not.
  EXPECT_TRUE(agent.ok("ui_secret_get", {{"name", "provider.none"}}).is_null());
  EXPECT_EQ(agent.error("ui_secret_set", {{"name", "memory.sync"}, {"value", "A-NEW-KEY"}}), "keyring unavailable");
  EXPECT_EQ(agent.finish(), 0);
}

}  // namespace
}  // namespace velmo::testing
