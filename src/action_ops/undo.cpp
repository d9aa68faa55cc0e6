#include "action_ops/undo.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <random>

#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "perception/journal.hpp"
#include "store/store.hpp"

namespace velmo::action_ops {

namespace {

constexpr const char* kSchemaOwner = "file_undo";
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS file_undo (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  handle TEXT NOT NULL UNIQUE,
  ts INTEGER NOT NULL,
  path TEXT NOT NULL,
  was_link INTEGER NOT NULL,
  dev INTEGER NOT NULL,
  ino INTEGER NOT NULL,
  size INTEGER NOT NULL,
  digest BLOB NOT NULL,
  restore INTEGER NOT NULL,
  old BLOB
);
)SQL";

// A key no earlier record had, also in a store made again after this one was lost: a card kept by
// the page from before never names another write's record.
std::string new_key() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

template <class F>
auto with_undo_table(store::Store& store, F&& fn) {
  store::or_throw(store.declare_schema(kSchemaOwner, kSchema));
  return store::with_store(store, std::forward<F>(fn), perception::kJournalNotReady);
}

std::string blob_text(const core::sql::Stmt& s, int c) {
  size_t n = 0;
  const void* p = s.blob_ptr(c, &n);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

}  // namespace

std::string content_digest(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

core::Result<std::string> keep_undo_record(store::Store& store, UndoRecord r) {
  try {
    r.key = new_key();
    core::Status kept = with_undo_table(store, [&](core::sql::Db& db) {
      db.transaction([&] {
        auto ins = db.prepare(
            "INSERT INTO file_undo (handle, ts, path, was_link, dev, ino, size, digest, restore, old) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        ins.bind(1, r.key).bind(2, core::now_ms()).bind(3, r.path).bind(4, int64_t{r.was_link});
        ins.bind(5, static_cast<int64_t>(r.dev)).bind(6, static_cast<int64_t>(r.ino)).bind(7, static_cast<int64_t>(r.size));
        ins.bind_blob(8, r.digest.data(), r.digest.size()).bind(9, int64_t{r.old.has_value()});
        if (r.old)
          ins.bind_blob(10, r.old->data(), r.old->size());
        else
          ins.bind(10, nullptr);
        ins.run();
        // The newest records stay, within both bounds (this one is always within them).
        auto trim = db.prepare(
            "DELETE FROM file_undo WHERE seq IN (SELECT seq FROM (SELECT seq, "
            "ROW_NUMBER() OVER (ORDER BY seq DESC) AS n, "
            "SUM(IFNULL(LENGTH(old), 0)) OVER (ORDER BY seq DESC) AS bytes FROM file_undo) "
            "WHERE n > ?1 OR bytes > ?2)");
        trim.bind(1, kUndoKeptRecordsMax).bind(2, static_cast<int64_t>(kUndoKeptBytesMax));
        trim.run();
      });
    });
    if (!kept) return core::Result<std::string>::error(kept.error());
    return r.key;
  } catch (const core::CommandError& e) {
    return core::Result<std::string>::error(e.what());
  }
}

std::optional<UndoRecord> find_undo_record(store::Store& store, std::string_view key) {
  try {
    auto found = with_undo_table(store, [&](core::sql::Db& db) -> std::optional<UndoRecord> {
      auto s = db.prepare("SELECT path, was_link, dev, ino, size, digest, restore, old FROM file_undo WHERE handle = ?1");
      s.bind(1, key);
      if (!s.step()) return std::nullopt;
      UndoRecord r;
      r.key = std::string(key);
      r.path = s.text(0);
      r.was_link = s.i64(1) != 0;
      r.dev = static_cast<uint64_t>(s.i64(2));
      r.ino = static_cast<uint64_t>(s.i64(3));
      r.size = static_cast<uint64_t>(s.i64(4));
      r.digest = blob_text(s, 5);
      if (s.i64(6) != 0) r.old = blob_text(s, 7);
      return r;
    });
    return found ? std::move(found).value() : std::nullopt;
  } catch (const core::CommandError&) {
    return std::nullopt;
  }
}

void drop_undo_record(store::Store& store, std::string_view key) {
  try {
    (void)with_undo_table(store, [&](core::sql::Db& db) {
      auto s = db.prepare("DELETE FROM file_undo WHERE handle = ?1");
      s.bind(1, key);
      s.run();
    });
  } catch (const core::CommandError&) {
  }
}

}  // namespace velmo::action_ops
