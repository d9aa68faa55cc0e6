#include "store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/format.hpp"
#include "core/paths.hpp"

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

struct Schema {
  std::string owner;
  std::string ddl;
};
// Declared schemas in declaration order. Held while a store is being prepared and published, so a
// declaration lands either in the list an opening store applies or on the published store.
std::mutex g_schema_mu;
std::vector<Schema>& schemas() {
  static std::vector<Schema> v;
  return v;
}

// Opens and prepares the file (without the schemas); the error texts name the failing step.
Result<std::unique_ptr<Store>> open_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto dir = file.parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status::error(velmo::format(kMkdirFailed, dir.string(), ec.message()));
  auto store = std::make_unique<Store>();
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

Status open_and_publish(const std::filesystem::path& file, bool replace) {
  auto opened = open_file(file);
  if (!opened) return opened.status();
  auto store = std::move(opened).value();
  std::lock_guard schema_lk(g_schema_mu);
  for (const auto& s : schemas()) {
    try {
      store->db.exec(s.ddl);
    } catch (const sql::SqlError& e) {
      return Status::error(velmo::format(kSchemaFailed, e.what()));
    }
  }
  std::lock_guard lk(g_publish_mu);
  if (!replace && g_store.load() != nullptr) return Status::ok();  // set once: keep the first
  g_store.store(store.get());
  all_stores().push_back(std::move(store));
  return Status::ok();
}

std::filesystem::path path_in(const std::string& base) { return std::filesystem::path(base) / kFolder / kFile; }

}  // namespace

std::string sql_error_text(std::string_view sqlite_message) { return velmo::format(kSqlErrorText, sqlite_message); }

std::string store_path(const Environment& env) {
  return store_path_in(paths::resolved_app_data_dir(env).value_or("."));
}
std::string store_path_in(const std::string& base_dir) { return path_in(base_dir).string(); }

Status open(const Environment& env) { return open_and_publish(store_path(env), false); }
Status open_in(const std::string& base_dir) { return open_and_publish(path_in(base_dir), false); }

bool is_open() { return g_store.load() != nullptr; }

bool detail::run_locked(const std::function<void(sql::Db&)>& fn) {
  Store* s = g_store.load();
  if (!s) return false;
  std::lock_guard lk(s->mu);
  fn(s->db);
  return true;
}

Status declare_schema(std::string_view owner, std::string ddl) {
  std::lock_guard schema_lk(g_schema_mu);
  auto& list = schemas();
  auto known = std::find_if(list.begin(), list.end(), [&](const Schema& s) { return s.owner == owner; });
  // The open store and every later one have these tables already.
  if (known != list.end() && known->ddl == ddl) return Status::ok();
  const bool fresh = known == list.end();
  if (fresh) list.push_back(Schema{std::string(owner), ddl});
  else known->ddl = ddl;
  try {
    detail::run_locked([&](sql::Db& db) { db.exec(ddl); });  // no store yet: it runs when one opens
  } catch (const sql::SqlError& e) {
    if (fresh) list.pop_back();
    return Status::error(sql_error_text(e.what()));
  }
  return Status::ok();
}

namespace testing {
Status replace(const std::string& db_path) { return open_and_publish(std::filesystem::path(db_path), true); }
void forget_schemas() {
  std::lock_guard schema_lk(g_schema_mu);
  schemas().clear();
}
void drop() {
  std::lock_guard lk(g_publish_mu);
  g_store.store(nullptr);
  all_stores().clear();
}
}  // namespace testing

}  // namespace velmo::store
