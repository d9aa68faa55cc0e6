#include "perception/journal.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

using namespace velmo::core;

namespace velmo::perception {

namespace {

constexpr const char* kSchemaOwner = "perception";
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  app TEXT,
  window_title TEXT,
  detail TEXT
);
CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts DESC);
CREATE INDEX IF NOT EXISTS idx_events_kind ON events(kind, ts DESC);
CREATE TABLE IF NOT EXISTS actions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  category TEXT NOT NULL,
  verb TEXT NOT NULL,
  target TEXT,
  command TEXT,
  risk TEXT NOT NULL,
  approved INTEGER NOT NULL,
  scope_grant TEXT,
  exit_code INTEGER,
  duration_ms INTEGER,
  error TEXT,
  rollback TEXT
);
CREATE INDEX IF NOT EXISTS idx_actions_ts ON actions(ts DESC);
-- How an action row's text columns are written (see ActionRecord::form); a row without one here
-- predates the marked form.
CREATE TABLE IF NOT EXISTS action_forms (
  action_id INTEGER PRIMARY KEY,
  form INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS scopes (
  category TEXT PRIMARY KEY,
  allow_until INTEGER NOT NULL,
  allow_paths TEXT,
  allow_pattern TEXT,
  note TEXT
);
)SQL";

constexpr uint64_t kDefaultRows = 200;
constexpr uint64_t kMaxRows = 2000;

uint64_t row_limit(std::optional<uint64_t> limit) {
  if (!limit) return kDefaultRows;
  return *limit < kMaxRows ? *limit : kMaxRows;
}

ActionRecord read_action(const sql::Stmt& s) {
  ActionRecord a;
  a.id = s.i64(0);
  a.ts = s.i64(1);
  a.category = s.text(2);
  a.verb = s.text(3);
  a.target = s.opt_text(4);
  a.command = s.opt_text(5);
  a.risk = s.text(6);
  a.approved = s.i64(7) != 0;
  a.scope_grant = s.opt_text(8);
  if (auto v = s.opt_i64(9)) a.exit_code = static_cast<int32_t>(*v);
  a.duration_ms = s.opt_i64(10);
  a.error = s.opt_text(11);
  a.rollback = s.opt_text(12);
  a.form = s.opt_i64(13).value_or(0);
  return a;
}

ScopeGrant read_grant(const sql::Stmt& s) {
  ScopeGrant g;
  g.category = s.text(0);
  g.allow_until = s.i64(1);
  g.allow_paths = s.opt_text(2);
  g.allow_pattern = s.opt_text(3);
  g.note = s.opt_text(4);
  return g;
}

