#include "memory/embeddings.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "memory/rows.hpp"

using namespace velmo::core;

namespace velmo::memory {
namespace {

constexpr float kNormFloor = 1e-6f;

float norm_of(const float* v, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return std::max(std::sqrt(s), kNormFloor);
}

float dot(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of a JSON number at p (0 when there is none).
size_t json_number_len(const char* p, const char* end) {
  const char* q = p;
  if (q < end && *q == '-') ++q;
  if (q >= end || !is_digit(*q)) return 0;
  if (*q == '0') {
    ++q;
  } else {
    while (q < end && is_digit(*q)) ++q;
  }
  if (q < end && *q == '.') {
    ++q;
    if (q >= end || !is_digit(*q)) return 0;
    while (q < end && is_digit(*q)) ++q;
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (q >= end || !is_digit(*q)) return 0;
    while (q < end && is_digit(*q)) ++q;
  }
  return static_cast<size_t>(q - p);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void ensure_set(MemoryConn& c, VectorSet& set, const char* table) {
  if (set.valid) return;
  set.clear();
  auto st = c.db.prepare(fmt::format("SELECT id, embedding FROM {} WHERE embedding IS NOT NULL ORDER BY id", table));
  while (st.step()) {
    int64_t id = col::i64(st.get(), 0);
    auto v = parse_vector_text(col::text(st.get(), 1));
    set.ids.push_back(id);
    set.offsets.push_back(set.data.size());
    if (v) {
      set.dims.push_back(static_cast<uint32_t>(v->size()));
      set.norms.push_back(norm_of(v->data(), v->size()));
      set.data.insert(set.data.end(), v->begin(), v->end());
    } else {
      set.dims.push_back(0);
      set.norms.push_back(kNormFloor);
    }
  }
  set.valid = true;
}

int64_t data_version(sql::Db& db) {
  auto st = db.prepare("PRAGMA data_version");
  return st.step() ? col::i64(st.get(), 0) : 0;
}

// Another connection's commit may have changed any vector: start over.
void check_foreign_writes(MemoryConn& c) {
  int64_t v = data_version(c.db);
  if (c.vectors->data_version != v) {
    c.vectors->clear();
    c.vectors->data_version = v;
  }
}

struct Scored {
  float cosine;
  uint32_t order;  // collection order: turns first, then entities, each by row id
  bool is_turn;
  int64_t id;
};

// Highest cosine first, a not-a-number cosine after every number, equal ones in collection order:
// the same order a stable sort of the collected hits gives.
bool ranks_before(const Scored& a, const Scored& b) {
  bool an = std::isnan(a.cosine), bn = std::isnan(b.cosine);
  if (an != bn) return bn;
  if (!an && a.cosine != b.cosine) return a.cosine > b.cosine;
  return a.order < b.order;
}

}  // namespace

void VectorSet::clear() {
  valid = false;
  ids.clear();
  offsets.clear();
  dims.clear();
  norms.clear();
  data.clear();
}

void VectorSet::put(int64_t id, const std::vector<float>& v) {
  if (!valid) return;
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  size_t i = static_cast<size_t>(it - ids.begin());
  if (it == ids.end() || *it != id) {
    ids.insert(it, id);
    offsets.insert(offsets.begin() + static_cast<ptrdiff_t>(i), 0);
    dims.insert(dims.begin() + static_cast<ptrdiff_t>(i), 0);
    norms.insert(norms.begin() + static_cast<ptrdiff_t>(i), kNormFloor);
  }
  if (dims[i] == v.size() && !v.empty()) {
    std::copy(v.begin(), v.end(), data.begin() + static_cast<ptrdiff_t>(offsets[i]));
  } else {
    offsets[i] = data.size();
    data.insert(data.end(), v.begin(), v.end());
  }
  dims[i] = static_cast<uint32_t>(v.size());
  norms[i] = norm_of(v.data(), v.size());
}

void VectorSet::erase(int64_t id) {
  if (!valid) return;
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return;
  auto i = it - ids.begin();
  ids.erase(it);
  offsets.erase(offsets.begin() + i);
  dims.erase(dims.begin() + i);
  norms.erase(norms.begin() + i);
}

float to_f32(double d) {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Past the midpoint between the largest float and the next power of two: infinity.
    constexpr double kMid = 0x1.ffffffp127;
    if (std::fabs(d) >= kMid) return d > 0 ? INFINITY : -INFINITY;
    return d > 0 ? FLT_MAX : -FLT_MAX;
  }
  return static_cast<float>(d);
}

std::string vector_text(const std::vector<float>& v) {
  std::string out = "[";
  char buf[64];
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    if (!std::isfinite(v[i])) {
      out += "null";
      continue;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    out += t;
    if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
  }
  out += ']';
  return out;
}

std::optional<std::vector<float>> parse_vector_text(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip = [&] {
    while (p < end && is_ws(*p)) ++p;
  };
  skip();
  if (p >= end || *p != '[') return std::nullopt;
  ++p;
  std::vector<float> out;
  skip();
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      skip();
      size_t n = json_number_len(p, end);
      if (n == 0) return std::nullopt;
      double d = 0;
      auto r = std::from_chars(p, p + n, d);
      if (r.ec != std::errc() || r.ptr != p + n) return std::nullopt;
      out.push_back(to_f32(d));
      p += n;
      skip();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == ']') {
        ++p;
        break;
      }
      return std::nullopt;
    }
  }
  skip();
  if (p != end) return std::nullopt;
  return out;
}

void invalidate_vectors(MemoryConn& c) { c.vectors->clear(); }

