// The run's memory state, profile databases and shared helpers of the memory store.
#include "memory/lib.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/private_files.hpp"
#include "core/text.hpp"
#include "memory/embeddings.hpp"

using namespace velmo::core;

namespace velmo::memory {
namespace fs = std::filesystem;

// --- connection ------------------------------------------------------------------------------

MemoryConn::MemoryConn() : vectors(std::make_unique<VectorCache>()) {}
// Statements must be finalised before the connection closes.
MemoryConn::~MemoryConn() { stmts_.clear(); }

sql::Stmt& MemoryConn::cached(const char* sql_text) {
  auto it = stmts_.find(sql_text);
  if (it == stmts_.end()) it = stmts_.emplace(sql_text, db.prepare(sql_text)).first;
  sqlite3_reset(it->second.get());
  return it->second;
}

void MemoryConn::reset_cached() {
  for (auto& [k, s] : stmts_) sqlite3_reset(s.get());
}

// --- state -----------------------------------------------------------------------------------

namespace {
int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

Memory::Memory(ClockFn clock) : clock_(clock ? std::move(clock) : ClockFn(wall_clock_ms)) {}

std::string profile_id_for(std::string_view user_id) {
  std::string out;
  size_t i = 0;
  while (i < user_id.size()) {
    size_t start = i;
    char32_t c = text::next_code_point(user_id, i);  // U+FFFD for bad bytes: never kept
    if (c == U'-' || c == U'_' || text::is_alnum(c)) out.append(user_id.substr(start, i - start));
  }
  return out;
}

std::string profile_file_name(std::string_view profile_id) {
  return fmt::format("mem-{}.velmo.sqlite", profile_id);
}

Status Memory::open(const std::string& data_dir, std::string_view user_id) {
  return guarded([&] {
    std::string profile = profile_id_for(user_id);
    std::string path = (fs::path(data_dir) / profile_file_name(profile)).string();
    auto conn = std::make_shared<MemoryConn>();
    // Made private before SQLite opens it (a failure here is SQLite's to report), also when an
    // earlier version left it or its folder open to others.
    (void)create_private_file(path);
    make_store_private({fs::path(data_dir)}, path);
    // A damaged file is refused as it was found, before anything opens it for writing.
    std::optional<std::string> damage;
    try {
      damage = sql::Db::damage_of_file(path);
    } catch (const sql::SqlError&) {
      throw MemoryError(core::format(kOpenSqliteAt, path));
    }
    if (damage) throw MemoryError(*damage);
    try {
      conn->db = sql::Db::open(path, true, false);
    } catch (const std::exception&) {
      throw MemoryError(core::format(kOpenSqliteAt, path));
    }
    sqlite3_busy_timeout(conn->db.get(), 5000);
    prepare_memory_schema(conn->db);  // throws MemoryError; `conn` is closed on the way out

    ConnRef previous;
    {
      MutexLock lock(mu_);
      if (active_) previous = std::move(active_->second);
      active_.emplace(std::move(profile), std::move(conn));
      data_dir_ = data_dir;
    }
    // `previous` is released here; the connection closes when no command holds it any more.
  });
}

ConnRef Memory::conn() const {
  MutexLock lock(mu_);
  if (!active_) throw MemoryError(kNotOpened);
  if (auto damage = active_->second->db.damage()) throw MemoryError(*damage);
  return active_->second;
}

StateSnapshot Memory::snapshot() const {
  MutexLock lock(mu_);
  StateSnapshot s;
  if (active_) s.profile = active_->first;
  s.data_dir = data_dir_;
  return s;
}

// --- profile commands ------------------------------------------------------------------------

Json list_profiles(const Memory& mem) {
  StateSnapshot snap = mem.snapshot();
  Json profiles = Json::array();
  std::error_code ec;
  if (snap.data_dir && fs::is_directory(*snap.data_dir, ec)) {
    fs::directory_iterator it(*snap.data_dir, ec);
    if (ec) it = fs::directory_iterator(fs::current_path(ec), ec);
    if (!ec) {
      static constexpr std::string_view kPrefix = "mem-", kSuffix = ".velmo.sqlite";
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!text::is_valid_utf8(name)) continue;
        if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
            !name.ends_with(kSuffix))
          continue;
        std::string id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
        std::string path = it->path().string();
        uint64_t size = 0;
        int64_t mtime = 0;
        struct stat sb {};
        if (::stat(path.c_str(), &sb) == 0) {
          size = static_cast<uint64_t>(sb.st_size);
          if (sb.st_mtim.tv_sec >= 0)
            mtime = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1'000'000;
        }
        Json e;
        e["is_active"] = snap.profile.has_value() && *snap.profile == id;
        e["mtime_ms"] = mtime;
        e["path"] = text::lossy_utf8(path);
        e["profile"] = id;
        e["size_bytes"] = size;
        profiles.push_back(std::move(e));
      }
    }
  }
  Json out;
  out["active"] = opt_str(snap.profile);
  out["profiles"] = std::move(profiles);
  return out;
}

