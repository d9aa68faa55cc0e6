// The memory store at a year of heavy use: 36,000 turns, 20,000 entities, about 250,000 edges and
// 50,000 vectors of 384 dimensions. The store is generated once per process (through the real
// ingest) and every benchmark reuses it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "memory/embeddings.hpp"
#include "memory/graph.hpp"
#include "memory/lib.hpp"
#include "memory/recall.hpp"
#include "memory/records.hpp"
#include "memory/transfer.hpp"
#include "memory/views.hpp"
#include "memory_cmd/ops.hpp"

using namespace velmo::core;

namespace {

using namespace velmo;
namespace fs = std::filesystem;

// A store the benchmark cannot open ends it with the reason.
void opened(const Status& s) {
  if (s) return;
  std::fprintf(stderr, "memory_bench: %s\n", s.error().c_str());
  std::exit(1);
}

constexpr int kTurns = 36'000;
constexpr int kEntities = 20'000;
constexpr int kTopics = 2'000;
constexpr int kDims = 384;
constexpr int kEntityVectors = 14'000;  // with the turns: 50,000 vectors
constexpr int64_t kYearStart = 1'700'000'000'000;
constexpr int64_t kYearMs = 365LL * 86'400'000;

const char* kSyllables[] = {"ka", "lo", "me", "ra", "ti", "no", "su", "ve", "da", "pi", "qu", "zo", "ba", "ne",
                            "ri", "to", "ma", "xe", "fu", "gi", "ha", "jo", "ly", "wu"};
const char* kKinds[] = {"person", "tool", "project", "place", "concept", "file"};
const char* kRels[] = {"uses", "linked", "involves", "depends_on", "replaced_by", "conflicts_with"};

std::string rfc3339(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

struct Gen {
  std::mt19937_64 rng{20240501};
  std::vector<std::string> words;

  Gen() {
    for (int i = 0; i < 5000; ++i) words.push_back(word(2 + static_cast<int>(i % 3)));
  }
  std::string word(int syllables) {
    std::string w;
    for (int i = 0; i < syllables; ++i) w += kSyllables[rng() % std::size(kSyllables)];
    return w;
  }
  // Heavily skewed towards small indexes, like real mentions.
  int zipf(int n) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<int>(n * u * u * u) % n;
  }
  std::string sentence(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[zipf(static_cast<int>(words.size()))];
    }
    return s;
  }
  static std::string entity_name(int i) { return "ent" + std::to_string(i) + " " + std::string(kSyllables[i % 24]) + kSyllables[(i / 24) % 24]; }
  static std::string topic_label(int i) { return "topic " + std::to_string(i) + " " + kSyllables[i % 24]; }

  std::pair<memory::TurnRecord, memory::DigestPayload> turn(int i) {
    memory::TurnRecord t;
    t.session_id = "session-" + std::to_string(i / 20);
    t.surface = i % 5 == 0 ? "voice" : "chat";
    t.ts = rfc3339(kYearStart + static_cast<int64_t>(i) * (kYearMs / kTurns));
    t.user_gist = sentence(8 + static_cast<int>(rng() % 8));
    t.assistant_gist = sentence(10 + static_cast<int>(rng() % 10));
    t.intent = std::string(kKinds[rng() % 6]);
    t.provider = "local";
    t.model = "model";
    t.project_id = "project-" + std::to_string(zipf(25));
    memory::DigestPayload d;
    d.turn_gist = sentence(6);
    std::vector<int> ents = {(i * 7) % kEntities};  // every entity is mentioned at least once
    int extra = 2 + static_cast<int>(rng() % 4);
    for (int m = 0; m < extra; ++m) ents.push_back(zipf(kEntities));
    std::sort(ents.begin(), ents.end());
    ents.erase(std::unique(ents.begin(), ents.end()), ents.end());
    for (int e : ents) d.mentions.push_back({entity_name(e), kKinds[e % 6], std::nullopt});
    int rels = 1 + static_cast<int>(rng() % 2);
    for (int r = 0; r < rels && ents.size() > 1; ++r) {
      int a = ents[rng() % ents.size()], b = ents[rng() % ents.size()];
      if (a != b) d.relations.push_back({entity_name(a), kRels[rng() % 6], entity_name(b)});
    }
    d.topic_advances.push_back({topic_label(zipf(kTopics)), std::uniform_real_distribution<double>(-0.3, 0.5)(rng)});
    if (rng() % 2) d.stance_signals.push_back({topic_label(zipf(kTopics)), "position " + std::to_string(rng() % 3),
                                               rng() % 3 ? "supporting" : "opposing"});
    if (rng() % 10 == 0) d.loose_end_hint = memory::LooseEndHint{"open", topic_label(zipf(kTopics)), sentence(4)};
    else if (rng() % 20 == 0) d.loose_end_hint = memory::LooseEndHint{"close", topic_label(zipf(kTopics)), std::nullopt};
    return {std::move(t), std::move(d)};
  }

