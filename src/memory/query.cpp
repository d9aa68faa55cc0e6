#include "memory/query.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"
#include "memory/lib.hpp"

namespace velmo::memory {
namespace {

constexpr const char* kBanned[] = {"insert", "update", "delete", "drop",    "alter",    "pragma",
                                   "attach", "detach", "create", "reindex", "vacuum",   "replace",
                                   "truncate", ";",    "--",     "/*",      "*/"};
constexpr const char* kFtsNames[] = {
    "turn_fts",           "turn_fts_data",    "turn_fts_idx",    "turn_fts_docsize",
    "turn_fts_config",    "entity_fts",       "entity_fts_data", "entity_fts_idx",
    "entity_fts_docsize", "entity_fts_config", "topic_fts",      "topic_fts_data",
    "topic_fts_idx",      "topic_fts_docsize", "topic_fts_config"};
constexpr const char* kBannedPrefixes[] = {"sqlite_", "temp.", "main.sqlite_"};

Json refusal(std::string error) {
  Json out;
  out["error"] = std::move(error);
  out["ok"] = false;
  return out;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool starts_with_ci(const char* s, const char* prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

// Tables the query may not read, whatever it calls them: SQLite's own and the full-text tables
// with their shadow tables.
bool forbidden_table(const char* t) {
  if (!t) return false;
  return starts_with_ci(t, "sqlite_") || starts_with_ci(t, "pragma_") || starts_with_ci(t, "turn_fts") ||
         starts_with_ci(t, "entity_fts") || starts_with_ci(t, "topic_fts");
}

int authorize(void*, int action, const char* a3, const char* a4, const char* db, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      if (forbidden_table(a3)) return SQLITE_DENY;
      if (db && std::strcmp(db, "main") != 0) return SQLITE_DENY;
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (a4 && strcasecmp(a4, "load_extension") == 0) return SQLITE_DENY;
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool hit = false;
};

int on_progress(void* p) {
  auto* d = static_cast<Deadline*>(p);
  if (std::chrono::steady_clock::now() < d->at) return 0;
  d->hit = true;
  return 1;
}

// Installs the authorizer, the deadline and the value limit on the shared connection for one query.
class Guarded {
 public:
  Guarded(sqlite3* db, Deadline* d, int value_limit) : db_(db) {
    sqlite3_set_authorizer(db_, authorize, nullptr);
    sqlite3_progress_handler(db_, 1000, on_progress, d);
    length_limit_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, value_limit);
  }
  ~Guarded() {
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, length_limit_);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_set_authorizer(db_, nullptr, nullptr);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

 private:
  sqlite3* db_;
  int length_limit_ = 0;
};

struct StmtHandle {
  sqlite3_stmt* s = nullptr;
  ~StmtHandle() { sqlite3_finalize(s); }
};

}  // namespace

std::optional<Json> query_guard(std::string_view sql) {
  std::string_view q = text::trim(sql);
  std::string lc = text::lower(q);
  if (!(lc.starts_with("select ") || lc.starts_with("select\n") || lc.starts_with("with ")))
    return refusal(kOnlySelect);
  for (const char* b : kBanned)
    if (lc.find(b) != std::string::npos) return refusal(velmo::format(kBannedToken, b));

  std::vector<std::string_view> words;
  std::string_view all(lc);
  size_t i = 0;
  while (i < all.size()) {
    while (i < all.size() && !word_char(all[i])) ++i;
    size_t start = i;
    while (i < all.size() && word_char(all[i])) ++i;
    if (i > start) words.push_back(all.substr(start, i - start));
  }
  for (size_t w = 0; w + 1 < words.size(); ++w) {
    if (words[w] != "from" && words[w] != "join") continue;
    std::string_view next = words[w + 1];
    for (const char* n : kFtsNames)
      if (next == n) return refusal(velmo::format(kTableNotAllowed, next));
    for (const char* p : kBannedPrefixes)
      if (next.starts_with(p)) return refusal(velmo::format(kTableNotAllowed, next));
  }
  return std::nullopt;
}

Json memory_query(Memory& mem, std::string_view sql, std::optional<int64_t> limit, const QueryOptions& opts) {
  if (auto refused = query_guard(sql)) return *refused;
  std::string query(text::trim(sql));
  std::string lc = text::lower(query);
  int64_t lim = clamp_count(limit, 1, 1000, 200);
  std::string statement = lc.find(" limit ") != std::string::npos ? query : fmt::format("{} LIMIT {}", query, lim);

  HeldConn h = mem.hold();
  sqlite3* db = h.db().get();
  Deadline deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.deadline_ms)};
  Guarded guard(db, &deadline, opts.value_limit);

  StmtHandle st;
  if (sqlite3_prepare_v2(db, statement.c_str(), static_cast<int>(statement.size()), &st.s, nullptr) != SQLITE_OK)
    return refusal(velmo::format(kPrepareFailed, sqlite3_errmsg(db)));
  if (!st.s) return refusal(velmo::format(kPrepareFailed, "not an SQL statement"));
  if (!sqlite3_stmt_readonly(st.s)) return refusal(velmo::format(kPrepareFailed, "not authorized"));

  int ncols = sqlite3_column_count(st.s);
  Json columns = Json::array();
  std::vector<std::string> names;
  for (int c = 0; c < ncols; ++c) {
    const char* n = sqlite3_column_name(st.s, c);
    names.emplace_back(n ? n : "");
    columns.push_back(names.back());
  }
  if (int params = sqlite3_bind_parameter_count(st.s); params > 0)
    return refusal(velmo::format(kQueryFailed, velmo::format(kWrongParamCount, params)));

  const auto stopped = [&] { return refusal(velmo::format(kRowRead, velmo::format(kQueryStopped, opts.deadline_ms))); };
  Json rows = Json::array();
  size_t answer_bytes = 0;
  for (int64_t n = 0; n < lim; ++n) {
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      if (deadline.hit) return stopped();
      return refusal(velmo::format(kRowRead, sqlite3_errmsg(db)));
    }
    Json row = Json::object();
    for (int c = 0; c < ncols; ++c) {
      Json v = col::value(st.s, c);
      answer_bytes += names[c].size() + 8 + (v.is_string() ? v.get_ref<const std::string&>().size() : 0);
      row[names[c]] = std::move(v);
    }
    if (answer_bytes > opts.answer_limit)
      return refusal(velmo::format(kRowRead, velmo::format(kAnswerTooLarge, opts.answer_limit)));
    // Rows that come quickly but are slow to take up count against the deadline as well.
    if (std::chrono::steady_clock::now() >= deadline.at) return stopped();
    rows.push_back(std::move(row));
  }
  Json out;
  out["columns"] = std::move(columns);
  out["count"] = rows.size();
  out["ok"] = true;
  out["rows"] = std::move(rows);
  return out;
}

}  // namespace velmo::memory
