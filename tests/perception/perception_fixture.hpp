#pragma once
// A fresh perception store in a temporary folder for each test, the command table of this
// subsystem, a recording application handle and a manual clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "perception/commands.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "support/fake_app.hpp"
#include "world_model/ingest.hpp"
#include "world_model/world.hpp"

namespace velmo::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-perc-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p) path = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str(const std::string& rel = "") const { return rel.empty() ? path.string() : (path / rel).string(); }
};

// Time that moves only when a loop sleeps.
struct ManualClock : Clock {
  int64_t now = 0;
  int64_t sleeps = 0;
  int64_t now_ms() override { return now; }
  void sleep_ms(int64_t ms) override {
    now += ms;
    ++sleeps;
  }
};

class PerceptionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    auto err = perception::testing::replace_store(dir.str("perception.db"));
    ASSERT_FALSE(err) << *err;
    reset_process_state();
    register_perception_commands(table);
  }
  void TearDown() override {
    reset_process_state();
    perception::testing::drop_store();
  }
  static void reset_process_state() {
    perception::testing::reset_flags();
    perception::set_foreground_probe(nullptr);
    world::testing::reset_process_state();
  }

  OJson call(const std::string& name, const Json& args = Json::object()) {
    const Command* c = table.find(name);
    if (!c) throw std::runtime_error("no command " + name);
    ArgReader a(args, c->name);
    CallContext ctx{app, state};
    return c->fn(a, ctx);
  }
  // The rejection text of a call that must fail.
  std::string call_error(const std::string& name, const Json& args = Json::object()) {
    try {
      auto v = call(name, args);
      ADD_FAILURE() << name << " answered " << v.dump();
      return "";
    } catch (const CommandError& e) {
      return e.what();
    }
  }
  // Direct SQL on the store.
  void exec(const std::string& sql) {
    perception::with_journal([&](sql::Db& db) { db.exec(sql); });
  }
  int64_t count(const std::string& sql) {
    return perception::with_journal([&](sql::Db& db) {
      auto s = db.prepare(sql);
      return s.step() ? s.i64(0) : int64_t{-1};
    });
  }
  void add_foreground(int64_t ts, const std::optional<std::string>& app, const std::optional<std::string>& title) {
    perception::with_journal([&](sql::Db& db) {
      db.prepare("INSERT INTO events (ts, kind, app, window_title, detail) VALUES (?1, 'foreground', ?2, ?3, NULL)")
          .bind_all(ts, app, title)
          .run();
    });
  }

  TempDir dir;
  CommandTable table;
  FakeApp app;
  ManagedState state;
};

}  // namespace velmo::testing
