#include "memory/transfer.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"
#include "memory/embeddings.hpp"

using namespace velmo::core;

namespace velmo::memory {
namespace {

// SQLite's own text for a reference that points nowhere; merging answers it the same way.
constexpr const char* kForeignKeyFailed = "FOREIGN KEY constraint failed";

constexpr const char* kTables[] = {"turn", "entity", "topic", "stance", "loose_end", "edge"};

// Appends without the ordered map's duplicate search: callers insert unique keys in order.
void append_member(OJson& obj, const std::string& key, OJson value) {
  auto& vec = static_cast<std::vector<std::pair<const std::string, OJson>>&>(obj.get_ref<OJson::object_t&>());
  vec.emplace_back(key, std::move(value));
}

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

Value to_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return nullptr;
    case Json::value_t::boolean: return int64_t{v.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return v.get<std::string>();
    default: return v.dump();  // arrays and objects as their compact JSON text
  }
}

void bind_value(sql::Stmt& st, int i, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          st.bind(i, nullptr);
        else if constexpr (std::is_same_v<T, std::string>)
          st.bind(i, std::string_view(x));
        else
          st.bind(i, x);
      },
      v);
}

std::optional<int64_t> as_id(const Value& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  return std::nullopt;
}

using Row = std::vector<std::pair<std::string, Value>>;  // columns ascending

class Importer {
 public:
  explicit Importer(sql::Db& db) : db_(db) {}

  std::set<std::string> columns_of(const std::string& table) {
    std::set<std::string> cols;
    auto st = db_.prepare(fmt::format("PRAGMA table_info({})", table));
    while (st.step()) cols.insert(col::text(st.get(), 1));
    return cols;
  }

  // INSERT OR IGNORE of one row; answers the number of rows added (0 or 1).
  int insert(const std::string& table, const Row& row) {
    std::string key = table;
    for (const auto& [c, v] : row) key += "\x1f" + c;
    auto it = inserts_.find(key);
    if (it == inserts_.end()) {
      std::string names, params;
      for (size_t i = 0; i < row.size(); ++i) {
        if (i) {
          names += ", ";
          params += ", ";
        }
        names += row[i].first;
        params += fmt::format("?{}", i + 1);
      }
      it = inserts_.emplace(key, db_.prepare(fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", table,
                                                         names, params))).first;
    }
    sql::Stmt& st = it->second;
    sqlite3_reset(st.get());
    for (size_t i = 0; i < row.size(); ++i) bind_value(st, static_cast<int>(i + 1), row[i].second);
    st.run();
    return db_.changes();
  }

  std::optional<int64_t> lookup(const char* sql_text, const std::vector<Value>& params) {
    auto it = lookups_.find(sql_text);
    if (it == lookups_.end()) it = lookups_.emplace(sql_text, db_.prepare(sql_text)).first;
    sql::Stmt& st = it->second;
    sqlite3_reset(st.get());
    for (size_t i = 0; i < params.size(); ++i) bind_value(st, static_cast<int>(i + 1), params[i]);
    std::optional<int64_t> id;
    if (st.step()) id = col::i64(st.get(), 0);
    sqlite3_reset(st.get());
    return id;
  }

  sql::Db& db() { return db_; }

 private:
  sql::Db& db_;
  std::unordered_map<std::string, sql::Stmt> inserts_;
  std::unordered_map<const char*, sql::Stmt> lookups_;
};

