// The memory commands: argument reading, defaults, and "memory error: {}" around store failures.
#include "memory_cmd/commands.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/paths.hpp"
#include "memory/edit.hpp"
#include "memory/embeddings.hpp"
#include "memory/graph.hpp"
#include "memory/lib.hpp"
#include "memory/query.hpp"
#include "memory/recall.hpp"
#include "memory/records.hpp"
#include "memory/transfer.hpp"
#include "memory/views.hpp"
#include "memory_cmd/ops.hpp"

namespace velmo {
namespace {

namespace m = velmo::memory;
namespace mc = velmo::memory_cmd;

// Runs the store's work; any failure becomes "memory error: {}" with its top-level message.
template <class F>
OJson store(F&& fn) {
  try {
    if constexpr (std::is_same_v<decltype(fn()), OJson>)
      return fn();
    else if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return OJson(nullptr);
    } else
      return OJson(fn());
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    fail(velmo::format(mc::kMemoryError, e.what()));
  }
}

// A list of numbers, each as the nearest single-precision value.
std::vector<float> read_vector(ArgReader& a, std::string_view key) {
  return a.req(key, [](const Json& v) {
    return val::list(v, [](const Json& x) -> float {
      if (!x.is_number())
        throw ValueError{velmo::format(kInvalidTypeText, describe_unexpected(x), "f32")};
      return m::to_f32(x.get<double>());
    });
  });
}

}  // namespace

