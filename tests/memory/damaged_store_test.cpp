// A memory database found damaged while open: the command that meets the damage and every later
// one answer it, naming the file, and nothing more is written into it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "memory/memory_fixture.hpp"
#include "support/damaged_db.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using MemoryDamageTest = testing::MemoryTest;

TEST_F(MemoryDamageTest, DamageFoundWhileOpenIsNamedAndStopsEveryLaterWrite) {
  for (int i = 0; i < 30; ++i)
    ingest(turn("2024-05-01T10:00:00Z", "kettle descaling " + std::to_string(i)),
           {{"turn_gist", "kettles"}, {"mentions", Json::array({{{"name", "Kettle " + std::to_string(i)}, {"kind", "thing"}}})}});
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string file = dir.str(memory::profile_file_name("tester"));
  // Everything after the first page garbled underneath the open store, its cache dropped.
  {
    const std::string bytes = testing::file_bytes(file);
    const std::string junk(bytes.size() - 4096, '\xA5');
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 4096, SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  sqlite3_db_release_memory(mem.hold().db().get());
  const std::string before = testing::file_bytes(file);

  const std::string found = call_error("memory_recall", {{"query", "kettle"}});
  EXPECT_EQ(found.rfind("memory error: database " + file + " is damaged (", 0), 0u) << found;
  // From then on the store answers the same, for reads and writes alike.
  EXPECT_EQ(call_error("memory_stats"), found);
  EXPECT_EQ(call_error("memory_ingest_turn", {{"turn", turn("2024-05-02T10:00:00Z", "more")}, {"digest", {{"turn_gist", "x"}}}}),
            found);
  EXPECT_EQ(call_error("memory_note", {{"topic", "t"}, {"content", "c"}}), found);
  EXPECT_EQ(testing::file_bytes(file), before);

  // A sound file put in its place is opened again.
  std::filesystem::remove(file);
  std::filesystem::remove(file + "-wal");
  std::filesystem::remove(file + "-shm");
  ASSERT_EQ(mem.open(dir.str(), "tester").error(), "");
  EXPECT_EQ(jcall("memory_stats")["turns"], 0);
}

}  // namespace
}  // namespace velmo