Result<Json> store_embedding(Memory& mem, std::string_view target_kind, int64_t target_id, const std::vector<float>& vector) {
  return guarded([&]() -> Json {
    auto refuse = [](const char* why) {
      Json out;
      out["error"] = why;
      out["ok"] = false;
      return out;
    };
    if (vector.empty()) return refuse(kEmptyVector);
    HeldConn h = mem.hold();
    bool is_turn = target_kind == "turn";
    if (!is_turn && target_kind != "entity") return refuse(kBadTargetKind);
    // A component that is not finite would be stored as null and never match again.
    for (float f : vector)
      if (!std::isfinite(f)) return refuse(kNonFiniteVector);

    check_foreign_writes(*h);
    auto st = h.db().prepare(is_turn ? "UPDATE turn SET embedding = ?1 WHERE id = ?2"
                                     : "UPDATE entity SET embedding = ?1 WHERE id = ?2");
    std::string text = vector_text(vector);
    st.bind(1, std::string_view(text)).bind(2, target_id).run();
    int changed = h.db().changes();
    if (changed > 0) (is_turn ? h->vectors->turn : h->vectors->entity).put(target_id, vector);
    Json out;
    out["ok"] = changed > 0;
    out["rows_updated"] = changed;
    return out;
  });
}

Result<Json> semantic_recall(Memory& mem, const std::vector<float>& query, std::optional<int64_t> k,
                     const std::optional<std::string>& kind) {
  return guarded([&]() -> Json {
    Json out;
    out["hits"] = Json::array();
    if (query.empty()) return out;
    HeldConn h = mem.hold();
    size_t limit = static_cast<size_t>(clamp_count(k, 1, 100, 10));
    std::string which = kind.value_or("both");
    bool want_turns = which == "turn" || which == "both";
    bool want_entities = which == "entity" || which == "both";
    if (!want_turns && !want_entities) return out;

    std::vector<float> qn(query);
    float qnorm = norm_of(query.data(), query.size());
    for (auto& x : qn) x /= qnorm;

    check_foreign_writes(*h);
    VectorCache& cache = *h->vectors;
    if (want_turns) ensure_set(*h, cache.turn, "turn");
    if (want_entities) ensure_set(*h, cache.entity, "entity");

    std::vector<Scored> scored;
    uint32_t order = 0;
    auto score_set = [&](const VectorSet& set, bool is_turn) {
      const size_t n = qn.size();
      for (size_t i = 0; i < set.ids.size(); ++i, ++order) {
        if (set.dims[i] != n) continue;
        const float* v = set.data.data() + set.offsets[i];
        scored.push_back({dot(v, qn.data(), n) / set.norms[i], order, is_turn, set.ids[i]});
      }
    };
    if (want_turns) score_set(cache.turn, true);
    if (want_entities) score_set(cache.entity, false);

    size_t take = std::min(limit, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(take), scored.end(), ranks_before);

    for (size_t i = 0; i < take; ++i) {
      const Scored& s = scored[i];
      if (s.is_turn) {
        auto& st = h->cached("SELECT id, ts_ms, surface, user_gist, assistant_gist FROM turn WHERE id = ?1");
        st.bind(1, s.id);
        if (!st.step()) continue;
        Json hit = turn_json(st.get());
        hit["kind"] = "turn";
        hit["cosine"] = num(static_cast<double>(s.cosine));
        out["hits"].push_back(std::move(hit));
      } else {
        auto& st = h->cached("SELECT id, name, kind, exposure FROM entity WHERE id = ?1");
        st.bind(1, s.id);
        if (!st.step()) continue;
        Json hit = entity_hit_json(st.get());
        hit["cosine"] = num(static_cast<double>(s.cosine));
        out["hits"].push_back(std::move(hit));
      }
    }
    return out;
  });
}

Result<Json> embedding_coverage(Memory& mem) {
  return guarded([&]() -> Json {
    HeldConn h = mem.hold();
    auto count = [&](const char* q) { return sql::count_or_zero(h.db(), q); };
    Json out;
    out["turn_total"] = count("SELECT COUNT(*) FROM turn");
    out["turn_indexed"] = count("SELECT COUNT(*) FROM turn   WHERE embedding IS NOT NULL");
    out["entity_total"] = count("SELECT COUNT(*) FROM entity");
    out["entity_indexed"] = count("SELECT COUNT(*) FROM entity WHERE embedding IS NOT NULL");
    return out;
  });
}

Result<Json> needs_embedding(Memory& mem, std::optional<int64_t> limit) {
  return guarded([&]() -> Json {
    int64_t lim = clamp_count(limit, 1, 500, 50);
    HeldConn h = mem.hold();
    Json out;
    out["turns"] = Json::array();
    out["entities"] = Json::array();
    {
      auto st = h.db().prepare(
          "SELECT id, COALESCE(user_gist,'') || ' | ' || COALESCE(assistant_gist,'') AS text FROM turn "
          "WHERE embedding IS NULL ORDER BY ts_ms DESC LIMIT ?1");
      st.bind(1, lim);
      while (st.step()) {
        Json item;
        item["id"] = col::i64(st.get(), 0);
        item["text"] = col::text(st.get(), 1);
        out["turns"].push_back(std::move(item));
      }
    }
    {
      auto st = h.db().prepare(
          "SELECT id, name || ' ' || kind AS text FROM entity WHERE embedding IS NULL "
          "ORDER BY exposure DESC LIMIT ?1");
      st.bind(1, lim);
      while (st.step()) {
        Json item;
        item["id"] = col::i64(st.get(), 0);
        item["text"] = col::text(st.get(), 1);
        out["entities"].push_back(std::move(item));
      }
    }
    return out;
  });
}

}  // namespace velmo::memory