  std::vector<float> vector() {
    std::normal_distribution<float> nd;
    std::vector<float> v(kDims);
    for (auto& x : v) x = nd(rng);
    return v;
  }
};

// Peak resident memory since the last reset, in MiB (Linux: /proc/self/status VmHWM).
double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  std::string dir;
  memory::Memory mem;
  std::vector<float> flat;  // every stored vector, for the plain scan
  std::vector<float> query;
  std::string hub;          // the most connected entity
  std::string typical;      // an entity of middling degree
  Gen gen;
  int next_turn = kTurns;

  Fixture() {
    char tmpl[] = "/tmp/velmo-membench-XXXXXX";
    dir = mkdtemp(tmpl);
    opened(mem.open(dir, "bench"));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTurns; ++i) {
      auto [t, d] = gen.turn(i);
      (void)memory_cmd::ingest_turn(mem, t, d).value();
    }
    auto t1 = std::chrono::steady_clock::now();
    {
      auto h = mem.hold();
      memory::Tx tx(h.db());
      auto up_t = h.db().prepare("UPDATE turn SET embedding = ?1 WHERE id = ?2");
      auto up_e = h.db().prepare("UPDATE entity SET embedding = ?1 WHERE id = ?2");
      flat.reserve(static_cast<size_t>(kTurns + kEntityVectors) * kDims);
      for (int i = 1; i <= kTurns + kEntityVectors; ++i) {
        auto v = gen.vector();
        std::string text = memory::vector_text(v);
        auto& st = i <= kTurns ? up_t : up_e;
        sqlite3_reset(st.get());
        st.bind(1, std::string_view(text)).bind(2, int64_t{i <= kTurns ? i : i - kTurns}).run();
        flat.insert(flat.end(), v.begin(), v.end());
      }
      tx.commit();
      auto deg = h.db().prepare(
          "SELECT e.name, COUNT(*) AS n FROM edge g JOIN entity e ON e.id = g.from_id "
          "WHERE g.from_kind = 'entity' AND g.to_kind = 'entity' GROUP BY g.from_id ORDER BY n DESC");
      std::vector<std::string> by_degree;
      while (deg.step()) by_degree.push_back(deg.text(0));
      hub = by_degree.front();
      typical = by_degree[by_degree.size() / 2];
    }
    query = gen.vector();
    auto t2 = std::chrono::steady_clock::now();
    auto stats = memory_cmd::stats(mem).value();
    fprintf(stderr,
            "memory fixture: %lld turns, %lld entities, %lld edges, %d vectors; ingest %.1f s, vectors %.1f s, "
            "file %.0f MiB\n",
            static_cast<long long>(stats["turns"].get<int64_t>()), static_cast<long long>(stats["entities"].get<int64_t>()),
            static_cast<long long>(stats["edges"].get<int64_t>()), kTurns + kEntityVectors,
            std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
            static_cast<double>(fs::file_size(dir + "/mem-bench.velmo.sqlite")) / (1 << 20));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void activate() { opened(mem.open(dir, "bench")); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// ---- ingest ----------------------------------------------------------------------------------

void BM_IngestTurn(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  for (auto _ : state) {
    state.PauseTiming();
    auto [t, d] = f.gen.turn(f.next_turn);
    t.ts = rfc3339(kYearStart + kYearMs + f.next_turn++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(memory_cmd::ingest_turn(f.mem, t, d));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IngestTurn)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// ---- full-text recall ------------------------------------------------------------------------

const char* kRecallQuery = "kalo mera launch ent42 plan?";

void run_direct_fts(sql::Db& db, const std::string& match) {
  const char* statements[] = {
      "SELECT t.id, t.ts_ms, t.surface, t.user_gist, t.assistant_gist, bm25(turn_fts) AS rank "
      "FROM turn_fts JOIN turn t ON t.id = turn_fts.rowid WHERE turn_fts MATCH ?1 AND (?2 IS NULL OR t.ts_ms >= ?2) "
      "ORDER BY (rank * (1.0 + max(0, 30.0 - (strftime('%s','now')*1000 - t.ts_ms) / 86400000.0) / 30.0)) LIMIT ?3",
      "SELECT e.id, e.name, e.kind, e.exposure, bm25(entity_fts) AS rank FROM entity_fts JOIN entity e "
      "ON e.id = entity_fts.rowid WHERE entity_fts MATCH ?1 AND e.archived = 0 "
      "ORDER BY (rank * (CASE WHEN e.pinned = 1 THEN 0.5 ELSE 1.0 END)) LIMIT ?2",
      "SELECT t.id, t.label, t.state, t.ambient_score, bm25(topic_fts) AS rank FROM topic_fts JOIN topic t "
      "ON t.id = topic_fts.rowid WHERE topic_fts MATCH ?1 ORDER BY rank LIMIT ?2"};
  for (int i = 0; i < 3; ++i) {
    auto st = db.prepare(statements[i]);
    st.bind(1, std::string_view(match));
    if (i == 0)
      st.bind(2, nullptr).bind(3, int64_t{5});
    else
      st.bind(2, int64_t{5});
    while (st.step()) benchmark::DoNotOptimize(st.i64(0));
  }
}

void BM_Recall(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  for (auto _ : state) benchmark::DoNotOptimize(memory::recall_fts(f.mem, kRecallQuery, std::nullopt, std::nullopt));
}
BENCHMARK(BM_Recall)->Unit(benchmark::kMillisecond);

void BM_RecallDirectFts(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  std::string match = memory::fts_quote_tokens(memory::fts_clean_query(kRecallQuery));
  for (auto _ : state) {
    auto h = f.mem.hold();
    run_direct_fts(h.db(), match);
  }
}
BENCHMARK(BM_RecallDirectFts)->Unit(benchmark::kMillisecond);

// Both in one loop, so the ratio compares like with like.
void BM_RecallRatio(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  std::string match = memory::fts_quote_tokens(memory::fts_clean_query(kRecallQuery));
  double ours = 0, direct = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(memory::recall_fts(f.mem, kRecallQuery, std::nullopt, std::nullopt));
    ours += ms_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    {
      auto h = f.mem.hold();
      run_direct_fts(h.db(), match);
    }
    direct += ms_since(t1);
  }
  state.counters["recall_ms"] = ours / static_cast<double>(state.iterations());
  state.counters["direct_ms"] = direct / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / direct;
}
BENCHMARK(BM_RecallRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ContextFor(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  for (auto _ : state) benchmark::DoNotOptimize(memory_cmd::context_for(f.mem, kRecallQuery, std::nullopt));
}
BENCHMARK(BM_ContextFor)->Unit(benchmark::kMillisecond);

// ---- semantic recall -------------------------------------------------------------------------

float plain_scan(const std::vector<float>& flat, const std::vector<float>& q) {
  float best = -2;
  for (size_t off = 0; off + kDims <= flat.size(); off += kDims) {
    float s = 0;
    for (int i = 0; i < kDims; ++i) s += flat[off + static_cast<size_t>(i)] * q[static_cast<size_t>(i)];
    best = std::max(best, s);
  }
  return best;
}

void BM_SemanticRecall(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  (void)memory::semantic_recall(f.mem, f.query, 10, std::nullopt).value();  // decodes the vectors once
  for (auto _ : state) benchmark::DoNotOptimize(memory::semantic_recall(f.mem, f.query, 10, std::nullopt));
}
BENCHMARK(BM_SemanticRecall)->Unit(benchmark::kMillisecond);

void BM_SemanticRecallFirstCall(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    f.activate();  // a fresh connection: nothing decoded yet
    benchmark::DoNotOptimize(memory::semantic_recall(f.mem, f.query, 10, std::nullopt));
  }
}
BENCHMARK(BM_SemanticRecallFirstCall)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PlainDotScan(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(plain_scan(f.flat, f.query));
}
BENCHMARK(BM_PlainDotScan)->Unit(benchmark::kMillisecond);

void BM_SemanticRatio(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  (void)memory::semantic_recall(f.mem, f.query, 10, std::nullopt).value();
  double ours = 0, plain = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(memory::semantic_recall(f.mem, f.query, 10, std::nullopt));
    ours += ms_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_scan(f.flat, f.query));
    plain += ms_since(t1);
  }
  state.counters["semantic_ms"] = ours / static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / plain;
}
BENCHMARK(BM_SemanticRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- graph -----------------------------------------------------------------------------------

void BM_NeighborhoodHub(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  size_t nodes = 0;
  for (auto _ : state) nodes = memory::entity_neighborhood(f.mem, f.hub, state.range(0)).value()["nodes"].size();
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_NeighborhoodHub)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_NeighborhoodTypical(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  size_t nodes = 0;
  for (auto _ : state) nodes = memory::entity_neighborhood(f.mem, f.typical, state.range(0)).value()["nodes"].size();
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_NeighborhoodTypical)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_EntityDetail(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  for (auto _ : state) benchmark::DoNotOptimize(memory::entity_detail(f.mem, f.hub, std::nullopt));
}
BENCHMARK(BM_EntityDetail)->Unit(benchmark::kMillisecond);

void BM_Clusters(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  for (auto _ : state) benchmark::DoNotOptimize(memory::clusters(f.mem, std::nullopt));
}
BENCHMARK(BM_Clusters)->Unit(benchmark::kMillisecond);

// ---- export and import -----------------------------------------------------------------------

void BM_ExportAll(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  size_t bytes = 0;
  double peak = 0;
  for (auto _ : state) {
    double before = rss_mb();
    reset_peak_rss();
    OJson doc = memory::export_all(f.mem).value();
    std::string text = dump_json(doc);  // what the bridge sends
    bytes = text.size();
    peak = std::max(peak, peak_rss_mb() - before);
  }
  state.counters["doc_mb"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_extra_mb"] = peak;
}
BENCHMARK(BM_ExportAll)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ImportAll(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  Json doc = Json(memory::export_all(f.mem).value());
  int n = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string user = "import" + std::to_string(n++);
    {
      memory::Memory target;
      opened(target.open(f.dir, user));  // empty: ids are kept
      double before = rss_mb();
      reset_peak_rss();
      state.ResumeTiming();
      benchmark::DoNotOptimize(memory::import_all(target, doc));
      state.PauseTiming();
      peak = std::max(peak, peak_rss_mb() - before);
    }  // the profile's connection closes here
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f.dir + "/mem-" + user + ".velmo.sqlite" + suffix);
    state.ResumeTiming();
  }
  state.counters["peak_extra_mb"] = peak;
  f.activate();
}
BENCHMARK(BM_ImportAll)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ImportIntoItself(benchmark::State& state) {
  auto& f = fixture();
  f.activate();
  Json doc = Json(memory::export_all(f.mem).value());
  for (auto _ : state) benchmark::DoNotOptimize(memory::import_all(f.mem, doc));  // every row matched
}
BENCHMARK(BM_ImportIntoItself)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