// Components of a lexically normalised path, without the empty ones a trailing "/" leaves.
std::vector<std::string> path_components(std::string_view p) {
  std::vector<std::string> out;
  const auto norm = std::filesystem::path(std::string(p)).lexically_normal();
  for (const auto& c : norm) {
    std::string s = c.string();
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string perception_store_path(const Environment& env) { return store::store_path(env); }

Status open_perception_store(store::Store& store, const Environment& env) {
  if (auto declared = declare_journal_schema(store); !declared) return declared;
  return store.open(env);
}

Status open_perception_store_in(store::Store& store, const std::string& base_dir) {
  if (auto declared = declare_journal_schema(store); !declared) return declared;
  return store.open_in(base_dir);
}

bool journal_present(const store::Store& store) { return store.is_open(); }

OJson to_json(const JournalEvent& e) {
  OJson j = OJson::object();
  j["id"] = e.id;
  j["ts"] = e.ts;
  j["kind"] = e.kind;
  j["app"] = e.app ? OJson(*e.app) : OJson(nullptr);
  j["window_title"] = e.window_title ? OJson(*e.window_title) : OJson(nullptr);
  j["detail"] = e.detail ? OJson(*e.detail) : OJson(nullptr);
  return j;
}

OJson to_json(const ActionRecord& a) {
  auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson j = OJson::object();
  j["id"] = a.id;
  j["ts"] = a.ts;
  j["category"] = a.category;
  j["verb"] = a.verb;
  j["target"] = opt(a.target);
  j["command"] = opt(a.command);
  j["risk"] = a.risk;
  j["approved"] = a.approved;
  j["scope_grant"] = opt(a.scope_grant);
  j["exit_code"] = a.exit_code ? OJson(*a.exit_code) : OJson(nullptr);
  j["duration_ms"] = a.duration_ms ? OJson(*a.duration_ms) : OJson(nullptr);
  j["error"] = opt(a.error);
  j["rollback"] = opt(a.rollback);
  j["form"] = a.form;
  return j;
}

OJson to_json(const ScopeGrant& g) {
  auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson j = OJson::object();
  j["category"] = g.category;
  j["allow_until"] = g.allow_until;
  j["allow_paths"] = opt(g.allow_paths);
  j["allow_pattern"] = opt(g.allow_pattern);
  j["note"] = opt(g.note);
  return j;
}

Status journal_write_event(store::Store& store, std::string_view kind, const std::optional<std::string>& app,
                           const std::optional<std::string>& window_title, const std::optional<std::string>& detail) {
  return store::with_store(store,
      [&](sql::Db& db) {
        const int64_t ts = now_ms();
        db.prepare("INSERT INTO events (ts, kind, app, window_title, detail) VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind_all(ts, kind, app, window_title, detail)
            .run();
      },
      kJournalNotReady);
}

void journal_insert_event(store::Store& store, std::string_view kind, const std::optional<std::string>& app,
                          const std::optional<std::string>& window_title,
                          const std::optional<std::string>& detail) {
  // A journal row is best effort: the caller carries on as if it had been written.
  (void)journal_write_event(store, kind, app, window_title, detail);
}

void journal_insert_action(store::Store& store, const ActionRecord& given) {
  // Every column shows what it names with its hidden characters written out, whoever filled it in:
  // a row read later must not hide a line break, an override or a look-alike character. Typed text
  // that reads like a written-out character is escaped, so a reader can tell the two apart.
  ActionRecord a = given;
  for (std::string* t : {&a.category, &a.verb, &a.risk}) *t = core::text::marked_text(*t);
  for (std::optional<std::string>* t : {&a.target, &a.command, &a.scope_grant, &a.error, &a.rollback})
    if (*t) **t = core::text::marked_text(**t);
  // Never fails its caller.
  (void)store::with_store(store,
      [&](sql::Db& db) {
        const int64_t ts = now_ms();
        db.transaction([&] {
          db.prepare(
                "INSERT INTO actions (ts, category, verb, target, command, risk, approved, scope_grant, "
                "exit_code, duration_ms, error, rollback) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
              .bind_all(ts, a.category, a.verb, a.target, a.command, a.risk, int64_t{a.approved ? 1 : 0},
                        a.scope_grant, a.exit_code ? std::optional<int64_t>(*a.exit_code) : std::nullopt,
                        a.duration_ms, a.error, a.rollback)
              .run();
          db.prepare("INSERT INTO action_forms (action_id, form) VALUES (?1, ?2)")
              .bind_all(db.last_insert_rowid(), int64_t{kMarkedForm})
              .run();
        });
      },
      kJournalNotReady);
}

std::vector<JournalEvent> journal_recent_events(store::Store& store, std::optional<uint64_t> limit, const std::optional<std::string>& kind) {
  const auto n = static_cast<int64_t>(row_limit(limit));
  return with_journal(store, [&](sql::Db& db) {
    sql::Stmt s;
    if (kind) {
      s = db.prepare(
          "SELECT id, ts, kind, app, window_title, detail FROM events WHERE kind = ?1 ORDER BY id DESC LIMIT ?2");
      s.bind_all(*kind, n);
    } else {
      s = db.prepare("SELECT id, ts, kind, app, window_title, detail FROM events ORDER BY id DESC LIMIT ?1");
      s.bind_all(n);
    }
    std::vector<JournalEvent> out;
    try {
      while (s.step()) {
        JournalEvent e;
        e.id = s.i64(0);
        e.ts = s.i64(1);
        e.kind = s.text(2);
        e.app = s.opt_text(3);
        e.window_title = s.opt_text(4);
        e.detail = s.opt_text(5);
        out.push_back(std::move(e));
      }
    } catch (const sql::SqlError& e) {
      sql::rethrow_damage(e);
      // A failure while stepping keeps the rows read so far.
    }
    return out;
  });
}

std::vector<ActionRecord> journal_recent_actions(store::Store& store, std::optional<uint64_t> limit) {
  const auto n = static_cast<int64_t>(row_limit(limit));
  return with_journal(store, [&](sql::Db& db) {
    auto s = db.prepare(
        "SELECT a.id, a.ts, a.category, a.verb, a.target, a.command, a.risk, a.approved, a.scope_grant, a.exit_code, "
        "a.duration_ms, a.error, a.rollback, f.form FROM actions a LEFT JOIN action_forms f ON f.action_id = a.id "
        "ORDER BY a.id DESC LIMIT ?1");
    s.bind_all(n);
    std::vector<ActionRecord> out;
    try {
      while (s.step()) out.push_back(read_action(s));
    } catch (const sql::SqlError& e) {
      sql::rethrow_damage(e);
    }
    return out;
  });
}

// ---- readers for other subsystems ------------------------------------------------------------

std::vector<ActionCategoryTotals> journal_action_totals(store::Store& store, int64_t min_count) {
  return with_journal(store,
      [&](sql::Db& db) {
        std::vector<ActionCategoryTotals> out;
        sql::Stmt st = db.prepare(
            "SELECT category, COUNT(*) AS total, "
            "SUM(CASE WHEN approved = 1 THEN 1 ELSE 0 END), "
            "SUM(CASE WHEN approved = 0 THEN 1 ELSE 0 END), MAX(ts) "
            "FROM actions WHERE risk != 'READ' GROUP BY category HAVING COUNT(*) >= ?1 "
            "ORDER BY total DESC");
        st.bind_all(min_count);
        try {
          while (st.step()) {
            if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_INTEGER || st.type(2) != SQLITE_INTEGER ||
                st.type(3) != SQLITE_INTEGER || st.type(4) != SQLITE_INTEGER)
              continue;
            out.push_back({st.text(0), st.i64(1), st.i64(2), st.i64(3), st.i64(4)});
          }
        } catch (const sql::SqlError& e) {
          sql::rethrow_damage(e);
          // keep what was read
        }
        return out;
      },
      kJournalNotReady);
}

std::vector<ApprovedAction> journal_recent_approved_actions(store::Store& store, int64_t window_seconds) {
  return with_journal(store,
      [&](sql::Db& db) {
        std::vector<ApprovedAction> out;
        sql::Stmt st = db.prepare(
            "SELECT category, verb, target, ts, approved FROM actions "
            "WHERE risk != 'READ' AND approved = 1 "
            "AND ts >= (CAST(strftime('%s','now') AS INTEGER) - ?1) * 1000 ORDER BY ts DESC");
        st.bind_all(window_seconds);
        try {
          while (st.step()) {
            if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT || st.type(3) != SQLITE_INTEGER ||
                (st.type(2) != SQLITE_TEXT && st.type(2) != SQLITE_NULL))
              continue;
            out.push_back({st.text(0), st.text(1), st.opt_text(2), st.i64(3)});
          }
        } catch (const sql::SqlError& e) {
          sql::rethrow_damage(e);
          // keep what was read
        }
        return out;
      },
      kJournalNotReady);
}

int64_t journal_oldest_event_ts(store::Store& store, std::string_view kind) {
  auto oldest = store::with_store(store,
      [&](sql::Db& db) -> int64_t {
        auto s = db.prepare("SELECT MIN(ts) FROM events WHERE kind = ?1");
        s.bind_all(kind);
        return s.step() && !s.is_null(0) ? s.i64(0) : 0;
      },
      kJournalNotReady);
  return oldest.value_or(0);
}

// ---- flags ----------------------------------------------------------------------------------

Status set_kill_switch(store::Store& store, KillSwitch& kill, bool killed) {
  kill.set_flag(killed);
  if (killed) kill.trip();
  const std::string detail = killed ? "paused" : "resumed";
  // With no store open, or one SQLite has found damaged, the row cannot be written, and the answer
  // says so at once (the write fails without running a statement). Otherwise the row is written
  // after the answer, so the switch is answered first; readers of the journal wait for it
  // (KillSwitch::settle).
  if (!store.is_open() || store.known_damage()) {
    Status row = journal_write_event(store, "kill_switch", std::nullopt, std::nullopt, detail);
    if (!row) return Status::error(core::format(kKillSwitchNotJournalledText, killed ? "on" : "off", row.error()));
    return row;
  }
  kill.after([&store, detail] { journal_insert_event(store, "kill_switch", std::nullopt, std::nullopt, detail); });
  return Status::ok();
}

// ---- scope grants -------------------------------------------------------------------------------

bool scope_admits_path(const ScopeGrant& grant, std::string_view path) {
  if (!grant.allow_paths) return true;
  const auto target = path_components(path);
  std::string_view rest = *grant.allow_paths;
  while (true) {
    const size_t cut = rest.find(';');
    const std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) {
      const auto prefix = path_components(piece);
      if (!prefix.empty() && prefix.size() <= target.size() &&
          std::equal(prefix.begin(), prefix.end(), target.begin()))
        return true;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return false;
}

std::optional<ScopeGrant> active_scope_grant_at(store::Store& store, std::string_view category, const std::optional<std::string>& path,
                                                int64_t now) {
  auto read = store::with_store(store,
      [&](sql::Db& db) -> std::optional<ScopeGrant> {
        auto s = db.prepare(
            "SELECT category, allow_until, allow_paths, allow_pattern, note FROM scopes "
            "WHERE category = ?1 AND allow_until >= ?2");
        s.bind_all(category, now);
        if (s.step()) return read_grant(s);
        return std::nullopt;
      },
      kJournalNotReady);
  // A grant that cannot be read is no grant.
  std::optional<ScopeGrant> grant = std::move(read).value_or(std::nullopt);
  if (!grant) return std::nullopt;
  if (!path || scope_admits_path(*grant, *path)) return grant;
  return std::nullopt;
}

std::optional<ScopeGrant> active_scope_grant(store::Store& store, std::string_view category, const std::optional<std::string>& path) {
  return active_scope_grant_at(store, category, path, now_ms());
}

void grant_scope(store::Store& store, const ScopeGrant& g) {
  with_journal(store, [&](sql::Db& db) {
    db.prepare(
          "INSERT OR REPLACE INTO scopes (category, allow_until, allow_paths, allow_pattern, note) "
          "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(g.category, g.allow_until, g.allow_paths, g.allow_pattern, g.note)
        .run();
  });
}

void revoke_scope(store::Store& store, std::string_view category) {
  with_journal(store, [&](sql::Db& db) { db.prepare("DELETE FROM scopes WHERE category = ?1").bind_all(category).run(); });
}

std::vector<ScopeGrant> list_scopes(store::Store& store, int64_t now) {
  return with_journal(store, [&](sql::Db& db) {
    db.prepare("DELETE FROM scopes WHERE allow_until < ?1").bind_all(now).run();
    auto s = db.prepare(
        "SELECT category, allow_until, allow_paths, allow_pattern, note FROM scopes ORDER BY allow_until ASC");
    std::vector<ScopeGrant> out;
    while (s.step()) {
      try {
        out.push_back(read_grant(s));
      } catch (const sql::SqlError& e) {
        sql::rethrow_damage(e);
      }
    }
    return out;
  });
}

Status declare_journal_schema(store::Store& store) { return store.declare_schema(kSchemaOwner, kSchema); }

}  // namespace velmo::perception
