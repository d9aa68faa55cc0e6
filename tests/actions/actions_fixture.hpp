#pragma once
// A fresh perception store per test, the actions command table, a recording application handle,
// and a bundle of platform fakes (foreground window, monotonic clock for the UI rate limit, ...).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "action_ops/commands.hpp"
#include "action_ops/gate.hpp"
#include "action_ops/ops.hpp"
#include "app_bridge/commands.hpp"
#include "app_driver/commands.hpp"
#include "feedback/commands.hpp"
#include "planner_ctx/commands.hpp"
#include "core/clock.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "perception/perception_fixture.hpp"
#include "support/fake_platform.hpp"
#include "world_model/ingest.hpp"

namespace velmo::testing {

// A file's whole content, or "" when it cannot be read.
inline std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ActionsTest : public JournalStoreTest {
 protected:
  ActionsTest() : JournalStoreTest("velmo-actions") {}
  void set_up_subsystem() override {
    action_ops::register_actions_commands(table);
    app_driver::register_app_driver_commands(table);
    app_bridge::register_app_bridge_commands(table);
    planner_ctx::register_planner_commands(table);
    feedback::register_feedback_commands(table);
  }
  void reset_process_state() override {
    JournalStoreTest::reset_process_state();
    state.service<action_ops::UiRateLimiter>().reset();
  }

  // For a test that repeats a UI command until the application has caught up: its repeats are not
  // what the UI rate limit is about, and a loaded machine's wait would use up every slot.
  void free_ui_slots() { state.service<action_ops::UiRateLimiter>().reset(); }

  int64_t action_rows() { return count("SELECT COUNT(*) FROM actions"); }
  // The newest action row.
  perception::ActionRecord last_action() {
    auto rows = perception::journal_recent_actions(journal(), 1);
    if (rows.empty()) {
      ADD_FAILURE() << "no action row";
      return {};
    }
    return rows.front();
  }
  void grant(const std::string& category, const std::optional<std::string>& paths, int64_t until_offset_ms = 3600000) {
    perception::ScopeGrant g;
    g.category = category;
    g.allow_until = core::now_ms() + until_offset_ms;
    g.allow_paths = paths;
    perception::grant_scope(journal(), g);
  }
  void set_foreground_pid(std::optional<uint32_t> pid) {
    platform::X11Foreground f;
    f.pid = pid;
    if (pid) {
      f.app = "app";
      f.title = "Window";
    }
    fakes->foreground->window = f;
    platform.foreground = fakes->foreground;
  }

  // The monotonic time the UI rate limit sees.
  std::atomic<int64_t>& mono_ns = fakes->monotonic->ns;
};

}  // namespace velmo::testing
