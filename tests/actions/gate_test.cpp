// Approval gates and the UI rate limit.
#include <gtest/gtest.h>

#include <fstream>

#include "actions_fixture.hpp"

namespace velmo {
namespace {

using testing::ActionsTest;

constexpr int64_t kSecond = 1'000'000'000;

class GateTest : public ActionsTest {
 protected:
  action_ops::GateResult action_gate(std::string_view category, const std::optional<std::string>& target,
                                     std::string_view token) {
    return action_ops::action_gate(journal(), kill_switch(), category, target, token);
  }
  action_ops::GateResult ui_action_gate(const std::optional<std::string>& target, std::string_view token) {
    return action_ops::ui_action_gate(journal(), kill_switch(), state.service<action_ops::UiRateLimiter>(), *platform.monotonic, target,
                                      token);
  }
};

TEST_F(GateTest, TokenForms) {
  struct Case {
    std::string token;
    bool passes;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"approve:", true, ""},
      {"approve:anything at all", true, ""},
      {"approve", false, "missing or malformed approval token"},
      {"Approve:x", false, "missing or malformed approval token"},
      {" approve:x", false, "missing or malformed approval token"},
      {"", false, "missing or malformed approval token"},
      {"scope:", false, "scope token category mismatch:  vs open_app"},
      {"scope:ui_control", false, "scope token category mismatch: ui_control vs open_app"},
      {"scope:Open_app", false, "scope token category mismatch: Open_app vs open_app"},
      {"scope:open_app", false, "scope for 'open_app' not granted or expired"},
  };
  for (const auto& c : cases) {
    auto g = action_gate("open_app", std::optional<std::string>("/usr/bin/true"), c.token);
    EXPECT_EQ(g.passed, c.passes) << c.token;
    EXPECT_EQ(g.refusal, c.refusal) << c.token;
    EXPECT_FALSE(g.scope) << c.token;
  }
}

TEST_F(GateTest, KillSwitchBeatsEveryToken) {
  kill_switch().set_flag(true);
  for (std::string token : {"approve:x", "nonsense", "scope:open_app"}) {
    EXPECT_EQ(action_gate("open_app", std::nullopt, token).refusal,
              "Orvu paused (kill switch) — un-pause in Permission Center to allow this action");
    EXPECT_EQ(ui_action_gate("Save", token).refusal,
              "Orvu paused (kill switch) — un-pause in Permission Center to allow UI driving");
  }
  // A UI action refused by the kill switch takes no slot.
  EXPECT_EQ(call("orvu_ui_rate_limit_state")["used_in_window"], 0);
}

TEST_F(GateTest, ScopeGrantPassesWithItsCategory) {
  grant("file_ops", "/home/u/proj");
  auto g = action_gate("file_ops", std::optional<std::string>("/home/u/proj/a.txt"), "scope:file_ops");
  EXPECT_TRUE(g.passed);
  EXPECT_EQ(g.scope, "file_ops");
  // Whole path components only, after resolving "..".
  for (std::string outside : {"/home/u/project2/a", "/home/u/proj/../x", "/etc/passwd"}) {
    auto r = action_gate("file_ops", std::optional<std::string>(outside), "scope:file_ops");
    EXPECT_EQ(r.refusal, "scope for 'file_ops' not granted or expired") << outside;
  }
}

TEST_F(GateTest, ExpiredGrantIsNoGrant) {
  grant("run_command", std::nullopt, -1000);
  EXPECT_EQ(action_gate("run_command", std::nullopt, "scope:run_command").refusal,
            "scope for 'run_command' not granted or expired");
}

TEST_F(GateTest, ScopeLookupWithoutStoreIsNoGrant) {
  perception::testing::drop_store(journal());
  EXPECT_EQ(action_gate("file_ops", std::nullopt, "scope:file_ops").refusal,
            "scope for 'file_ops' not granted or expired");
  EXPECT_TRUE(action_gate("file_ops", std::nullopt, "approve:").passed);
}

TEST_F(GateTest, MoveNeedsBothEndsInsideTheGrant) {
  grant("file_ops", dir.str("inside"));
  std::filesystem::create_directories(dir.str("inside"));
  const std::string src = dir.str("inside/a.txt");
  { std::ofstream(src) << "x"; }
  const std::string outside = dir.str("outside/b.txt");
  EXPECT_EQ(call_error("orvu_file_move", {{"a", {{"from", src}, {"to", outside}, {"token", "scope:file_ops"}}}}),
            "scope for 'file_ops' not granted or expired");
  EXPECT_TRUE(std::filesystem::exists(src));
  EXPECT_EQ(action_rows(), 0);
  auto ok = call("orvu_file_move", {{"a", {{"from", src}, {"to", dir.str("inside/b.txt")}, {"token", "scope:file_ops"}}}});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(last_action().scope_grant, "file_ops");
}

TEST_F(GateTest, TwentyFirstUiActionInAMinuteIsRefused) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(ui_action_gate("x", "approve:").passed) << i;
    mono_ns += kSecond;  // the first one is now i+1 seconds old
  }
  // The first slot is 20 s old here; move to exactly 60 s after it: it still counts.
  mono_ns = 1'000'000'000'000 + 60 * kSecond;
  EXPECT_EQ(ui_action_gate("x", "approve:").refusal,
            "rate limit: 20 ui_control actions in last 60s (cap 20) · orvu_ui_set_rate_limit to raise");
  mono_ns += 1;  // strictly more than 60 s: the first drops out
  EXPECT_TRUE(ui_action_gate("x", "approve:").passed);
}