Json current_profile(const Memory& mem) {
  StateSnapshot snap = mem.snapshot();
  Json out;
  out["data_dir"] = snap.data_dir ? Json(text::lossy_utf8(*snap.data_dir)) : Json(nullptr);
  out["profile"] = opt_str(snap.profile);
  return out;
}

Result<Json> switch_profile(Memory& mem, std::string_view user_id) {
  StateSnapshot snap = mem.snapshot();
  if (!snap.data_dir) return Result<Json>::error(kNoDataDir);
  if (Status opened = mem.open(*snap.data_dir, user_id); !opened) return opened;
  Json out;
  out["active_profile"] = opt_str(mem.snapshot().profile);
  out["ok"] = true;
  return out;
}

// --- helpers ---------------------------------------------------------------------------------

Tx::Tx(sql::Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
Tx::~Tx() {
  if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}
void Tx::commit() {
  db_.exec("COMMIT");
  open_ = false;
}

Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

namespace col {
namespace {
constexpr const char* kBadColumnType = "Invalid column type {} at index: {}, name: {}";
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
[[noreturn]] void bad_type(sqlite3_stmt* s, int c, int t) {
  const char* name = sqlite3_column_name(s, c);
  throw MemoryError(core::format(kBadColumnType, type_name(t), c, name ? name : ""));
}
std::string raw_text(sqlite3_stmt* s, int c) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
  std::string_view v(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, c)));
  return text::is_valid_utf8(v) ? std::string(v) : text::lossy_utf8(v);
}
}  // namespace

int64_t i64(sqlite3_stmt* s, int c) {
  int t = sqlite3_column_type(s, c);
  if (t != SQLITE_INTEGER) bad_type(s, c, t);
  return sqlite3_column_int64(s, c);
}
std::optional<int64_t> opt_i64(sqlite3_stmt* s, int c) {
  int t = sqlite3_column_type(s, c);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_INTEGER) bad_type(s, c, t);
  return sqlite3_column_int64(s, c);
}
double f64(sqlite3_stmt* s, int c) {
  int t = sqlite3_column_type(s, c);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(s, c);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(s, c));
  bad_type(s, c, t);
}
std::optional<double> opt_f64(sqlite3_stmt* s, int c) {
  if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
  return f64(s, c);
}
std::string text(sqlite3_stmt* s, int c) {
  int t = sqlite3_column_type(s, c);
  if (t != SQLITE_TEXT) bad_type(s, c, t);
  return raw_text(s, c);
}
std::optional<std::string> opt_text(sqlite3_stmt* s, int c) {
  int t = sqlite3_column_type(s, c);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_TEXT) bad_type(s, c, t);
  return raw_text(s, c);
}
Json value(sqlite3_stmt* s, int c) {
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER: return Json(static_cast<int64_t>(sqlite3_column_int64(s, c)));
    case SQLITE_FLOAT: return num(sqlite3_column_double(s, c));
    case SQLITE_TEXT: return Json(raw_text(s, c));
    default: return Json(nullptr);
  }
}
OJson ovalue(sqlite3_stmt* s, int c) {
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER: return OJson(static_cast<int64_t>(sqlite3_column_int64(s, c)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s, c);
      return std::isfinite(d) ? OJson(d) : OJson(nullptr);
    }
    case SQLITE_TEXT: return OJson(raw_text(s, c));
    default: return OJson(nullptr);
  }
}
}  // namespace col

int64_t clamp_count(const std::optional<int64_t>& v, int64_t lo, int64_t hi, int64_t dflt) {
  if (!v) return dflt;
  if (*v < lo) return lo;
  if (*v > hi) return hi;
  return *v;
}

int64_t days_back_from(int64_t now, int64_t days) {
  int64_t d = days < 1 ? 1 : days;
  int64_t span = 0;
  if (__builtin_mul_overflow(d, int64_t{86'400'000}, &span)) return std::numeric_limits<int64_t>::min();
  int64_t out = 0;
  if (__builtin_sub_overflow(now, span, &out)) return std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace velmo::memory
