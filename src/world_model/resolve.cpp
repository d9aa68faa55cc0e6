// The world resolver: free text to a short, scored list of world entities.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/format.hpp"
#include "core/text.hpp"
#include "store/store.hpp"
#include "perception/journal.hpp"
#include "world_model/world.hpp"

using namespace velmo::core;

namespace velmo::world_model {

namespace {

using perception::kJournalNotReady;

// Compared after lower-casing; "did" really stands twice.
constexpr const char* kStopWords[] = {
    "not",  "the",  "and",  "or",   "of",   "for",  "in",   "on",    "at",    "to",   "a",    "an",   "is",
    "was",  "are",  "were", "with", "from", "by",   "as",   "do",    "did",   "does", "did",  "has",  "had",
    "have", "be",   "been", "it",   "its",  "his",  "her",  "my",    "your",  "our",  "their", "this", "that",
    "these", "those", "any", "some", "什么", "怎么", "哪里", "时候", "为什", "如何", "上周", "本周", "下周",
    "昨天", "今天", "明天", "前天", "早上", "下午", "晚上", "然后", "然而", "但是", "所以", "因为", "或者",
    "或是", "并且", "另外", "此外", "一下", "一个", "一些", "这个", "那个", "这些", "那些", "这样", "那样"};
static_assert(std::size(kStopWords) == 78);

constexpr const char* kReasonAlias = "alias contains '{}'";
constexpr const char* kReasonRecent = "recent (age {:.1f}h)";
constexpr const char* kReasonSeen = "seen {} times";
constexpr uint64_t kDefaultResolve = 8;
constexpr uint64_t kMaxResolve = 30;
constexpr int kMaxPerTerm = 400;

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_ascii_alnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'); }

double kind_bonus(std::string_view kind) {
  if (kind == "file") return 0.10;
  if (kind == "url") return 0.09;
  if (kind == "project") return 0.085;
  if (kind == "person") return 0.075;
  if (kind == "app") return 0.06;
  return 0.05;
}

void add_chunk_terms(std::string_view chunk, std::vector<std::string>& terms) {
  bool any_cjk = false;
  bool any_ascii = false;
  for (size_t i = 0; i < chunk.size();) {
    const char32_t c = text::next_code_point(chunk, i);
    any_cjk = any_cjk || is_cjk(c);
    any_ascii = any_ascii || is_ascii_alnum(c);
  }
  if (!any_cjk) {
    if (any_ascii && chunk.size() >= 3) terms.emplace_back(chunk);
    return;
  }
  // Runs of all-CJK or all-other characters.
  size_t run_start = 0;
  bool run_cjk = false;
  bool have_run = false;
  for (size_t i = 0; i < chunk.size();) {
    const size_t at = i;
    const bool c_cjk = is_cjk(text::next_code_point(chunk, i));
    if (!have_run) {
      have_run = true;
      run_cjk = c_cjk;
      run_start = at;
    } else if (c_cjk != run_cjk) {
      push_query_terms(chunk.substr(run_start, at - run_start), run_cjk, terms);
      run_cjk = c_cjk;
      run_start = at;
    }
  }
  if (have_run) push_query_terms(chunk.substr(run_start), run_cjk, terms);
}

}  // namespace

void push_query_terms(std::string_view run, bool cjk, std::vector<std::string>& terms) {
  if (!cjk) {
    if (run.size() >= 3) terms.emplace_back(run);
    return;
  }
  std::vector<size_t> starts;  // byte offset of each character
  for (size_t i = 0; i < run.size();) {
    starts.push_back(i);
    text::next_code_point(run, i);
  }
  const size_t k = starts.size();
  starts.push_back(run.size());
  if (k >= 2) {
    for (size_t c = 0; c + 1 < k; ++c) terms.emplace_back(run.substr(starts[c], starts[c + 2] - starts[c]));
  }
  if (k >= 3) terms.emplace_back(run);
}

std::vector<std::string> resolve_terms(std::string_view query) {
  const std::string q = text::lower(text::trim(query));
  std::vector<std::string> raw;
  size_t chunk_start = std::string::npos;
  for (size_t i = 0; i < q.size();) {
    const size_t at = i;
    const char32_t c = text::next_code_point(q, i);
    if (text::is_alnum(c)) {
      if (chunk_start == std::string::npos) chunk_start = at;
    } else if (chunk_start != std::string::npos) {
      add_chunk_terms(std::string_view(q).substr(chunk_start, at - chunk_start), raw);
      chunk_start = std::string::npos;
    }
  }
  if (chunk_start != std::string::npos) add_chunk_terms(std::string_view(q).substr(chunk_start), raw);

  std::vector<std::string> terms;
  std::set<std::string> seen;
  for (auto& t : raw) {
    if (std::any_of(std::begin(kStopWords), std::end(kStopWords), [&](const char* w) { return t == w; })) continue;
    if (!seen.insert(t).second) continue;
    terms.push_back(std::move(t));
  }
  return terms;
}

void drop_weak_candidates(std::vector<ResolveCandidate>& c) {
  std::erase_if(c, [](const ResolveCandidate& x) { return x.score < kResolveCutoff; });
}

double resolve_score(double match, const EntityDetail& d, int64_t now, std::vector<std::string>& reasons) {
  const int64_t diff = now - d.last_seen;
  const double age = static_cast<double>(std::max<int64_t>(diff, 0));
  const double recency = std::exp(-(age / 3600000.0) / 72.0);
  const double frequency = std::min(std::log(static_cast<double>(d.seen_count) + 1.0) * 0.125, 1.0);
  const double connectedness = std::min(std::log(static_cast<double>(d.neighbor_count) + 1.0) / 6.0, 1.0);
  const double score =
      0.45 * match + 0.25 * recency + 0.15 * frequency + kind_bonus(d.kind) + 0.05 * connectedness;
  if (recency > 0.05) reasons.push_back(core::format(kReasonRecent, static_cast<double>(diff) / 3600000.0));
  if (frequency > 0.4) reasons.push_back(core::format(kReasonSeen, d.seen_count));
  return score;
}

OJson to_json(const ResolveHit& h) {
  OJson j = OJson::object();
  j["entity"] = to_json(h.entity);
  j["score"] = h.score;
  j["reasons"] = h.reasons;
  return j;
}

std::vector<ResolveHit> world_resolve(store::Store& store, std::string_view query, std::optional<uint64_t> limit, int64_t now) {
  ensure_world_schema(store);
  const uint64_t n = !limit ? kDefaultResolve : std::min<uint64_t>(*limit, kMaxResolve);
  const auto terms = resolve_terms(query);
  if (terms.empty()) return {};
  return store::with_store_or_throw(store,
      [&](sql::Db& db) {
        const double w = 1.0 / static_cast<double>(terms.size());
        std::map<int64_t, ResolveCandidate> found;
        auto s = db.prepare(
            "SELECT DISTINCT e.id FROM world_entities e LEFT JOIN world_aliases a ON a.entity_id = e.id "
            "WHERE LOWER(e.canonical) LIKE ?1 OR LOWER(e.display) LIKE ?1 OR a.alias LIKE ?1 LIMIT 400");
        for (const auto& t : terms) {
          s.reset();
          s.bind_all("%" + t + "%");
          int rows = 0;
          try {
            while (rows < kMaxPerTerm && s.step()) {
              ++rows;
              auto& c = found[s.i64(0)];
              c.id = s.i64(0);
              c.score += w;
              c.reasons.push_back(core::format(kReasonAlias, t));
            }
          } catch (const sql::SqlError&) {
          }
        }
        std::vector<ResolveCandidate> cands;
        for (auto& [id, c] : found) {
          auto d = load_entity_detail(db, id);
          if (!d) continue;
          c.score = resolve_score(c.score, *d, now, c.reasons);
          cands.push_back(std::move(c));
        }
        std::stable_sort(cands.begin(), cands.end(),
                         [](const ResolveCandidate& a, const ResolveCandidate& b) { return a.score > b.score; });
        drop_weak_candidates(cands);
        if (cands.size() > n) cands.resize(n);
        std::vector<ResolveHit> out;
        for (auto& c : cands) {
          if (auto d = load_entity_detail(db, c.id)) out.push_back({std::move(*d), c.score, std::move(c.reasons)});
        }
        return out;
      },
      kJournalNotReady);
}

}  // namespace velmo::world_model
