#include "core/sqlite.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/format.hpp"

namespace velmo::core::sql {

struct Db::Health {
  std::mutex mu;
  std::optional<std::string> damage;

  // The first damage seen is the one reported from then on.
  void note(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu);
    if (!damage) damage = text;
  }
  std::optional<std::string> get() {
    std::lock_guard<std::mutex> lk(mu);
    return damage;
  }
};

namespace {
// SQLite's own wording when a virtual table cannot read what it stored.
constexpr std::string_view kVtabConstructorFailed = "vtable constructor failed";
constexpr std::string_view kQuickCheckHeading = "*** in database main ***\n";

std::string damage_text(sqlite3* db, std::string_view finding) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  return core::format(kDamagedDatabaseText, file && *file ? file : "(in memory)", finding);
}

[[noreturn]] void throw_error(sqlite3* db, std::string msg, int rc, Db::Health* health) {
  SqlError e(std::move(msg), rc);
  if (is_damage(rc, e.what())) {
    e.damage = damage_text(db, e.what());
    if (health) health->note(e.damage);
  }
  throw e;
}

[[noreturn]] void throw_db(sqlite3* db, int rc, Db::Health* health = nullptr) {
  // The connection's own code: a statement's step answers the primary code only.
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  throw_error(db, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), code, health);
}
}  // namespace

bool is_damage(int code, std::string_view message) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || message.starts_with(kVtabConstructorFailed);
}

Db Db::open(const std::string& path, bool create, bool read_only) {
  int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  flags |= read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (create && !read_only) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db;
  db.db_.reset(raw);
  if (rc != SQLITE_OK) throw_db(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  db.health_ = std::make_shared<Health>();
  return db;
}

Db Db::open_memory() { return open(":memory:"); }

void Db::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_.get());
    sqlite3_free(err);
    throw_error(db_.get(), std::move(msg), rc, health_.get());
  }
}

Stmt Db::prepare(std::string_view sql) const {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    throw_db(db_.get(), rc, health_.get());
  }
  return Stmt(db_.get(), s, health_);
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
int Db::changes() const { return sqlite3_changes(db_.get()); }
std::string Db::errmsg() const { return sqlite3_errmsg(db_.get()); }

std::optional<std::string> Db::damage() const {
  if (!health_) return std::nullopt;
  return health_->get();
}

namespace {
// `path` as the name part of a URI filename: SQLite reads '%' as an escape and ends the name at
// '?' or '#'.
std::string uri_name(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') out += core::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}
}  // namespace

std::optional<std::string> Db::damage_of_file(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return std::nullopt;
  // A file in WAL mode is read through its -wal, which SQLite makes (with the -shm) when missing,
  // even on a read-only connection. Without a -wal the file alone holds every change, so it is
  // read as an unchanging file: no log, no index, no lock. With one, it is read through it.
  const bool has_log = std::filesystem::exists(path + "-wal", ec);
  const std::string name = has_log ? path : "file:" + uri_name(std::filesystem::absolute(path).string()) + "?immutable=1";
  Db db = open(name, /*create=*/false, /*read_only=*/true);
  return db.check_damage();
}

std::optional<std::string> Db::check_damage() {
  if (auto known = damage()) return known;
  try {
    Stmt st = prepare("PRAGMA quick_check(1)");
    std::string finding = st.step() ? st.text(0) : std::string();
    if (finding == "ok") return std::nullopt;
    // One line: without the heading SQLite puts above the findings for the main database.
    if (finding.starts_with(kQuickCheckHeading)) finding.erase(0, kQuickCheckHeading.size());
    for (char& c : finding)
      if (c == '\n') c = ' ';
    std::string text = damage_text(db_.get(), finding);
    if (health_) health_->note(text);
    return damage().value_or(text);
  } catch (const SqlError& e) {
    if (e.damage.empty()) throw;
    return e.damage;
  }
}

Stmt& Stmt::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(s_.get(), i, v);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  int rc = sqlite3_bind_double(s_.get(), i, v);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLite binds a null pointer as NULL; an empty view without storage is still empty text.
  const char* data = v.data() ? v.data() : "";
  int rc = sqlite3_bind_text64(s_.get(), i, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}
Stmt& Stmt::bind(int i, std::nullptr_t) {
  int rc = sqlite3_bind_null(s_.get(), i);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}
Stmt& Stmt::bind_blob(int i, const void* data, size_t n) {
  int rc = sqlite3_bind_blob64(s_.get(), i, data, n, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(s_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_db(db_, rc, health_.get());
}

void Stmt::reset() {
  sqlite3_reset(s_.get());
  sqlite3_clear_bindings(s_.get());
}

int Stmt::columns() const { return sqlite3_column_count(s_.get()); }
bool Stmt::is_null(int c) const { return sqlite3_column_type(s_.get(), c) == SQLITE_NULL; }
int64_t Stmt::i64(int c) const { return sqlite3_column_int64(s_.get(), c); }
double Stmt::f64(int c) const { return sqlite3_column_double(s_.get(), c); }
std::string Stmt::text(int c) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_.get(), c));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_.get(), c)));
}
std::optional<std::string> Stmt::opt_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return text(c);
}
std::optional<int64_t> Stmt::opt_i64(int c) const {
  if (is_null(c)) return std::nullopt;
  return i64(c);
}
std::vector<uint8_t> Stmt::blob(int c) const {
  size_t n = 0;
  auto p = static_cast<const uint8_t*>(blob_ptr(c, &n));
  return std::vector<uint8_t>(p, p + n);
}
const void* Stmt::blob_ptr(int c, size_t* n) const {
  const void* p = sqlite3_column_blob(s_.get(), c);
  *n = static_cast<size_t>(sqlite3_column_bytes(s_.get(), c));
  return p;
}
int Stmt::type(int c) const { return sqlite3_column_type(s_.get(), c); }
std::string Stmt::column_name(int c) const {
  const char* n = sqlite3_column_name(s_.get(), c);
  return n ? n : "";
}

}  // namespace velmo::core::sql
