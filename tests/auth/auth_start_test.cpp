// Starting a browser sign-in with the fake process runner: the browser is asked for the sign-in
// address, and a browser that cannot start is the command's failure.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <regex>

#include "auth/credentials.hpp"
#include "auth/fake_account_service.hpp"
#include "auth/pending_handshake.hpp"
#include "auth_cmd/commands.hpp"
#include "command/run_stop.hpp"
#include "platform/secret_store.hpp"
#include "support/command_test.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

constexpr const char* kBase = "http://127.0.0.1:9";

class AuthStartTest : public CommandTest {
 protected:
  void SetUp() override {
    auth_cmd::register_auth_commands(table);
    state.emplace<auth::PendingHandshake>();
    platform.secrets = keyring;
    platform.env = platform::fixed_environment({{"HOME", home.str()}, {"VELMO_ACCOUNT_ORIGIN", kBase}});
  }

  // The one address the browser was asked to show.
  std::string opened_url() {
    auto asked = fakes->runner->asked();
    EXPECT_EQ(asked.size(), 1u);
    if (asked.size() != 1 || asked[0].size() != 2) return "";
    EXPECT_EQ(asked[0][0], "xdg-open");
    return asked[0][1];
  }

  // Answers the attempt's callback server with its own state, so its server and waiter end, and
  // answers the payload of the waiter's event.
  OJson finish_attempt(const std::string& url) {
    std::smatch port, st;
    if (!std::regex_search(url, port, std::regex("[?&]port=([0-9]+)")) ||
        !std::regex_search(url, st, std::regex("[?&]state=([^&]+)"))) {
      ADD_FAILURE() << "no port or state in " << url;
      return nullptr;
    }
    httplib::Client c("127.0.0.1", std::stoi(port[1].str()));
    auto r = c.Get("/cb?code=C&state=" + st[1].str());
    EXPECT_TRUE(r && r->status == 200);
    OJson payload;
    const bool seen = testing::wait_until([&] {
      std::lock_guard lk(app.mu);
      for (auto& e : app.events)
        if (e.name == "auth-callback") {
          payload = e.payload;
          return true;
        }
      return false;
    });
    if (!seen) ADD_FAILURE() << "no auth-callback event";
    return seen ? payload : OJson(nullptr);
  }

  TempDir home{"velmo-auth-start"};
  std::shared_ptr<platform::FakeSecretStore> keyring = std::make_shared<platform::FakeSecretStore>();
};

TEST_F(AuthStartTest, TheBrowserIsAskedForTheSignInAddress) {
  fakes->runner->start_script = [](const platform::SpawnSpec&) -> std::optional<platform::Started> {
    return platform::Started{4242, std::nullopt, nullptr};
  };
  OJson answer = call("auth_start");
  const std::string url = opened_url();
  EXPECT_EQ(answer["auth_url"], url);
  EXPECT_EQ(url.rfind(std::string(kBase) + "/auth/desktop/start?", 0), 0u) << url;
  EXPECT_NE(url.find("port=" + std::to_string(answer["port"].get<int>()) + "&"), std::string::npos) << url;
  EXPECT_EQ(finish_attempt(url), OJson::parse(R"({"code":"C","ok":true})"));
}

TEST_F(AuthStartTest, ABrowserThatCannotStartFailsTheCommand) {
  fakes->runner->start_script = [](const platform::SpawnSpec&) -> std::optional<platform::Started> {
    return platform::Started{std::nullopt, "No such file or directory", nullptr};
  };
  EXPECT_EQ(call_error("auth_start"), "failed to open browser: No such file or directory");
  // The attempt's callback server still answers (and so ends) as before.
  EXPECT_EQ(finish_attempt(opened_url()), OJson::parse(R"({"code":"C","ok":true})"));
}

// The run ends while the browser has not come back: the attempt's server stops listening and its
// waiter ends without an event, so the run's end waits for neither (not the quarter of an hour the
// attempt may last).
TEST_F(AuthStartTest, ASignInInProgressAtShutdownEndsCleanly) {
  fakes->runner->start_script = [](const platform::SpawnSpec&) -> std::optional<platform::Started> {
    return platform::Started{4242, std::nullopt, nullptr};
  };
  OJson answer = call("auth_start");
  const int port = answer["port"].get<int>();
  EXPECT_GE(state.threads().running(), 2u);

  state.threads().stop_all();
  EXPECT_EQ(state.threads().running(), 0u);
  {
    std::lock_guard lk(app.mu);
    for (auto& e : app.events) EXPECT_NE(e.name, "auth-callback");
  }
  httplib::Client c("127.0.0.1", port);
  EXPECT_FALSE(c.Get("/cb?code=C&state=x")) << "the callback port still listens";
  // A run that is ending starts no new attempt.
  EXPECT_EQ(call_error("auth_start"), "sign-in could not start: no thread for its callback");
}

