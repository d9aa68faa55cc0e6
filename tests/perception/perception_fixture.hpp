#pragma once
// A fresh perception store in a temporary folder for each test, the command table of this
// subsystem, a recording application handle and a manual clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ambient/commands.hpp"
#include "core/clock.hpp"
#include "perception/commands.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "support/journal_store.hpp"
#include "support/command_test.hpp"
#include "support/temp_dir.hpp"
#include "world_model/commands.hpp"
#include "world_model/ingest.hpp"
#include "world_model/world.hpp"

namespace velmo::testing {

// A fresh perception store in a temporary folder for each test, dropped after it. Subsystems on top of the store derive
// from this and add their own state and commands.
class JournalStoreTest : public CommandTest {
 protected:
  explicit JournalStoreTest(const std::string& dir_prefix) : dir(dir_prefix) {}

  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    auto opened = perception::testing::replace_store(journal(), dir.str("perception.db"));
    ASSERT_TRUE(opened) << opened.error();
    reset_process_state();
    set_up_subsystem();
  }
  void TearDown() override {
    reset_process_state();
    perception::testing::drop_store(journal());
  }
  // Subsystems with state of their own outside the store put it back here.
  virtual void reset_process_state() {}
  // Runs once the store is in place and the state reset: clocks and the command table.
  virtual void set_up_subsystem() = 0;

  // The perception store of this test's run.
  store::Store& journal() { return state.service<store::Store>(); }

  // The kill switch of this test's run.
  perception::KillSwitch& kill_switch() { return state.service<perception::KillSwitch>(); }

  // Direct SQL on the store.
  void exec(const std::string& sql) {
    perception::with_journal(journal(), [&](core::sql::Db& db) { db.exec(sql); });
  }
  int64_t count(const std::string& sql) {
    return perception::with_journal(journal(), [&](core::sql::Db& db) {
      auto s = db.prepare(sql);
      return s.step() ? s.i64(0) : int64_t{-1};
    });
  }

  TempDir dir;
};

class PerceptionStoreTest : public JournalStoreTest {
 protected:
  PerceptionStoreTest() : JournalStoreTest("velmo-perc") {}
  void set_up_subsystem() override {
    perception::register_perception_commands(table);
    ambient::register_ambient_commands(table);
    world_model::register_world_commands(table);
  }

  void add_foreground(int64_t ts, const std::optional<std::string>& app, const std::optional<std::string>& title) {
    perception::with_journal(journal(), [&](core::sql::Db& db) {
      db.prepare("INSERT INTO events (ts, kind, app, window_title, detail) VALUES (?1, 'foreground', ?2, ?3, NULL)")
          .bind_all(ts, app, title)
          .run();
    });
  }
};

}  // namespace velmo::testing
