#include "store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/private_files.hpp"
#include "core/paths.hpp"
#include "core/thread_annotations.hpp"

using namespace velmo::core;

namespace velmo::store {

namespace {

constexpr const char* kFolder = "orvu";
constexpr const char* kFile = "perception.db";
constexpr int kBusyTimeoutMs = 5000;
// Why the store cannot be opened: the step, then SQLite's or the system's reason.
constexpr const char* kMkdirFailed = "mkdir {}: {}";
constexpr const char* kOpenFailed = "open {}: {}";
constexpr const char* kWalFailed = "wal: {}";
constexpr const char* kSynchronousFailed = "synchronous: {}";
constexpr const char* kSchemaFailed = "schema: {}";
constexpr const char* kSqlErrorText = "sql: {}";

struct Connection {
  Mutex mu;
  sql::Db db GUARDED_BY(mu);
};

struct Schema {
  std::string owner;
  std::string ddl;
};

// Opens and prepares the file (without the schemas); the error texts name the failing step.
// Only the opening thread sees the store until it is published.
// `own` lists the program's folders above the file that are made private with it.
Result<std::shared_ptr<Connection>> open_unpublished(const std::filesystem::path& file,
                                                     const std::vector<std::filesystem::path>& own) NO_THREAD_SAFETY_ANALYSIS {
  const auto dir = file.parent_path();
  if (auto ec = create_private_dirs(dir)) return Status::error(core::format(kMkdirFailed, dir.string(), ec.message()));
  // Made private before SQLite opens it (a failure here is SQLite's to report), also when an
  // earlier version left the file or its folders open to others.
  (void)create_private_file(file);
  std::vector<std::filesystem::path> folders = own;
  folders.push_back(dir.empty() ? std::filesystem::path(".") : dir);
  make_store_private(folders, file);
  // A damaged file is refused before anything opens it for writing, and found as it was left;
  // damage found by a later step is reported as damage too, not as that step's failure.
  try {
    if (auto damage = sql::Db::damage_of_file(file.string())) return Status::error(*damage);
  } catch (const sql::SqlError& e) {
    return Status::error(core::format(kOpenFailed, file.string(), e.what()));
  }
  auto store = std::make_shared<Connection>();
  try {
    store->db = sql::Db::open(file.string(), true, false);
  } catch (const sql::SqlError& e) {
    return Status::error(core::format(kOpenFailed, file.string(), e.what()));
  }
  sqlite3_busy_timeout(store->db.get(), kBusyTimeoutMs);
  try {
    store->db.exec("PRAGMA journal_mode=WAL");
  } catch (const sql::SqlError& e) {
    return Status::error(e.damage.empty() ? core::format(kWalFailed, e.what()) : e.damage);
  }
  try {
    store->db.exec("PRAGMA synchronous=NORMAL");
  } catch (const sql::SqlError& e) {
    return Status::error(e.damage.empty() ? core::format(kSynchronousFailed, e.what()) : e.damage);
  }
  return store;
}

std::filesystem::path path_in(const std::string& base) { return std::filesystem::path(base) / kFolder / kFile; }

// The application data folder is the program's own; the working folder (the fallback) is not.
std::vector<std::filesystem::path> own_base(const std::optional<std::string>& base) {
  if (!base) return {};
  return {std::filesystem::path(*base)};
}

}  // namespace

struct Store::Impl {
  // Declared schemas in declaration order. Held while a connection is being prepared and
  // published, so a declaration lands either in the list an opening one applies or on the
  // published one.
  Mutex schema_mu ACQUIRED_BEFORE(publish_mu);
  std::vector<Schema> schemas GUARDED_BY(schema_mu);
  // The published connection. A replaced or closed one stays alive while a statement still runs
  // on it (run_locked holds its own reference) and closes when that one is done.
  Mutex publish_mu;
  std::shared_ptr<Connection> conn GUARDED_BY(publish_mu);
  std::optional<std::string> failure GUARDED_BY(publish_mu);

  std::shared_ptr<Connection> published() EXCLUDES(publish_mu) {
    MutexLock lk(publish_mu);
    return conn;
  }

