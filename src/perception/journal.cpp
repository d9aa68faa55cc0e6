#include "perception/journal.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include "core/clock.hpp"
#include "core/paths.hpp"

namespace velmo::perception {

namespace {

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
CREATE TABLE IF NOT EXISTS scopes (
  category TEXT PRIMARY KEY,
  allow_until INTEGER NOT NULL,
  allow_paths TEXT,
  allow_pattern TEXT,
  note TEXT
);
CREATE TABLE IF NOT EXISTS ambient_tasks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  trigger_kind TEXT NOT NULL,
  trigger_spec TEXT NOT NULL,
  action_spec TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_ts INTEGER,
  runs_total INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS watch_roots (
  path TEXT PRIMARY KEY,
  added_ts INTEGER NOT NULL
);
)SQL";

constexpr uint64_t kDefaultRows = 200;
constexpr uint64_t kMaxRows = 2000;

struct Store {
  std::mutex mu;
  sql::Db db;
};

// The published store. Set once in a normal run; tests may swap it, so replaced stores are kept
// alive (a thread may still be using one) and never closed.
std::atomic<Store*> g_store{nullptr};
std::mutex g_publish_mu;
std::vector<std::unique_ptr<Store>>& all_stores() {
  static std::vector<std::unique_ptr<Store>> v;
  return v;
}

std::atomic<bool> g_killed{false};
std::atomic<bool> g_foreground_enabled{true};
std::atomic<bool> g_watch_enabled{false};

// Opens and prepares the file; the error texts name the failing step.
std::variant<std::unique_ptr<Store>, std::string> open_store_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto dir = file.parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return fmt::format("mkdir {}: {}", dir.string(), ec.message());
  auto store = std::make_unique<Store>();
  try {
    store->db = sql::Db::open(file.string(), true, false);
  } catch (const sql::SqlError& e) {
    return fmt::format("open {}: {}", file.string(), e.what());
  }
  sqlite3_busy_timeout(store->db.get(), 5000);
  try {
    store->db.exec("PRAGMA journal_mode=WAL");
  } catch (const sql::SqlError& e) {
    return fmt::format("wal: {}", e.what());
  }
  try {
    store->db.exec("PRAGMA synchronous=NORMAL");
  } catch (const sql::SqlError& e) {
    return fmt::format("synchronous: {}", e.what());
  }
  try {
    store->db.exec(kSchema);
  } catch (const sql::SqlError& e) {
    return fmt::format("schema: {}", e.what());
  }
  return store;
}

std::filesystem::path store_path_in(const std::string& base) {
  return std::filesystem::path(base) / "orvu" / "perception.db";
}

// The application data folder, or "." when it cannot be resolved.
std::string data_base_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const bool xdg_ok = xdg && *xdg == '/';
  if (!xdg_ok && paths::home_dir().empty()) return ".";
  std::string d = paths::app_data_dir();
  return d.empty() ? std::string(".") : d;
}

std::optional<std::string> publish(std::variant<std::unique_ptr<Store>, std::string> opened, bool replace) {
  if (auto* err = std::get_if<std::string>(&opened)) return *err;
  auto store = std::move(std::get<std::unique_ptr<Store>>(opened));
  std::lock_guard lk(g_publish_mu);
  if (!replace && g_store.load() != nullptr) return std::nullopt;  // set once: keep the first
  g_store.store(store.get());
  all_stores().push_back(std::move(store));
  return std::nullopt;
}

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

std::string sql_error_text(std::string_view sqlite_message) { return fmt::format("sql: {}", sqlite_message); }

std::string perception_store_path() { return store_path_in(data_base_dir()).string(); }

std::optional<std::string> open_perception_store() {
  return publish(open_store_file(store_path_in(data_base_dir())), false);
}

std::optional<std::string> open_perception_store_in(const std::string& base_dir) {
  return publish(open_store_file(store_path_in(base_dir)), false);
}

bool journal_present() { return g_store.load() != nullptr; }

namespace detail {
bool run_locked(const std::function<void(sql::Db&)>& fn) {
  Store* s = g_store.load();
  if (!s) return false;
  std::lock_guard lk(s->mu);
  fn(s->db);
  return true;
}
}  // namespace detail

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

void journal_insert_event(std::string_view kind, const std::optional<std::string>& app,
                          const std::optional<std::string>& window_title,
                          const std::optional<std::string>& detail) {
  try {
    detail::run_locked([&](sql::Db& db) {
      const int64_t ts = now_ms();
      db.prepare("INSERT INTO events (ts, kind, app, window_title, detail) VALUES (?1, ?2, ?3, ?4, ?5)")
          .bind_all(ts, kind, app, window_title, detail)
          .run();
    });
  } catch (const std::exception&) {
    // A journal row is best effort: the caller carries on as if it had been written.
  }
}

