// The real program in headless mode, end to end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/format.hpp"
#include "support/headless_agent.hpp"

using namespace velmo::core;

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
  auto ans = agent.wait_answer("x", testing::kGenerousWait);
  ASSERT_TRUE(ans.has_value());
  EXPECT_EQ((*ans)["error"], core::format(kMalformedRequest, kNotARequest));
  EXPECT_TRUE(agent.ok("orvu_hide_overlay").is_null());
  EXPECT_EQ(agent.finish(), 0);
}

// Each line that cannot be read gets one answer (under its id where one can be read) and the line
// after it is answered as usual.
TEST(Headless, LinesThatCannotBeReadAreAnsweredAndTheProgramGoesOn) {
  HeadlessAgent agent;
  const auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const auto bad = [](std::string_view why) { return core::format(kMalformedRequest, why); };
  const std::string too_deep = bad(core::format(kJsonTooDeep, kMaxJsonDepth));
  const std::string deep_row = R"({"version":1,"turn":[{"session_id":)" + deep(100000) + "}]}";
  struct Case {
    std::string line;
    Json id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":"r2","cmd":"orvu_is_killed","args":{"x":1e400}})", "r2", bad("number out of range: 1e400")},
      {R"({"id":"r3","cmd":"orvu_is_killed","args":{"x":)" + deep(100000) + "}}", "r3", too_deep},
      {R"({"id":)" + deep(100000) + R"(,"cmd":"orvu_is_killed"})", nullptr, too_deep},
      {R"({"id":"r4","cmd":"memory_import_all","args":{"payload":)" + deep_row + "}}", "r4", too_deep},
      {R"({"id":"r5","cmd":"orvu_is_killed","cmd":"nope"})", "r5", bad("duplicate field `cmd`")},
      {R"({"id":"r6","cmd":"memory_ingest_turn","args":{"turn":{"session_id":"a","session_id":"b"}}})", "r6",
       "invalid args `turn` for command `memory_ingest_turn`: duplicate field `session_id`"},
      {R"({"id":"r7","cmd":"memory_import_all","args":{"payload":{"version":1,"turn":[{"id":1,"id":2}]}}})", "r7",
       "invalid args `payload` for command `memory_import_all`: duplicate field `id`"},
  };
  for (const auto& c : cases) {
    agent.send_line(c.line);
    auto ans = agent.wait_answer(c.id, testing::kGenerousWait);
    ASSERT_TRUE(ans.has_value()) << c.line.substr(0, 60);
    EXPECT_EQ((*ans)["error"], c.error) << c.line.substr(0, 60);
    EXPECT_FALSE(agent.ok("orvu_is_killed").is_null()) << "after " << c.line.substr(0, 60);
  }
  EXPECT_EQ(agent.finish(), 0);
}

// A raw NUL makes the whole line one unreadable request, not only what follows it.
TEST(Headless, ALineHoldingARawNulIsOneUnreadableRequest) {
  HeadlessAgent agent;
  const std::string line =
      std::string(R"({"id":"r8","cmd":"orvu_is_killed"})") + '\0' + R"({"id":"r9","cmd":"orvu_is_killed"})";
  agent.send_line(line);
  // Refused under the id read before the NUL.
  auto ans = agent.wait_answer("r8", testing::kGenerousWait);
  ASSERT_TRUE(ans.has_value());
  EXPECT_EQ((*ans)["error"], core::format(kMalformedRequest,
                                          core::format(kJsonSyntax, line.find('\0') + 1)));
  EXPECT_FALSE(ans->contains("ok"));
  // Requests are answered in order: had the part after the NUL been answered, it would be by now.
  EXPECT_FALSE(agent.ok("orvu_is_killed").is_null());
  EXPECT_FALSE(agent.wait_answer("r9", std::chrono::milliseconds(0)));
  EXPECT_EQ(agent.finish(), 0);
}

TEST(Headless, EndOfInputWaitsForPendingAnswers) {
  HeadlessAgent agent;
  // Many requests written at once, then end of input: every one is answered before exit 0.
  for (int i = 0; i < 50; ++i)
    agent.send_line(R"({"id":)" + std::to_string(1000 + i) + R"(,"cmd":"orvu_hide_overlay"})");
  EXPECT_EQ(agent.finish(), 0);
  for (int i = 0; i < 50; ++i) {
    auto a = agent.wait_answer(1000 + i, testing::kGenerousWait);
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