  Status open_and_publish(const std::filesystem::path& file, const std::vector<std::filesystem::path>& own = {})
      EXCLUDES(schema_mu, publish_mu) {
    Status done = open_prepare_publish(file, own);
    MutexLock lk(publish_mu);
    if (conn) failure.reset();
    else if (!done) failure = done.error();
    return done;
  }

  Status open_prepare_publish(const std::filesystem::path& file, const std::vector<std::filesystem::path>& own)
      EXCLUDES(schema_mu, publish_mu) {
    auto opened = open_unpublished(file, own);
    if (!opened) return opened.status();
    auto fresh = std::move(opened).value();
    MutexLock schema_lk(schema_mu);
    {
      MutexLock conn_lk(fresh->mu);
      for (const auto& s : schemas) {
        try {
          fresh->db.exec(s.ddl);
        } catch (const sql::SqlError& e) {
          return Status::error(e.damage.empty() ? core::format(kSchemaFailed, e.what()) : e.damage);
        }
      }
    }
    MutexLock lk(publish_mu);
    if (conn) return Status::ok();  // the open connection stays
    conn = std::move(fresh);
    return Status::ok();
  }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
Store::~Store() { close(); }

std::string sql_error_text(std::string_view sqlite_message) { return core::format(kSqlErrorText, sqlite_message); }

std::string store_path(const Environment& env) {
  return store_path_in(paths::resolved_app_data_dir(env).value_or("."));
}
std::string store_path_in(const std::string& base_dir) { return path_in(base_dir).string(); }

Status Store::open(const Environment& env) {
  const auto base = paths::resolved_app_data_dir(env);
  return impl_->open_and_publish(path_in(base.value_or(".")), own_base(base));
}
Status Store::open_in(const std::string& base_dir) { return impl_->open_and_publish(path_in(base_dir), own_base(base_dir)); }
Status Store::open_file(const std::string& file) { return impl_->open_and_publish(std::filesystem::path(file)); }

void Store::close() {
  std::shared_ptr<Connection> closing;
  {
    MutexLock lk(impl_->publish_mu);
    closing = std::move(impl_->conn);
  }
  // `closing` is released here, after the publish mutex: the connection closes now unless a
  // statement still runs on it.
}

bool Store::is_open() const { return impl_->published() != nullptr; }

std::optional<std::string> Store::open_failure() const {
  MutexLock lk(impl_->publish_mu);
  if (impl_->conn) return std::nullopt;
  return impl_->failure;
}

// The damage is kept apart from the connection, under a lock of its own, so reading it needs no
// turn on the connection.
std::optional<std::string> Store::known_damage() const NO_THREAD_SAFETY_ANALYSIS {
  std::shared_ptr<Connection> s = impl_->published();
  if (!s) return std::nullopt;
  return s->db.damage();
}

std::optional<std::string> Store::run_locked(const std::function<void(sql::Db&)>& fn, std::string_view absent_text) {
  std::shared_ptr<Connection> s = impl_->published();
  if (!s) {
    if (auto why = open_failure()) return core::format(kAbsentBecauseText, absent_text, *why);
    return std::string(absent_text);
  }
  MutexLock lk(s->mu);
  // Once SQLite has found the file damaged nothing more is read from it or written to it.
  if (auto damage = s->db.damage()) return damage;
  fn(s->db);
  return std::nullopt;
}

Status Store::declare_schema(std::string_view owner, std::string ddl) {
  MutexLock schema_lk(impl_->schema_mu);
  auto& list = impl_->schemas;
  auto known = std::find_if(list.begin(), list.end(), [&](const Schema& s) { return s.owner == owner; });
  // The open store and every later one have these tables already.
  if (known != list.end() && known->ddl == ddl) return Status::ok();
  const bool fresh = known == list.end();
  std::string previous;
  if (fresh) list.push_back(Schema{std::string(owner), ddl});
  else previous = std::exchange(known->ddl, ddl);
  try {
    // No store yet: it runs when one opens. A damaged store takes no tables.
    (void)run_locked([&](sql::Db& db) { db.exec(ddl); }, {});
  } catch (const sql::SqlError& e) {
    // Withdrawn: the owner's earlier declaration, if any, stands.
    if (fresh) list.pop_back();
    else known->ddl = std::move(previous);
    return Status::error(sql_error_text(e.what()));
  }
  return Status::ok();
}

}  // namespace velmo::store