void journal_insert_action(const ActionRecord& a) {
  try {
    detail::run_locked([&](sql::Db& db) {
      const int64_t ts = now_ms();
      db.prepare(
            "INSERT INTO actions (ts, category, verb, target, command, risk, approved, scope_grant, "
            "exit_code, duration_ms, error, rollback) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
          .bind_all(ts, a.category, a.verb, a.target, a.command, a.risk, int64_t{a.approved ? 1 : 0}, a.scope_grant,
                    a.exit_code ? std::optional<int64_t>(*a.exit_code) : std::nullopt, a.duration_ms, a.error,
                    a.rollback)
          .run();
    });
  } catch (const std::exception&) {
    // Never fails its caller.
  }
}

std::vector<JournalEvent> journal_recent_events(std::optional<uint64_t> limit, const std::optional<std::string>& kind) {
  const auto n = static_cast<int64_t>(row_limit(limit));
  return with_journal([&](sql::Db& db) {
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
    } catch (const sql::SqlError&) {
      // A failure while stepping keeps the rows read so far.
    }
    return out;
  });
}

std::vector<ActionRecord> journal_recent_actions(std::optional<uint64_t> limit) {
  const auto n = static_cast<int64_t>(row_limit(limit));
  return with_journal([&](sql::Db& db) {
    auto s = db.prepare(
        "SELECT id, ts, category, verb, target, command, risk, approved, scope_grant, exit_code, duration_ms, "
        "error, rollback FROM actions ORDER BY id DESC LIMIT ?1");
    s.bind_all(n);
    std::vector<ActionRecord> out;
    try {
      while (s.step()) out.push_back(read_action(s));
    } catch (const sql::SqlError&) {
    }
    return out;
  });
}

// ---- flags ----------------------------------------------------------------------------------

bool is_killed() { return g_killed.load(std::memory_order_relaxed); }
void set_killed_flag(bool killed) { g_killed.store(killed, std::memory_order_relaxed); }
bool foreground_enabled() { return g_foreground_enabled.load(std::memory_order_relaxed); }
void set_foreground_enabled(bool on) { g_foreground_enabled.store(on, std::memory_order_relaxed); }
bool watch_enabled() { return g_watch_enabled.load(std::memory_order_relaxed); }
void set_watch_enabled(bool on) { g_watch_enabled.store(on, std::memory_order_relaxed); }

void set_kill_switch(bool killed) {
  set_killed_flag(killed);
  journal_insert_event("kill_switch", std::nullopt, std::nullopt,
                       std::string(killed ? "paused" : "resumed"));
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

std::optional<ScopeGrant> active_scope_grant_at(std::string_view category, const std::optional<std::string>& path,
                                                int64_t now) {
  std::optional<ScopeGrant> grant;
  try {
    detail::run_locked([&](sql::Db& db) {
      auto s = db.prepare(
          "SELECT category, allow_until, allow_paths, allow_pattern, note FROM scopes "
          "WHERE category = ?1 AND allow_until >= ?2");
      s.bind_all(category, now);
      if (s.step()) grant = read_grant(s);
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!grant) return std::nullopt;
  if (!path || scope_admits_path(*grant, *path)) return grant;
  return std::nullopt;
}

std::optional<ScopeGrant> active_scope_grant(std::string_view category, const std::optional<std::string>& path) {
  return active_scope_grant_at(category, path, now_ms());
}

void grant_scope(const ScopeGrant& g) {
  with_journal([&](sql::Db& db) {
    db.prepare(
          "INSERT OR REPLACE INTO scopes (category, allow_until, allow_paths, allow_pattern, note) "
          "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(g.category, g.allow_until, g.allow_paths, g.allow_pattern, g.note)
        .run();
  });
}

void revoke_scope(std::string_view category) {
  with_journal([&](sql::Db& db) { db.prepare("DELETE FROM scopes WHERE category = ?1").bind_all(category).run(); });
}

std::vector<ScopeGrant> list_scopes(int64_t now) {
  return with_journal([&](sql::Db& db) {
    db.prepare("DELETE FROM scopes WHERE allow_until < ?1").bind_all(now).run();
    auto s = db.prepare(
        "SELECT category, allow_until, allow_paths, allow_pattern, note FROM scopes ORDER BY allow_until ASC");
    std::vector<ScopeGrant> out;
    while (s.step()) {
      try {
        out.push_back(read_grant(s));
      } catch (const sql::SqlError&) {
      }
    }
    return out;
  });
}

namespace testing {
std::optional<std::string> replace_store(const std::string& db_path) {
  return publish(open_store_file(std::filesystem::path(db_path)), true);
}
void drop_store() {
  std::lock_guard lk(g_publish_mu);
  g_store.store(nullptr);
  all_stores().clear();
}
void reset_flags() {
  set_killed_flag(false);
  set_foreground_enabled(true);
  set_watch_enabled(false);
}
}  // namespace testing

}  // namespace velmo::perception
