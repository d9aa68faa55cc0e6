#pragma once
// A fresh perception store per test, the actions command table, a recording application handle,
// a fake foreground probe and a manual monotonic clock for the UI rate limit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "action_ops/commands.hpp"
#include "action_ops/gate.hpp"
#include "action_ops/ops.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "platform/accessibility.hpp"
#include "platform/keys.hpp"
#include "platform/opener.hpp"
#include "platform/service_manager.hpp"
#include "support/fake_app.hpp"
#include "world_model/ingest.hpp"

namespace velmo::testing {

struct ActionsTempDir {
  std::filesystem::path path;
  ActionsTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-actions-XXXXXX").string();
    if (char* p = mkdtemp(tmpl.data())) path = p;
  }
  ~ActionsTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str(const std::string& rel = "") const { return rel.empty() ? path.string() : (path / rel).string(); }
};

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    auto err = perception::testing::replace_store(dir.str("perception.db"));
    ASSERT_FALSE(err) << *err;
    reset_process_state();
    actions::set_monotonic_clock_for_tests([this] { return mono_ns; });
    register_actions_commands(table);
  }
  void TearDown() override {
    reset_process_state();
    perception::testing::drop_store();
  }
  static void reset_process_state() {
    perception::testing::reset_flags();
    perception::set_foreground_probe(nullptr);
    world::testing::reset_process_state();
    actions::ui_rate_limiter().reset();
    actions::set_monotonic_clock_for_tests(nullptr);
    actions::set_process_lister_for_tests(nullptr);
    platform::set_accessibility_for_tests(nullptr);
    platform::set_key_sink_factory_for_tests(nullptr);
    platform::set_reveal_backend_for_tests(nullptr);
    platform::set_service_status_program_for_tests({});
  }

  OJson call(const std::string& name, const Json& args = Json::object()) {
    const Command* c = table.find(name);
    if (!c) throw std::runtime_error("no command " + name);
    ArgReader a(args, c->name);
    CallContext ctx{app, state};
    return c->fn(a, ctx);
  }
  std::string call_error(const std::string& name, const Json& args = Json::object()) {
    try {
      auto v = call(name, args);
      ADD_FAILURE() << name << " answered " << v.dump();
      return "";
    } catch (const CommandError& e) {
      return e.what();
    }
  }
  void exec(const std::string& sql) {
    perception::with_journal([&](sql::Db& db) { db.exec(sql); });
  }
  int64_t count(const std::string& sql) {
    return perception::with_journal([&](sql::Db& db) {
      auto s = db.prepare(sql);
      return s.step() ? s.i64(0) : int64_t{-1};
    });
  }
  int64_t action_rows() { return count("SELECT COUNT(*) FROM actions"); }
  // The newest action row.
  perception::ActionRecord last_action() {
    auto rows = perception::journal_recent_actions(1);
    if (rows.empty()) {
      ADD_FAILURE() << "no action row";
      return {};
    }
    return rows.front();
  }
  void grant(const std::string& category, const std::optional<std::string>& paths, int64_t until_offset_ms = 3600000) {
    perception::ScopeGrant g;
    g.category = category;
    g.allow_until = now_ms() + until_offset_ms;
    g.allow_paths = paths;
    perception::grant_scope(g);
  }
  void set_foreground_pid(std::optional<uint32_t> pid) {
    perception::set_foreground_probe([pid] {
      perception::ForegroundInfo f;
      f.pid = pid;
      if (pid) {
        f.app = "app";
        f.window_title = "Window";
      }
      return f;
    });
  }

  ActionsTempDir dir;
  CommandTable table;
  FakeApp app;
  ManagedState state;
  int64_t mono_ns = 1'000'000'000'000;
};

}  // namespace velmo::testing
