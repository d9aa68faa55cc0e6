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

struct Store {
  Mutex mu;
  sql::Db db GUARDED_BY(mu);
};

// The published store. A replaced or closed store stays alive while a statement still runs on it
// (run_locked holds its own reference) and closes when that one is done.
Mutex g_publish_mu;
std::shared_ptr<Store> g_store GUARDED_BY(g_publish_mu);

std::shared_ptr<Store> published() EXCLUDES(g_publish_mu) {
  MutexLock lk(g_publish_mu);
  return g_store;
}

struct Schema {
  std::string owner;
  std::string ddl;
};
// Declared schemas in declaration order. Held while a store is being prepared and published, so a
// declaration lands either in the list an opening store applies or on the published store.
Mutex g_schema_mu ACQUIRED_BEFORE(g_publish_mu);
std::vector<Schema> g_schemas GUARDED_BY(g_schema_mu);

// Opens and prepares the file (without the schemas); the error texts name the failing step.
// Only the opening thread sees the store until it is published.
Result<std::shared_ptr<Store>> open_unpublished(const std::filesystem::path& file) NO_THREAD_SAFETY_ANALYSIS {
  const auto dir = file.parent_path();
  if (auto ec = create_private_dirs(dir)) return Status::error(velmo::format(kMkdirFailed, dir.string(), ec.message()));
  // Made private before SQLite opens it (a failure here is SQLite's to report).
  (void)create_private_file(file);
  auto store = std::make_shared<Store>();
  try {
    store->db = sql::Db::open(file.string(), true, false);
  } catch (const sql::SqlError& e) {
    return Status::error(velmo::format(kOpenFailed, file.string(), e.what()));
  }
  sqlite3_busy_timeout(store->db.get(), kBusyTimeoutMs);
  try {
    store->db.exec("PRAGMA journal_mode=WAL");
  } catch (const sql::SqlError& e) {
    return Status::error(velmo::format(kWalFailed, e.what()));
  }
  try {
    store->db.exec("PRAGMA synchronous=NORMAL");
  } catch (const sql::SqlError& e) {
    return Status::error(velmo::format(kSynchronousFailed, e.what()));
  }
  return store;
}

Status open_and_publish(const std::filesystem::path& file) EXCLUDES(g_schema_mu, g_publish_mu) {
  auto opened = open_unpublished(file);
  if (!opened) return opened.status();
  auto store = std::move(opened).value();
  MutexLock schema_lk(g_schema_mu);
  {
    MutexLock store_lk(store->mu);
    for (const auto& s : g_schemas) {
      try {
        store->db.exec(s.ddl);
      } catch (const sql::SqlError& e) {
        return Status::error(velmo::format(kSchemaFailed, e.what()));
      }
    }
  }
  MutexLock lk(g_publish_mu);
  if (g_store) return Status::ok();  // the open store stays
  g_store = std::move(store);
  return Status::ok();
}

std::filesystem::path path_in(const std::string& base) { return std::filesystem::path(base) / kFolder / kFile; }

}  // namespace

std::string sql_error_text(std::string_view sqlite_message) { return velmo::format(kSqlErrorText, sqlite_message); }

std::string store_path(const Environment& env) {
  return store_path_in(paths::resolved_app_data_dir(env).value_or("."));
}
std::string store_path_in(const std::string& base_dir) { return path_in(base_dir).string(); }

Status open(const Environment& env) { return open_and_publish(store_path(env)); }
Status open_in(const std::string& base_dir) { return open_and_publish(path_in(base_dir)); }
Status open_file(const std::string& file) { return open_and_publish(std::filesystem::path(file)); }

void close() {
  std::shared_ptr<Store> closing;
  {
    MutexLock lk(g_publish_mu);
    closing = std::move(g_store);
  }
  // `closing` is released here, after the publish mutex: the connection closes now unless a
  // statement still runs on it.
}

bool is_open() { return published() != nullptr; }

bool detail::run_locked(const std::function<void(sql::Db&)>& fn) {
  std::shared_ptr<Store> s = published();
  if (!s) return false;
  MutexLock lk(s->mu);
  fn(s->db);
  return true;
}

Status declare_schema(std::string_view owner, std::string ddl) {
  MutexLock schema_lk(g_schema_mu);
  auto& list = g_schemas;
  auto known = std::find_if(list.begin(), list.end(), [&](const Schema& s) { return s.owner == owner; });
  // The open store and every later one have these tables already.
  if (known != list.end() && known->ddl == ddl) return Status::ok();
  const bool fresh = known == list.end();
  std::string previous;
  if (fresh) list.push_back(Schema{std::string(owner), ddl});
  else previous = std::exchange(known->ddl, ddl);
  try {
    detail::run_locked([&](sql::Db& db) { db.exec(ddl); });  // no store yet: it runs when one opens
  } catch (const sql::SqlError& e) {
    // Withdrawn: the owner's earlier declaration, if any, stands.
    if (fresh) list.pop_back();
    else known->ddl = std::move(previous);
    return Status::error(sql_error_text(e.what()));
  }
  return Status::ok();
}

}  // namespace velmo::store
