// Pragmas, tables, full-text indexes, triggers and the ordered migrations of a memory database.
#include <string>

#include "memory/lib.hpp"

namespace velmo::memory {
namespace {

// Everything is created only when missing, so running it on an existing database changes nothing.
constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
PRAGMA temp_store = MEMORY;

CREATE TABLE IF NOT EXISTS turn (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  ts_ms INTEGER NOT NULL,
  surface TEXT NOT NULL,
  user_gist TEXT,
  assistant_gist TEXT,
  turn_gist TEXT,
  intent TEXT,
  outcome TEXT,
  token_in INTEGER DEFAULT 0,
  token_out INTEGER DEFAULT 0,
  provider TEXT,
  model TEXT,
  private INTEGER NOT NULL DEFAULT 0,
  digest_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS turn_session_ts ON turn(session_id, ts_ms DESC);
CREATE INDEX IF NOT EXISTS turn_surface_ts ON turn(surface, ts_ms DESC);
CREATE INDEX IF NOT EXISTS turn_intent_ts ON turn(intent, ts_ms DESC);

CREATE TABLE IF NOT EXISTS entity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  exposure REAL NOT NULL DEFAULT 0.0,
  anomaly_score REAL NOT NULL DEFAULT 0.0,
  first_seen_ms INTEGER,
  last_seen_ms INTEGER
);
CREATE INDEX IF NOT EXISTS entity_kind ON entity(kind);
CREATE INDEX IF NOT EXISTS entity_exposure ON entity(exposure DESC);

CREATE TABLE IF NOT EXISTS topic (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  label TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL DEFAULT 'open',
  ambient_score REAL NOT NULL DEFAULT 0.0,
  last_advance_ms INTEGER,
  dormant_from_ms INTEGER
);
CREATE INDEX IF NOT EXISTS topic_state_ambient ON topic(state, ambient_score DESC);

CREATE TABLE IF NOT EXISTS stance (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  topic_id INTEGER NOT NULL REFERENCES topic(id) ON DELETE CASCADE,
  position TEXT NOT NULL,
  strength REAL NOT NULL DEFAULT 0.5,
  evidence_count INTEGER NOT NULL DEFAULT 0,
  last_evidence_ms INTEGER,
  UNIQUE(topic_id, position)
);

CREATE TABLE IF NOT EXISTS loose_end (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  topic_id INTEGER NOT NULL REFERENCES topic(id) ON DELETE CASCADE,
  last_turn_id INTEGER REFERENCES turn(id) ON DELETE SET NULL,
  gist TEXT,
  dormant_from_ms INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'open'
);
CREATE INDEX IF NOT EXISTS loose_end_status_from ON loose_end(status, dormant_from_ms);

CREATE TABLE IF NOT EXISTS edge (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  from_kind TEXT NOT NULL,
  from_id INTEGER NOT NULL,
  rel TEXT NOT NULL,
  to_kind TEXT NOT NULL,
  to_id INTEGER NOT NULL,
  interaction_count INTEGER NOT NULL DEFAULT 0,
  window_counts TEXT NOT NULL DEFAULT '[0,0,0,0,0,0,0,0]',
  current_window_start_ms INTEGER NOT NULL DEFAULT 0,
  bayes_posterior REAL NOT NULL DEFAULT 0.0,
  first_seen_ms INTEGER,
  last_seen_ms INTEGER,
  role TEXT,
  weight REAL DEFAULT 1.0,
  delta_score REAL,
  polarity TEXT,
  UNIQUE(from_kind, from_id, rel, to_kind, to_id)
);
CREATE INDEX IF NOT EXISTS edge_from ON edge(from_kind, from_id, rel);
CREATE INDEX IF NOT EXISTS edge_to ON edge(to_kind, to_id, rel);
CREATE INDEX IF NOT EXISTS edge_posterior ON edge(bayes_posterior DESC);

CREATE VIRTUAL TABLE IF NOT EXISTS turn_fts USING fts5(
  user_gist, assistant_gist, turn_gist,
  content='turn', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE IF NOT EXISTS entity_fts USING fts5(
  name, kind,
  content='entity', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE IF NOT EXISTS topic_fts USING fts5(
  label,
  content='topic', content_rowid='id', tokenize='unicode61 remove_diacritics 2');

CREATE TRIGGER IF NOT EXISTS turn_ai AFTER INSERT ON turn BEGIN
  INSERT INTO turn_fts(rowid, user_gist, assistant_gist, turn_gist)
  VALUES (new.id, new.user_gist, new.assistant_gist, new.turn_gist);
END;
CREATE TRIGGER IF NOT EXISTS turn_ad AFTER DELETE ON turn BEGIN
  INSERT INTO turn_fts(turn_fts, rowid, user_gist, assistant_gist, turn_gist)
  VALUES ('delete', old.id, old.user_gist, old.assistant_gist, old.turn_gist);
END;
CREATE TRIGGER IF NOT EXISTS turn_au AFTER UPDATE ON turn BEGIN
  INSERT INTO turn_fts(turn_fts, rowid, user_gist, assistant_gist, turn_gist)
  VALUES ('delete', old.id, old.user_gist, old.assistant_gist, old.turn_gist);
  INSERT INTO turn_fts(rowid, user_gist, assistant_gist, turn_gist)
  VALUES (new.id, new.user_gist, new.assistant_gist, new.turn_gist);
END;

CREATE TRIGGER IF NOT EXISTS entity_ai AFTER INSERT ON entity BEGIN
  INSERT INTO entity_fts(rowid, name, kind) VALUES (new.id, new.name, new.kind);
END;
CREATE TRIGGER IF NOT EXISTS entity_ad AFTER DELETE ON entity BEGIN
  INSERT INTO entity_fts(entity_fts, rowid, name, kind) VALUES ('delete', old.id, old.name, old.kind);
END;
CREATE TRIGGER IF NOT EXISTS entity_au AFTER UPDATE OF name, kind ON entity BEGIN
  INSERT INTO entity_fts(entity_fts, rowid, name, kind) VALUES ('delete', old.id, old.name, old.kind);
  INSERT INTO entity_fts(rowid, name, kind) VALUES (new.id, new.name, new.kind);
END;

CREATE TRIGGER IF NOT EXISTS topic_ai AFTER INSERT ON topic BEGIN
  INSERT INTO topic_fts(rowid, label) VALUES (new.id, new.label);
END;
CREATE TRIGGER IF NOT EXISTS topic_ad AFTER DELETE ON topic BEGIN
  INSERT INTO topic_fts(topic_fts, rowid, label) VALUES ('delete', old.id, old.label);
END;
CREATE TRIGGER IF NOT EXISTS topic_au AFTER UPDATE OF label ON topic BEGIN
  INSERT INTO topic_fts(topic_fts, rowid, label) VALUES ('delete', old.id, old.label);
  INSERT INTO topic_fts(rowid, label) VALUES (new.id, new.label);
END;
)SQL";

struct Migration {
  const char* sql;
  bool tolerant;  // a "duplicate column" failure counts as done
};

constexpr Migration kMigrations[] = {
    {"ALTER TABLE turn ADD COLUMN project_id TEXT", true},
    {"ALTER TABLE entity ADD COLUMN project_id TEXT", true},
    {"ALTER TABLE topic ADD COLUMN project_id TEXT", true},
    {"CREATE INDEX IF NOT EXISTS turn_project ON turn(project_id, ts_ms DESC)", false},
    {"CREATE INDEX IF NOT EXISTS entity_project ON entity(project_id)", false},
    {"CREATE INDEX IF NOT EXISTS topic_project ON topic(project_id)", false},
    {"ALTER TABLE turn ADD COLUMN embedding TEXT", true},
    {"ALTER TABLE entity ADD COLUMN embedding TEXT", true},
    {"ALTER TABLE entity ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0", true},
    {"ALTER TABLE entity ADD COLUMN archived INTEGER NOT NULL DEFAULT 0", true},
};

}  // namespace

void apply_migration(core::sql::Db& db, std::string_view statement) {
  try {
    db.exec(statement);
  } catch (const core::sql::SqlError& e) {
    if (std::string_view(e.what()).find("duplicate column") == std::string_view::npos) throw;
  }
}

void prepare_memory_schema(core::sql::Db& db) {
  try {
    db.exec(kSchema);
  } catch (const core::sql::SqlError& e) {
    throw MemoryError(e.damage.empty() ? std::string(kApplySchema) : e.damage);
  } catch (const std::exception&) {
    throw MemoryError(kApplySchema);
  }
  try {
    for (const auto& m : kMigrations) {
      if (m.tolerant)
        apply_migration(db, m.sql);
      else
        db.exec(m.sql);
    }
  } catch (const core::sql::SqlError& e) {
    throw MemoryError(e.damage.empty() ? std::string(kApplyMigrations) : e.damage);
  } catch (const std::exception&) {
    throw MemoryError(kApplyMigrations);
  }
}

}  // namespace velmo::memory
