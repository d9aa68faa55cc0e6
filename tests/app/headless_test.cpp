// The real program in headless mode, end to end.
#include <gtest/gtest.h>

#include "support/headless_agent.hpp"

namespace velmo {
namespace {

using testing::HeadlessAgent;

TEST(Headless, AnswersUnknownNamesBadArgumentsAndOverlayCommandsExactly) {
  HeadlessAgent agent;
  EXPECT_EQ(agent.error("nope_nope"), "Command nope_nope not found");
  EXPECT_EQ(agent.error("Orvu_hide_overlay"), "Command Orvu_hide_overlay not found");
  EXPECT_EQ(agent.error("orvu_hide_overlay "), "Command orvu_hide_overlay  not found");
  EXPECT_EQ(agent.error("orvu_show_overlay"), "overlay window missing");
  EXPECT_TRUE(agent.ok("orvu_hide_overlay").is_null());
  EXPECT_TRUE(agent.ok("orvu_toggle_overlay", Json("ignored")).is_null());
  // Requests that are not commands get an answer too, and the program keeps going.
  agent.send_line("this is not json");
  agent.send_line(R"({"id":"x"})");
  auto ans = agent.wait_answer("x", std::chrono::seconds(10));
  ASSERT_TRUE(ans.has_value());
  EXPECT_EQ((*ans)["error"], "invalid request: missing \"cmd\"");
  EXPECT_TRUE(agent.ok("orvu_hide_overlay").is_null());
  EXPECT_EQ(agent.finish(), 0);
}

TEST(Headless, EndOfInputWaitsForPendingAnswers) {
  HeadlessAgent agent;
  // Many requests written at once, then end of input: every one is answered before exit 0.
  for (int i = 0; i < 50; ++i)
    agent.send_line(R"({"id":)" + std::to_string(1000 + i) + R"(,"cmd":"orvu_hide_overlay"})");
  EXPECT_EQ(agent.finish(), 0);
  for (int i = 0; i < 50; ++i) {
    auto a = agent.wait_answer(1000 + i, std::chrono::seconds(1));
    ASSERT_TRUE(a.has_value()) << i;
    EXPECT_TRUE((*a)["ok"].is_null());
  }
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

TEST(Headless, ContextThatCannotBeBuiltEndsWithStatus101) {
  velmo::testing::HeadlessAgent agent({.env = {{"VELMO_ACCOUNT_ORIGIN", "not an origin"}}});
  EXPECT_EQ(agent.finish(), 101);
  EXPECT_NE(agent.stderr_text().find("failed to create the generated application context: "), std::string::npos);
}

}  // namespace
}  // namespace velmo