TEST_F(AuthStartTest, TheAccessTokenBelongsToTheRunThatSignedIn) {
  FakeAccountService svc;
  platform.env = platform::fixed_environment({{"HOME", home.str()}, {"VELMO_ACCOUNT_ORIGIN", svc.base()}});
  svc.script("/auth/desktop/token", 200, R"({"access":"ACCESS-1","refresh":"REFRESH-2","profile":{}})");
  command::ManagedState other;
  auto current_in = [&](command::ManagedState& run) {
    ArgReader a(Json::object(), "auth_current_access_token");
    command::CallContext ctx{app, run, platform};
    return table.find("auth_current_access_token")->fn(a, ctx);
  };

  call("auth_complete", {{"code", "c"}, {"verifier", "v"}, {"deviceId", "d"}});
  EXPECT_EQ(call("auth_current_access_token"), "ACCESS-1");
  EXPECT_EQ(current_in(other), "");
  call("auth_signout");
  EXPECT_EQ(call("auth_current_access_token"), "");
}

// A keyring that never answers held every account command for D-Bus's 25 s per question, the end
// of the program with them, and then answered as if nothing were stored: "anonymous", no session,
// signed out, or a new device id (sign-in then went on to open the browser). Quitting ends their
// keyring calls: each answers the quitting text and nothing is started on its behalf.
TEST_F(AuthStartTest, QuittingEndsCommandsWaitingOnASilentKeyring) {
  keyring->set_silent(true);
  const std::vector<std::pair<std::string, Json>> calls = {
      {"auth_status", Json::object()},
      {"auth_start", Json::object()},
      {"auth_refresh_session", Json::object()},
      {"auth_signout", Json::object()},
      {"auth_try_implicit_bind", Json::object()},
      {"ui_secret_get", {{"name", "sync.key"}}},
      {"ui_secret_set", {{"name", "sync.key"}, {"value", "v"}}},
      {"ui_secret_set", {{"name", "sync.key"}, {"value", nullptr}}},
  };
  std::vector<std::future<std::string>> answers;
  for (const auto& c : calls)
    answers.push_back(std::async(std::launch::async, [this, c] { return call_error(c.first, c.second); }));
  ASSERT_TRUE(wait_until([&] { return keyring->waiting() == static_cast<int>(calls.size()); }));
  state.service<command::RunStopSource>().quit();
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(answers[i].get(), kQuittingText) << calls[i].first;
  EXPECT_TRUE(fakes->runner->asked().empty()) << "a browser was opened";
  EXPECT_EQ(state.threads().running(), 0u);
  // Once quitting, a keyring that answers again is not asked: a new call starts nothing.
  keyring->set_silent(false);
  EXPECT_EQ(call_error("auth_status"), kQuittingText);
  EXPECT_EQ(keyring->size(), 0u);
}

// Signing out while the account service does not answer, then quitting: the user asked to be
// signed out, so the credentials are gone whatever becomes of telling the service.
TEST_F(AuthStartTest, SignOutForgetsTheCredentialsWhenQuittingEndsTheServicesExchange) {
  FakeModelServer silent([](const FakeModelServer::Request&) {
    return FakeModelServer::Script{FakeModelServer::wait_for_close()};
  });
  platform.env = platform::fixed_environment({{"HOME", home.str()}, {"VELMO_ACCOUNT_ORIGIN", silent.url("")}});
  ASSERT_TRUE(keyring->set(auth::kKeyringService, auth::kKeyRefreshToken, "REFRESH-1", {}));
  ASSERT_TRUE(keyring->set(auth::kKeyringService, auth::kKeyDeviceId, "dev1", {}));
  auto out = std::async(std::launch::async, [this] { return call("auth_signout"); });
  ASSERT_TRUE(silent.wait_requests(1, kGenerousWait));
  state.service<command::RunStopSource>().quit();
  EXPECT_TRUE(out.get().is_null());
  EXPECT_EQ(keyring->size(), 0u);
}

}  // namespace
}  // namespace velmo::testing