TEST_F(GateTest, RefusedTokensStillUseTheMinute) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ui_action_gate("x", "bad").refusal, "missing or malformed approval token");
  EXPECT_EQ(ui_action_gate("x", "approve:").refusal,
            "rate limit: 20 ui_control actions in last 60s (cap 20) · orvu_ui_set_rate_limit to raise");
}

TEST_F(GateTest, SetRateLimitClampsAndStateReportsTheWindow) {
  struct Case {
    uint32_t in, out;
  };
  for (auto c : std::vector<Case>{{0, 1}, {301, 300}, {100000, 300}, {45, 45}, {1, 1}, {300, 300}})
    EXPECT_EQ(call("orvu_ui_set_rate_limit", {{"maxPerMin", c.in}}), c.out) << c.in;

  call("orvu_ui_set_rate_limit", {{"maxPerMin", 20}});
  for (int i = 0; i < 20; ++i) ui_action_gate("x", "approve:");
  EXPECT_EQ(call("orvu_ui_set_rate_limit", {{"maxPerMin", 5}}), 5);
  auto state = call("orvu_ui_rate_limit_state");
  EXPECT_EQ(state.dump(), R"({"max_per_min":5,"remaining":0,"used_in_window":20})");
  EXPECT_EQ(ui_action_gate("x", "approve:").refusal,
            "rate limit: 20 ui_control actions in last 60s (cap 5) · orvu_ui_set_rate_limit to raise");
  // Old times still count in the state until an action prunes them.
  mono_ns += 3600 * kSecond;
  EXPECT_EQ(call("orvu_ui_rate_limit_state")["used_in_window"], 20);
  EXPECT_TRUE(ui_action_gate("x", "approve:").passed);
  EXPECT_EQ(call("orvu_ui_rate_limit_state").dump(), R"({"max_per_min":5,"remaining":4,"used_in_window":1})");
}

TEST_F(GateTest, RateLimitArgumentIsChecked) {
  EXPECT_EQ(call_error("orvu_ui_set_rate_limit", core::Json::object()),
            "invalid args `maxPerMin` for command `orvu_ui_set_rate_limit`: command orvu_ui_set_rate_limit missing "
            "required key maxPerMin");
}

}  // namespace
}  // namespace velmo
