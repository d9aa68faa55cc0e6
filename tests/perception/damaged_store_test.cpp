// A perception store whose file is damaged: refused by name, never written into, and every journal
// answer (the kill switch's included) says why the journal is not recording.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/format.hpp"
#include "perception_fixture.hpp"
#include "support/damaged_db.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using testing::Damage;
using testing::damage_file;
using testing::file_bytes;

class DamagedPerceptionStore : public testing::PerceptionStoreTest {
 protected:
  std::string file() const { return dir.str("perception.db"); }
  std::string damage_prefix() const { return "database " + std::filesystem::absolute(file()).string() + " is damaged ("; }

  // Rows worth several pages, folded into the file itself and the store closed, as after a run.
  void fill_and_close() {
    for (int i = 0; i < 300; ++i) add_foreground(i, "App " + std::to_string(i), std::string(200, 'x'));
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    perception::testing::drop_store(journal());
  }
};

TEST_F(DamagedPerceptionStore, ADamagedFileIsRefusedByNameAndNeitherTheJournalNorTheKillSwitchHideIt) {
  for (Damage d : testing::kEveryDamage) {
    SCOPED_TRACE(testing::damage_name(d));
    ASSERT_TRUE(perception::testing::replace_store(journal(), file()));
    fill_and_close();
    damage_file(file(), d);
    const std::string before = file_bytes(file());

    testing::FilesMadeIn made(dir.str());
    auto opened = perception::testing::replace_store(journal(), file());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().rfind(damage_prefix(), 0), 0u) << opened.error();
    EXPECT_NE(opened.error().find("takes no changes until it is replaced"), std::string::npos);

    // Each journal answer carries the cause, not the bare "not initialised".
    const std::string cause = core::format(store::kAbsentBecauseText, perception::kJournalNotInitialised, opened.error());
    EXPECT_EQ(call_error("perception_recent_events"), cause);
    EXPECT_EQ(call_error("perception_recent_actions"), cause);
    EXPECT_EQ(call_error("perception_list_scopes"), cause);

    // The switch is on all the same; its answer says the change went unrecorded, and why.
    const std::string unrecorded = call_error("orvu_set_killed", {{"killed", true}});
    EXPECT_EQ(unrecorded.rfind("kill switch on, but the change could not be journalled: ", 0), 0u) << unrecorded;
    EXPECT_NE(unrecorded.find(damage_prefix()), std::string::npos) << unrecorded;
    EXPECT_EQ(call("orvu_is_killed"), true);
    kill_switch().set_flag(false);

    EXPECT_EQ(file_bytes(file()), before);
    EXPECT_EQ(made.names(), std::vector<std::string>{});
    std::filesystem::remove(file());
  }
}

TEST_F(DamagedPerceptionStore, DamageFoundWhileOpenStopsEveryLaterWrite) {
  for (int i = 0; i < 300; ++i) add_foreground(i, "App", std::string(200, 'y'));
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // Everything after the first page garbled underneath the open store, its cache dropped.
  const std::string bytes = file_bytes(file());
  {
    const std::string junk(bytes.size() - 4096, '\xA5');
    std::FILE* f = std::fopen(file().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 4096, SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  journal().run_locked([](sql::Db& db) { sqlite3_db_release_memory(db.get()); }, {});
  const std::string before = file_bytes(file());

  const std::string read = call_error("perception_recent_events");
  EXPECT_EQ(read.rfind(damage_prefix(), 0), 0u) << read;
  // From then on nothing is read or written, whatever the statement would touch.
  EXPECT_EQ(call_error("perception_grant_scope", {{"grant", {{"category", "file_ops"}, {"allow_until", 1}}}}), read);
  EXPECT_EQ(call_error("orvu_set_killed", {{"killed", true}}),
            core::format(perception::kKillSwitchNotJournalledText, "on", read));
  EXPECT_EQ(call("orvu_is_killed"), true);
  EXPECT_EQ(file_bytes(file()), before);
}

}  // namespace
}  // namespace velmo