void register_memory_commands(CommandTable& t) {
  // --- profiles ---
  t.sync("memory_open", [](ArgReader& a, CallContext& ctx) {
    std::string user = a.text("userId");
    return store([&] { mc::open_profile(paths::app_data_dir(*ctx.platform.env), user); });
  });
  t.sync("memory_list_profiles", [](ArgReader&, CallContext&) { return OJson(m::list_profiles()); });
  t.sync("memory_current_profile", [](ArgReader&, CallContext&) { return OJson(m::current_profile()); });
  t.sync("memory_switch_profile", [](ArgReader& a, CallContext&) {
    std::string user = a.text("userId");
    return store([&] { return m::switch_profile(user); });
  });

  // --- ingest, notes, upkeep ---
  t.sync("memory_ingest_turn", [](ArgReader& a, CallContext&) {
    m::TurnRecord turn = a.req("turn", m::read_turn_record);
    m::DigestPayload digest = a.req("digest", m::read_digest_payload);
    return store([&] { return Json(mc::ingest_turn(turn, digest)); });
  });
  t.sync("memory_note", [](ArgReader& a, CallContext&) {
    std::string topic = a.text("topic");
    std::string content = a.text("content");
    auto kind = a.opt_text("kind");
    return store([&] { return mc::note(topic, content, kind); });
  });
  t.sync("memory_session_summary", [](ArgReader& a, CallContext&) {
    std::string session = a.text("sessionId");
    return store([&] { return mc::session_summary(session); });
  });
  t.sync("memory_sweep", [](ArgReader&, CallContext&) { return store([] { mc::sweep(); }); });

  // --- recall ---
  t.sync("memory_recall", [](ArgReader& a, CallContext&) {
    std::string query = a.text("query");
    auto k = a.opt_i64("k");
    auto since = a.opt_i64("sinceDays");
    return store([&] { return m::recall_fts(query, k, since); });
  });
  t.sync("memory_context_for", [](ArgReader& a, CallContext&) {
    std::string query = a.text("query");
    auto k = a.opt_i64("k");
    return OJson(mc::context_for(query, k));
  });
  t.sync("memory_store_embedding", [](ArgReader& a, CallContext&) {
    std::string kind = a.text("targetKind");
    int64_t id = a.i64("targetId");
    std::vector<float> vec = read_vector(a, "vector");
    return store([&] { return m::store_embedding(kind, id, vec); });
  });
  t.sync("memory_semantic_recall", [](ArgReader& a, CallContext&) {
    std::vector<float> vec = read_vector(a, "vector");
    auto k = a.opt_i64("k");
    auto kind = a.opt_text("kind");
    return store([&] { return m::semantic_recall(vec, k, kind); });
  });
  t.sync("memory_embedding_coverage", [](ArgReader&, CallContext&) {
    return store([] { return m::embedding_coverage(); });
  });
  t.sync("memory_needs_embedding", [](ArgReader& a, CallContext&) {
    auto limit = a.opt_i64("limit");
    return store([&] { return m::needs_embedding(limit); });
  });

  // --- entities and graph ---
  t.sync("memory_entity", [](ArgReader& a, CallContext&) {
    std::string name = a.text("name");
    auto since = a.opt_i64("sinceDays");
    return store([&] { return m::entity_detail(name, since); });
  });
  t.sync("memory_find_related", [](ArgReader& a, CallContext&) {
    std::string name = a.text("name");
    auto hops = a.opt_i64("hops");
    return store([&] { return mc::find_related(name, hops); });
  });
  t.sync("memory_neighborhood", [](ArgReader& a, CallContext&) {
    std::string name = a.text("name");
    auto hops = a.opt_i64("hops");
    return store([&] { return m::entity_neighborhood(name, hops); });
  });
  t.sync("memory_anomalies", [](ArgReader& a, CallContext&) {
    auto threshold = a.opt_f64("threshold");
    auto limit = a.opt_i64("limit");
    return store([&] { return m::anomaly_report(threshold, limit); });
  });
  t.sync("memory_clusters", [](ArgReader& a, CallContext&) {
    auto min_size = a.opt_i64("minSize");
    return store([&] { return m::clusters(min_size); });
  });

  // --- topics, stances, loose ends ---
  t.sync("memory_stance", [](ArgReader& a, CallContext&) {
    std::string label = a.text("topicLabel");
    return store([&] { return mc::stance(label); });
  });
  t.sync("memory_loose_ends", [](ArgReader& a, CallContext&) {
    auto match = a.opt_text("matchText");
    auto limit = a.opt_i64("limit");
    return store([&] { return m::open_loose_ends(match, limit); });
  });
  t.sync("memory_ambient_topics", [](ArgReader& a, CallContext&) {
    auto k = a.opt_i64("k");
    return store([&] { return m::warm_topics(k); });
  });

  // --- overviews ---
  t.sync("memory_recent", [](ArgReader& a, CallContext&) {
    std::string range = a.text("range");
    auto surface = a.opt_text("surface");
    auto k = a.opt_i64("k");
    return store([&] { return mc::recent(range, surface, k); });
  });
  t.sync("memory_sessions_with_intent", [](ArgReader& a, CallContext&) {
    std::string intent = a.text("intent");
    auto range = a.opt_text("range");
    return store([&] { return mc::sessions_with_intent(intent, range); });
  });
  t.sync("memory_by_project", [](ArgReader& a, CallContext&) {
    std::string project = a.text("projectId");
    auto k = a.opt_i64("k");
    return store([&] { return mc::by_project(project, k); });
  });
  t.sync("memory_stats", [](ArgReader&, CallContext&) { return store([] { return mc::stats(); }); });
  t.sync("memory_stats_at", [](ArgReader& a, CallContext&) {
    int64_t as_of = a.i64("asOfMs");
    return store([&] { return m::stats_at(as_of); });
  });
  t.sync("memory_by_kind", [](ArgReader& a, CallContext&) {
    std::string kind = a.text("kind");
    auto project = a.opt_text("projectId");
    auto k = a.opt_i64("k");
    return store([&] { return m::by_kind(kind, project, k); });
  });

  // --- corrections ---
  t.sync("memory_forget", [](ArgReader& a, CallContext&) {
    std::string name = a.text("name");
    return store([&] { return m::forget(name); });
  });
  t.sync("memory_rename_entity", [](ArgReader& a, CallContext&) {
    std::string from = a.text("from");
    std::string to = a.text("to");
    return store([&] { return m::rename_entity(from, to); });
  });
  t.sync("memory_set_pin", [](ArgReader& a, CallContext&) {
    std::string name = a.text("name");
    bool pinned = a.boolean("pinned");
    return store([&] { return m::set_pin(name, pinned); });
  });
  t.sync("memory_set_archived", [](ArgReader& a, CallContext&) {
    std::string name = a.text("name");
    bool archived = a.boolean("archived");
    return store([&] { return m::set_archived(name, archived); });
  });
  t.sync("memory_list_archived", [](ArgReader& a, CallContext&) {
    auto k = a.opt_i64("k");
    return store([&] { return m::list_archived(k); });
  });

  // --- transfer and query ---
  t.sync("memory_export_all", [](ArgReader&, CallContext&) { return store([] { return m::export_all(); }); });
  t.sync("memory_import_all", [](ArgReader& a, CallContext&) {
    // The document can be large: read it in place rather than copying it.
    const Json* payload = a.req("payload", [](const Json& v) { return &v; });
    return store([&] { return m::import_all(*payload); });
  });
  t.sync("memory_query", [](ArgReader& a, CallContext&) {
    std::string sql = a.text("sql");
    auto limit = a.opt_i64("limit");
    return store([&] { return m::memory_query(sql, limit); });
  });
}

}  // namespace velmo