bool store_is_empty(sql::Db& db) {
  for (const char* t : kTables) {
    auto st = db.prepare(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", t));
    if (st.step() && col::i64(st.get(), 0) != 0) return false;
  }
  return true;
}

const Value* member(const Row& row, std::string_view name) {
  for (const auto& [c, v] : row)
    if (c == name) return &v;
  return nullptr;
}

Value member_or_null(const Row& row, std::string_view name) {
  const Value* v = member(row, name);
  return v ? *v : Value(nullptr);
}

void set_member(Row& row, std::string_view name, Value v) {
  for (auto& [c, old] : row)
    if (c == name) {
      old = std::move(v);
      return;
    }
}

void drop_member(Row& row, std::string_view name) {
  row.erase(std::remove_if(row.begin(), row.end(), [&](const auto& p) { return p.first == name; }), row.end());
}

using IdMap = std::unordered_map<int64_t, int64_t>;

// Merges one row into a store that already holds rows. Answers the rows added (0 or 1).
int merge_row(Importer& im, const std::string& table, Row row, std::map<std::string, IdMap>& maps) {
  std::optional<int64_t> doc_id;
  if (const Value* v = member(row, "id")) doc_id = as_id(*v);
  drop_member(row, "id");

  // References follow the ids this import gave; a reference that cannot be followed would land
  // on an unrelated local row, so such an edge is left out.
  auto follow = [&](const char* kind, const Value& v) -> std::optional<int64_t> {
    auto id = as_id(v);
    if (!id) return std::nullopt;
    auto& m = maps[kind];
    auto it = m.find(*id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };

  // A foreign key column moves to the id its row got here. A reference to a row this import
  // neither added nor matched fails the whole import, exactly as it does in an empty store; a
  // NULL or missing one is left for the insert to judge.
  auto foreign_key = [&](const char* kind, const char* column) -> Value {
    const Value* v = member(row, column);
    if (!v || std::holds_alternative<std::nullptr_t>(*v)) return nullptr;
    auto id = follow(kind, *v);
    if (!id) throw MemoryError(kForeignKeyFailed);
    set_member(row, column, *id);
    return *id;
  };

  std::optional<int64_t> existing;
  if (table == "turn") {
    existing = im.lookup(
        "SELECT id FROM turn WHERE session_id IS ?1 AND ts_ms IS ?2 AND surface IS ?3 AND user_gist IS ?4 "
        "AND assistant_gist IS ?5 AND turn_gist IS ?6 LIMIT 1",
        {member_or_null(row, "session_id"), member_or_null(row, "ts_ms"), member_or_null(row, "surface"),
         member_or_null(row, "user_gist"), member_or_null(row, "assistant_gist"),
         member_or_null(row, "turn_gist")});
  } else if (table == "entity") {
    existing = im.lookup("SELECT id FROM entity WHERE name IS ?1", {member_or_null(row, "name")});
  } else if (table == "topic") {
    existing = im.lookup("SELECT id FROM topic WHERE label IS ?1", {member_or_null(row, "label")});
  } else if (table == "stance") {
    Value topic = foreign_key("topic", "topic_id");
    existing = im.lookup("SELECT id FROM stance WHERE topic_id = ?1 AND position IS ?2",
                         {topic, member_or_null(row, "position")});
  } else if (table == "loose_end") {
    Value topic = foreign_key("topic", "topic_id");
    foreign_key("turn", "last_turn_id");
    existing = im.lookup(
        "SELECT id FROM loose_end WHERE topic_id = ?1 AND gist IS ?2 AND dormant_from_ms IS ?3 LIMIT 1",
        {topic, member_or_null(row, "gist"), member_or_null(row, "dormant_from_ms")});
  } else if (table == "edge") {
    for (const char* end : {"from", "to"}) {
      std::string kind_col = std::string(end) + "_kind", id_col = std::string(end) + "_id";
      const Value* kind = member(row, kind_col);
      const std::string* k = kind ? std::get_if<std::string>(kind) : nullptr;
      if (k && (*k == "turn" || *k == "entity" || *k == "topic" || *k == "stance")) {
        auto id = follow(k->c_str(), member_or_null(row, id_col));
        if (!id) return 0;
        set_member(row, id_col, *id);
      }
    }
    existing = im.lookup(
        "SELECT id FROM edge WHERE from_kind IS ?1 AND from_id IS ?2 AND rel IS ?3 AND to_kind IS ?4 "
        "AND to_id IS ?5",
        {member_or_null(row, "from_kind"), member_or_null(row, "from_id"), member_or_null(row, "rel"),
         member_or_null(row, "to_kind"), member_or_null(row, "to_id")});
  }

  if (existing) {
    if (doc_id) maps[table][*doc_id] = *existing;
    return 0;
  }
  int added = im.insert(table, row);
  if (added && doc_id) maps[table][*doc_id] = im.db().last_insert_rowid();
  return added;
}

}  // namespace

OJson export_rows(sql::Db& db, const std::string& statement) {
  auto st = db.prepare(statement);
  int n = st.columns();
  // Columns in ascending name order; of two columns with one name the later one wins.
  std::map<std::string, int> by_name;
  for (int c = 0; c < n; ++c) by_name[st.column_name(c)] = c;
  OJson rows = OJson::array();
  while (st.step()) {
    OJson row = OJson::object();
    for (const auto& [name, c] : by_name) append_member(row, name, col::ovalue(st.get(), c));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<OJson> export_all(Memory& mem) {
  return guarded([&]() -> OJson {
    HeldConn h = mem.hold();
    static const char* kStatements[] = {
        "SELECT * FROM turn      ORDER BY id", "SELECT * FROM entity    ORDER BY id",
        "SELECT * FROM topic     ORDER BY id", "SELECT * FROM stance    ORDER BY id",
        "SELECT * FROM loose_end ORDER BY id", "SELECT * FROM edge      ORDER BY id",
    };
    std::map<std::string, OJson> tables;
    for (size_t i = 0; i < 6; ++i) tables[kTables[i]] = export_rows(h.db(), kStatements[i]);
    int64_t now = mem.now_ms();
    OJson doc = OJson::object();
    append_member(doc, "edge", std::move(tables["edge"]));
    append_member(doc, "entity", std::move(tables["entity"]));
    append_member(doc, "exported_at_ms", now);
    append_member(doc, "loose_end", std::move(tables["loose_end"]));
    append_member(doc, "stance", std::move(tables["stance"]));
    append_member(doc, "topic", std::move(tables["topic"]));
    append_member(doc, "turn", std::move(tables["turn"]));
    append_member(doc, "version", 1);
    return doc;
  });
}

Result<Json> import_all(Memory& mem, const Json& payload) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    int64_t version = 0;
    if (payload.is_object()) {
      auto it = payload.find("version");
      if (it != payload.end()) {
        if (it->is_number_integer() && !it->is_number_unsigned())
          version = it->get<int64_t>();
        else if (it->is_number_unsigned() &&
                 it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          version = static_cast<int64_t>(it->get<uint64_t>());
      }
    }
    if (version != 1) {
      Json out;
      out["error"] = core::format(kUnsupportedVersion, version);
      out["ok"] = false;
      return out;
    }

    sql::Db& db = h.db();
    Json inserted = Json::object();
    {
      Tx tx(db);
      Importer im(db);
      bool keep_ids = store_is_empty(db);
      std::map<std::string, IdMap> maps;
      // Whatever happens, the decoded vectors may no longer match the table.
      invalidate_vectors(*h);
      for (const char* table : kTables) {
        int64_t count = 0;
        auto it = payload.find(table);
        if (it != payload.end() && it->is_array()) {
          std::set<std::string> cols = im.columns_of(table);
          for (const Json& el : *it) {
            if (!el.is_object() || el.empty()) continue;
            Row row;
            row.reserve(el.size());
            for (const auto& [name, v] : el.items()) {
              if (!cols.count(name)) throw MemoryError(core::format(kUnknownColumn, table, name));
              row.emplace_back(name, to_value(v));
            }
            count += keep_ids ? im.insert(table, row) : merge_row(im, table, std::move(row), maps);
          }
        }
        inserted[table] = count;
      }
      tx.commit();
    }
    invalidate_vectors(*h);
    Json out;
    out["inserted"] = std::move(inserted);
    out["ok"] = true;
    return out;
  });
}

}  // namespace velmo::memory
