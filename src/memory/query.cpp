#include "memory/query.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "memory/lib.hpp"

using namespace velmo::core;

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

struct StmtHandle {
  sqlite3_stmt* s = nullptr;
  ~StmtHandle() { sqlite3_finalize(s); }
};

struct DbHandle {
  sqlite3* db = nullptr;
  ~DbHandle() { sqlite3_close_v2(db); }
};

int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Bytes of the store's files: the database and its write-ahead log.
int64_t store_bytes(const std::string& path) { return file_size(path) + file_size(path + "-wal"); }

}  // namespace

std::optional<Json> query_guard(std::string_view sql) {
  std::string_view q = text::trim(sql);
  std::string lc = text::lower(q);
  if (!(lc.starts_with("select ") || lc.starts_with("select\n") || lc.starts_with("with ")))
    return refusal(kOnlySelect);
  for (const char* b : kBanned)
    if (lc.find(b) != std::string::npos) return refusal(core::format(kBannedToken, b));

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
      if (next == n) return refusal(core::format(kTableNotAllowed, next));
    for (const char* p : kBannedPrefixes)
      if (next.starts_with(p)) return refusal(core::format(kTableNotAllowed, next));
  }
  return std::nullopt;
}

// One query on its worker, shared with the caller that waits for it and with the kill switch.
struct QueryJob {
  std::mutex mu;
  std::condition_variable cv;
  // The worker's connection while it is open: interrupting goes through here, under the mutex, and
  // the worker clears it under the mutex before closing, so no interrupt meets a closed connection.
  sqlite3* db = nullptr;
  std::optional<Json> answer;
  bool gone = false;  // the caller has answered: the worker's answer is not wanted
  std::atomic<bool> killed{false};
  std::atomic<bool> quitting{false};  // the stop was quitting's
  std::chrono::steady_clock::time_point deadline;
  bool deadline_hit = false;  // written by the progress handler, on the worker

  void interrupt() {
    std::lock_guard lock(mu);
    if (db) sqlite3_interrupt(db);
  }
};

namespace {

int on_progress(void* p) {
  auto* job = static_cast<QueryJob*>(p);
  if (job->killed.load(std::memory_order_relaxed)) return 1;
  if (std::chrono::steady_clock::now() < job->deadline) return 0;
  job->deadline_hit = true;
  return 1;
}

Json stopped_answer(int64_t deadline_ms) {
  return refusal(core::format(kRowRead, core::format(kQueryStopped, deadline_ms)));
}
Json killed_answer(const QueryJob& job) {
  return refusal(core::format(kRowRead, job.quitting.load() ? kQuittingText : kQueryKilled));
}

// SQLite's printf() builds its text under the length limit, but a text that would pass it comes
// back NULL instead of failing, and a huge width or precision is still walked character by
// character (seconds of work inside one call that no interrupt reaches). The query's printf() and
// format() therefore add up the widths and precisions first and fail with "string or blob too big"
// when they pass the limit; the text itself comes from SQLite's own printf() on a small connection
// of their own, and a NULL from it for a format that is there is the same failure.
class PrintfGuard {
 public:
  explicit PrintfGuard(int limit) : limit_(limit) {}
  ~PrintfGuard() {
    for (auto* st : by_argc_) sqlite3_finalize(st);
    sqlite3_close_v2(helper_);
  }
  PrintfGuard(const PrintfGuard&) = delete;
  PrintfGuard& operator=(const PrintfGuard&) = delete;

  // Makes printf() and format() of `db` go through the guard.
  void install(sqlite3* db) {
    for (const char* name : {"printf", "format"})
      sqlite3_create_function_v2(db, name, -1, SQLITE_UTF8, this, &PrintfGuard::call, nullptr, nullptr, nullptr);
  }

 private:
  static void call(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    static_cast<PrintfGuard*>(sqlite3_user_data(ctx))->run(ctx, argc, argv);
  }

  // The characters the conversions' widths and precisions ask for, read as SQLite reads them.
  static int64_t asked(const char* f, int argc, sqlite3_value** argv) {
    int next = 1;
    auto int_arg = [&]() -> int64_t {
      if (next >= argc) return 0;
      int64_t v = static_cast<int>(sqlite3_value_int64(argv[next++]));
      return v < 0 ? -v : v;
    };
    int64_t total = 0;
    for (; *f; ++f) {
      if (*f != '%') continue;
      if (!*++f) break;
      while (*f && std::strchr("-+ #!0,", *f)) ++f;
      int64_t width = 0, precision = 0;
      if (*f == '*') {
        width = int_arg();
        ++f;
      } else {
        uint64_t w = 0;
        for (; *f >= '0' && *f <= '9'; ++f) w = std::min<uint64_t>(w * 10 + static_cast<uint64_t>(*f - '0'), UINT32_MAX);
        width = static_cast<int64_t>(w & 0x7fffffff);
      }
      if (*f == '.') {
        ++f;
        if (*f == '*') {
          precision = int_arg();
          ++f;
        } else {
          uint64_t pr = 0;
          for (; *f >= '0' && *f <= '9'; ++f) pr = std::min<uint64_t>(pr * 10 + static_cast<uint64_t>(*f - '0'), UINT32_MAX);
          precision = static_cast<int64_t>(pr & 0x7fffffff);
        }
      }
      while (*f == 'l') ++f;
      if (!*f) break;
      if (*f == '%') continue;
      ++next;  // the value converted
      // A text's precision only cuts it; other conversions pad (or repeat) up to it.
      total += width + (std::strchr("sqQwz", *f) ? 0 : precision);
    }
    return total;
  }

