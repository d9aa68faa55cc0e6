#pragma once
// A fresh memory profile in a temporary folder for each test, the memory command table, and a
// memory store of the test's own whose clock the test sets. Calls go through the registered commands, so answers and texts are exactly
// those the interface sees.
#include <gtest/gtest.h>

#include <string>

#include "memory/lib.hpp"
#include "memory_cmd/commands.hpp"
#include "support/command_test.hpp"
#include "support/temp_dir.hpp"

namespace velmo::testing {

// A day in milliseconds, the unit of the memory's times.
inline constexpr int64_t kDay = 86'400'000;

// A fixed "now" well after the epoch; tests move it by hand.
inline constexpr int64_t kNow = 1'714'557'600'000;  // 2024-05-01T10:00:00Z

class MemoryTest : public CommandTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    now = kNow;
    memory_cmd::register_memory_commands(table);
    if (open_on_start) {
      ASSERT_EQ(mem.open(dir.str(), "tester").error(), "");
    }
  }

  core::Json jcall(const std::string& name, const core::Json& args = core::Json::object()) { return core::Json(call(name, args)); }

  // A call in a run of its own, whose memory store has no profile open.
  core::Json jcall_without_profile(const std::string& name, const core::Json& args = core::Json::object()) {
    command::ManagedState fresh;
    const command::Command* c = table.find(name);
    if (!c) throw std::runtime_error("no command " + name);
    core::ArgReader a(args, c->name);
    command::CallContext ctx{app, fresh, platform};
    return core::Json(c->fn(a, ctx));
  }
  std::string error_without_profile(const std::string& name, const core::Json& args = core::Json::object()) {
    try {
      ADD_FAILURE() << name << " answered " << jcall_without_profile(name, args).dump();
      return "";
    } catch (const core::CommandError& e) {
      return e.what();
    }
  }

  // Direct SQL on the active profile.
  void exec(const std::string& sql) {
    auto h = mem.hold();
    h.db().exec(sql);
  }
  int64_t count(const std::string& sql) {
    auto h = mem.hold();
    auto s = h.db().prepare(sql);
    return s.step() ? s.i64(0) : int64_t{-1};
  }
  core::Json rows(const std::string& sql) {
    return jcall("memory_query", {{"sql", sql}, {"limit", 1000}})["rows"];
  }

  // A minimal turn at `ts` with a digest.
  static core::Json turn(const std::string& ts, const std::string& user_gist = "", const std::string& session = "s1") {
    core::Json t = {{"session_id", session}, {"surface", "chat"}, {"ts", ts}, {"provider", "p"}, {"model", "m"}};
    if (!user_gist.empty()) t["user_gist"] = user_gist;
    return t;
  }
  int64_t ingest(const core::Json& turn_json, const core::Json& digest) {
    return jcall("memory_ingest_turn", {{"turn", turn_json}, {"digest", digest}}).get<int64_t>();
  }

  bool open_on_start = true;
  int64_t now = kNow;
  TempDir dir{"velmo-mem"};
  // The store the commands use: the run's, given to the state before any command runs.
  memory::Memory& mem = state.emplace<memory::Memory>([this] { return now; });
};

}  // namespace velmo::testing
