// Command lines through the real program in headless mode, journalled in its perception store.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/headless_agent.hpp"
#include "support/temp_dir.hpp"

namespace velmo {
namespace {

using testing::HeadlessAgent;

bool store_open(HeadlessAgent& agent) { return agent.call("perception_recent_actions").contains("ok"); }

core::Json run_args(const std::string& token, const std::string& program, const std::vector<std::string>& args) {
  return {{"a", {{"program", program}, {"args", args}, {"token", token}}}};
}

TEST(ActionsHeadless, ApprovedCommandRunsAndWritesOneRow) {
  HeadlessAgent agent;
  ASSERT_TRUE(store_open(agent)) << "perception store not opened at start";
  auto r = agent.ok("orvu_run_command", run_args("approve:once", "/bin/sh", {"-c", "echo OUT_$((40+2)); echo ERR_$((40+3)) >&2; exit 2"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["exit_code"], 2);
  EXPECT_EQ(r["stdout"], "OUT_42\n");
  EXPECT_EQ(r["stderr"], "ERR_43\n");
  EXPECT_EQ(r["timed_out"], false);
  auto rows = agent.ok("perception_recent_actions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["category"], "run_command");
  EXPECT_EQ(rows[0]["verb"], "shell");
  EXPECT_EQ(rows[0]["command"], "/bin/sh -c \"echo OUT_$((40+2)); echo ERR_$((40+3)) >&2; exit 2\"");
  EXPECT_EQ(rows[0]["approved"], true);
  EXPECT_EQ(rows[0]["exit_code"], 2);
  EXPECT_TRUE(rows[0]["scope_grant"].is_null());
  // The program's output never reaches the journal.
  EXPECT_EQ(rows[0].dump().find("OUT_42"), std::string::npos);
  EXPECT_EQ(rows[0].dump().find("ERR_43"), std::string::npos);
  EXPECT_EQ(agent.finish(), 0);
}

TEST(ActionsHeadless, KillSwitchRefusesAndWritesNothing) {
  HeadlessAgent agent;
  ASSERT_TRUE(store_open(agent)) << "perception store not opened at start";
  agent.ok("orvu_set_killed", {{"killed", true}});
  EXPECT_EQ(agent.error("orvu_run_command", run_args("approve:once", "true", {})),
            "Orvu paused (kill switch) — un-pause in Permission Center to allow this action");
  EXPECT_TRUE(agent.ok("perception_recent_actions").empty());
  EXPECT_EQ(agent.finish(), 0);
}

TEST(ActionsHeadless, DeniedLineIsJournalledNotApproved) {
  HeadlessAgent agent;
  ASSERT_TRUE(store_open(agent)) << "perception store not opened at start";
  EXPECT_EQ(agent.error("orvu_run_command", run_args("approve:once", "rm", {"-rf", "/"})),
            "banned by safety filter: rm -rf /");
  auto rows = agent.ok("perception_recent_actions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["approved"], false);
  EXPECT_EQ(rows[0]["error"], "banned by safety filter: rm -rf /");
  EXPECT_EQ(agent.finish(), 0);
}

TEST(ActionsHeadless, ProgramHoldingANulIsRefusedBeforeTheDenyList) {
  HeadlessAgent agent;
  if (!store_open(agent)) GTEST_SKIP() << "perception store not opened at start";
  // On the wire: "rm\u0000". The deny list would see "rm\0 -rf /", exec would run rm.
  EXPECT_EQ(agent.error("orvu_run_command", run_args("approve:once", std::string("rm\0", 3), {"-rf", "/"})),
            "program contains a NUL character");
  EXPECT_TRUE(agent.ok("perception_recent_actions").empty());
  EXPECT_EQ(agent.finish(), 0);
}

// A name holding an escape sequence, a right-to-left override, CR LF, a grapheme joiner or a Hangul
// filler: the journal read back shows each written out, in the target and the rollback alike and in
// every other column, and the answer's rollback is the row's.
TEST(ActionsHeadless, EveryColumnOfARowShowsHiddenCharactersWrittenOut) {
  HeadlessAgent agent;
  ASSERT_TRUE(store_open(agent)) << "perception store not opened at start";
  testing::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string name = dir.str("notes\x1b[31m\u202E\r\n\u034F\u3164.txt");
  const std::string shown = dir.str("notesU+001B[31mU+202E\\r\\nU+034FU+3164.txt");
  const std::string moved = dir.str("moved\u180B\uFE0F"), moved_shown = dir.str("movedU+180BU+FE0F");
  auto w = agent.ok("orvu_file_write", {{"a", {{"path", name}, {"content", "x"}, {"token", "approve:once"}}}});
  ASSERT_EQ(w["ok"], true) << w.dump();
  EXPECT_EQ(w["rollback"], "rm \"" + shown + "\"");
  auto m = agent.ok("orvu_file_move", {{"a", {{"from", name}, {"to", moved}, {"token", "approve:once"}}}});
  ASSERT_EQ(m["ok"], true) << m.dump();
  EXPECT_EQ(m["rollback"], "mv \"" + moved_shown + "\" \"" + shown + "\"");
  auto gone = agent.ok("orvu_file_move", {{"a", {{"from", name}, {"to", moved}, {"token", "approve:once"}}}});
  EXPECT_EQ(gone["ok"], false);
  agent.ok("orvu_run_command", run_args("approve:once", "/bin/echo", {"a\u3164", "\u115F"}));

  auto rows = agent.ok("perception_recent_actions");
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  for (const auto& row : rows) {
    for (const auto& [key, value] : row.items()) {
      if (value.is_string()) {
        EXPECT_FALSE(core::text::has_hidden(value.get<std::string>())) << key << ": " << value.dump();
      }
    }
  }
  // Newest first.
  EXPECT_EQ(rows[0]["command"], "/bin/echo \"aU+3164\" \"U+115F\"");
  EXPECT_EQ(rows[1]["target"], "\"" + shown + "\"");
  EXPECT_EQ(rows[1]["error"], "source missing: " + shown);
  EXPECT_EQ(rows[2]["target"], "\"" + shown + "\"");
  EXPECT_EQ(rows[2]["command"], "\"" + shown + "\" → \"" + moved_shown + "\"");
  EXPECT_EQ(rows[2]["rollback"], m["rollback"]);
  EXPECT_EQ(rows[3]["target"], "\"" + shown + "\"");
  EXPECT_EQ(rows[3]["rollback"], w["rollback"]);
  EXPECT_EQ(agent.finish(), 0);
}

TEST(ActionsHeadless, ChildCannotReadTheProtocol) {
  HeadlessAgent agent;
  // A child that read standard input would swallow the next request.
  auto r = agent.ok("orvu_run_command", run_args("approve:", "/bin/sh", {"-c", "cat; echo done"}));
  EXPECT_EQ(r["stdout"], "done\n");
  EXPECT_EQ(agent.ok("orvu_ui_rate_limit_state")["max_per_min"], 20);
  EXPECT_EQ(agent.finish(), 0);
}

}  // namespace
}  // namespace velmo