  void run(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const auto* format = argc > 0 ? reinterpret_cast<const char*>(sqlite3_value_text(argv[0])) : nullptr;
    if (format && asked(format, argc, argv) > limit_) return sqlite3_result_error_toobig(ctx);
    sqlite3_stmt* st = statement(argc);
    if (!st) return sqlite3_result_error_nomem(ctx);
    for (int i = 0; i < argc; ++i) sqlite3_bind_value(st, i + 1, argv[i]);
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
      sqlite3_result_error(ctx, sqlite3_errmsg(helper_), -1);
    } else if (sqlite3_column_type(st, 0) != SQLITE_NULL || !format) {
      sqlite3_result_value(ctx, sqlite3_column_value(st, 0));
    } else {
      // NULL for a format that is there: an empty text (which printf answers as NULL) or one too
      // big. The same with one character before it tells which.
      sqlite3_reset(st);
      const std::string marked = std::string("x") + format;
      sqlite3_bind_text(st, 1, marked.c_str(), static_cast<int>(marked.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_NULL)
        sqlite3_result_error_toobig(ctx);
      else
        sqlite3_result_null(ctx);
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }

  sqlite3_stmt* statement(int argc) {
    if (!helper_) {
      if (sqlite3_open_v2(":memory:", &helper_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK)
        return nullptr;
      sqlite3_limit(helper_, SQLITE_LIMIT_LENGTH, limit_);
    }
    if (static_cast<size_t>(argc) >= by_argc_.size()) by_argc_.resize(static_cast<size_t>(argc) + 1, nullptr);
    sqlite3_stmt*& st = by_argc_[static_cast<size_t>(argc)];
    if (!st) {
      std::string sql = "SELECT printf(";
      for (int i = 1; i <= argc; ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
      sql += ")";
      if (sqlite3_prepare_v2(helper_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) st = nullptr;
    }
    return st;
  }

  int limit_;
  sqlite3* helper_ = nullptr;
  std::vector<sqlite3_stmt*> by_argc_;
};

// The worker's part: open the store read-only, run the statement, build the answer.
Json run_statement(QueryJob& job, const std::string& path, const std::string& statement, int64_t lim,
                   const QueryOptions& opts) {
  const int64_t limit = std::max<int64_t>(opts.value_limit, store_bytes(path) + 4096);
  const int value_limit = static_cast<int>(std::min<int64_t>(limit, INT32_MAX));
  PrintfGuard printf_guard(value_limit);  // outlives the connection that calls it
  DbHandle conn;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &conn.db, flags, nullptr) != SQLITE_OK)
    return refusal(core::format(kPrepareFailed, conn.db ? sqlite3_errmsg(conn.db) : "out of memory"));
  sqlite3* db = conn.db;
  {
    std::lock_guard lock(job.mu);
    if (job.gone) return Json();
    job.db = db;
  }
  struct Detach {
    QueryJob& job;
    ~Detach() {
      std::lock_guard lock(job.mu);
      job.db = nullptr;
    }
  } detach{job};

  sqlite3_busy_timeout(db, static_cast<int>(std::clamp<int64_t>(opts.deadline_ms, 0, 60'000)));
  sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  sqlite3_set_authorizer(db, authorize, nullptr);
  sqlite3_progress_handler(db, 1000, on_progress, &job);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, value_limit);
  printf_guard.install(db);

  const auto interrupted = [&] {
    if (job.killed.load()) return killed_answer(job);
    return stopped_answer(opts.deadline_ms);
  };
  StmtHandle st;
  if (sqlite3_prepare_v2(db, statement.c_str(), static_cast<int>(statement.size()), &st.s, nullptr) != SQLITE_OK) {
    if (sqlite3_errcode(db) == SQLITE_INTERRUPT) return interrupted();
    return refusal(core::format(kPrepareFailed, sqlite3_errmsg(db)));
  }
  if (!st.s) return refusal(core::format(kPrepareFailed, "not an SQL statement"));
  if (!sqlite3_stmt_readonly(st.s)) return refusal(core::format(kPrepareFailed, "not authorized"));

  int ncols = sqlite3_column_count(st.s);
  Json columns = Json::array();
  std::vector<std::string> names;
  for (int c = 0; c < ncols; ++c) {
    const char* n = sqlite3_column_name(st.s, c);
    names.emplace_back(n ? n : "");
    columns.push_back(names.back());
  }
  if (int params = sqlite3_bind_parameter_count(st.s); params > 0)
    return refusal(core::format(kQueryFailed, core::format(kWrongParamCount, params)));

  Json rows = Json::array();
  size_t answer_bytes = 0;
  for (int64_t n = 0; n < lim; ++n) {
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      if (job.deadline_hit || job.killed.load() || rc == SQLITE_INTERRUPT) return interrupted();
      return refusal(core::format(kRowRead, sqlite3_errmsg(db)));
    }
    Json row = Json::object();
    for (int c = 0; c < ncols; ++c) {
      Json v = col::value(st.s, c);
      answer_bytes += names[c].size() + 8 + (v.is_string() ? v.get_ref<const std::string&>().size() : 0);
      row[names[c]] = std::move(v);
    }
    if (answer_bytes > opts.answer_limit)
      return refusal(core::format(kRowRead, core::format(kAnswerTooLarge, opts.answer_limit)));
    // Rows that come quickly but are slow to take up count against the deadline as well.
    if (job.killed.load()) return killed_answer(job);
    if (std::chrono::steady_clock::now() >= job.deadline) return stopped_answer(opts.deadline_ms);
    rows.push_back(std::move(row));
  }
  Json out;
  out["columns"] = std::move(columns);
  out["count"] = rows.size();
  out["ok"] = true;
  out["rows"] = std::move(rows);
  return out;
}

// Once interrupted, a statement between two steps of SQLite's machine ends at once; this long is
// waited for its own answer before the caller gives up on a call that does not return.
constexpr auto kInterruptGrace = std::chrono::milliseconds(50);

}  // namespace

namespace {
std::atomic<size_t> in_flight{0};
}  // namespace

size_t queries_in_flight() { return in_flight.load(); }

Result<Json> memory_query(Memory& mem, std::string_view sql, std::optional<int64_t> limit, const QueryOptions& opts) {
  return guarded([&]() -> Json {
    if (auto refused = query_guard(sql)) return *refused;
    std::string query(text::trim(sql));
    std::string lc = text::lower(query);
    int64_t lim = clamp_count(limit, 1, 1000, 200);
    std::string statement = lc.find(" limit ") != std::string::npos ? query : fmt::format("{} LIMIT {}", query, lim);

    // The profile's file; its shared connection is not used (nor held) for the query itself.
    std::string path;
    {
      ConnRef conn = mem.conn();
      const char* name = sqlite3_db_filename(conn->db.get(), "main");
      path = name ? name : "";
    }

    auto job = std::make_shared<QueryJob>();
    job->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.deadline_ms);
    in_flight.fetch_add(1);
    struct Count {
      ~Count() { in_flight.fetch_sub(1); }
    } count;
    // Made before the lock below, so it is gone only once the lock is released: a stop running
    // its callback meanwhile takes that lock too.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (opts.stop.stop_possible()) {
      on_stop.emplace(opts.stop, std::function<void()>([job, quitting = opts.quitting] {
        if (quitting && quitting()) job->quitting = true;
        job->killed = true;
        job->interrupt();
        std::lock_guard lock(job->mu);
        job->cv.notify_all();
      }));
    }

    // A statement may outlive its answer inside one SQLite call: it runs among the long calls, so
    // no other blocking work waits behind it.
    auto work = Runtime::get().long_call([job, path, statement, lim, opts]() {
      Json answer = run_statement(*job, path, statement, lim, opts);
      std::lock_guard lock(job->mu);
      if (!job->gone) job->answer = std::move(answer);
      job->cv.notify_all();
    });

    std::unique_lock lock(job->mu);
    const auto ready = [&] { return job->answer.has_value() || job->killed.load(); };
    job->cv.wait_until(lock, job->deadline, ready);
    if (!job->answer && !job->killed.load()) {
      // The deadline: the worker's own check stops a statement between two steps; a call that runs
      // on inside SQLite is interrupted and left to end on the worker.
      lock.unlock();
      job->interrupt();
      lock.lock();
      job->cv.wait_for(lock, kInterruptGrace, ready);
    }
    if (job->answer) return std::move(*job->answer);
    job->gone = true;
    if (job->killed.load()) {
      lock.unlock();
      job->interrupt();
      return killed_answer(*job);
    }
    if (work.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // The work never ran (no thread could be had): its failure is the answer.
      lock.unlock();
      try {
        work.get();
      } catch (const std::exception& e) {
        return refusal(core::format(kRowRead, e.what()));
      }
    }
    return stopped_answer(opts.deadline_ms);
  });
}

}  // namespace velmo::memory
