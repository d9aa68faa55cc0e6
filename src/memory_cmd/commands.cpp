// The memory commands: argument reading, defaults, and "memory error: {}" for the store's failures.
#include "memory_cmd/commands.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/format.hpp"
#include "command/managed_state.hpp"
#include "core/paths.hpp"
#include "memory/edit.hpp"
#include "memory/embeddings.hpp"
#include "memory/graph.hpp"
#include "memory/lib.hpp"
#include "perception/kill_switch.hpp"
#include "memory/query.hpp"
#include "memory/recall.hpp"
#include "memory/records.hpp"
#include "memory/transfer.hpp"
#include "memory/views.hpp"
#include "memory_cmd/ops.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::memory_cmd {
namespace {

namespace m = velmo::memory;
namespace mc = velmo::memory_cmd;

// The answer of a store routine, or "memory error: {}" with the top-level text of its failure.
OJson answer(const Status& done) {
  if (!done) fail(core::format(mc::kMemoryError, done.error()));
  return OJson(nullptr);
}
template <class T>
OJson answer(Result<T> r) {
  if (!r) fail(core::format(mc::kMemoryError, r.error()));
  return OJson(std::move(r).value());
}

// A list of numbers, each as the nearest single-precision value.
std::vector<float> read_vector(ArgReader& a, std::string_view key) {
  return a.req(key, [](const Json& v) {
    return val::list(v, [](const Json& x) -> float {
      if (!x.is_number())
        throw ValueError{core::format(kInvalidTypeText, describe_unexpected(x), "f32")};
      return m::to_f32(x.get<double>());
    });
  });
}

// The run's memory store, built on first use.
m::Memory& memory_of(CallContext& ctx) { return ctx.state.service<m::Memory>(); }

}  // namespace

void register_memory_commands(CommandTable& t) {
  // --- profiles ---
  t.sync("memory_open", [](ArgReader& a, CallContext& ctx) {
    std::string user = a.text("userId");
    return answer(mc::open_profile(memory_of(ctx), paths::app_data_dir(*ctx.platform.env), user));
  });
  t.sync("memory_list_profiles", [](ArgReader&, CallContext& ctx) { return OJson(m::list_profiles(memory_of(ctx))); });
  t.sync("memory_current_profile", [](ArgReader&, CallContext& ctx) { return OJson(m::current_profile(memory_of(ctx))); });
  t.sync("memory_switch_profile", [](ArgReader& a, CallContext& ctx) {
    std::string user = a.text("userId");
    return answer(m::switch_profile(memory_of(ctx), user));
  });

  // --- ingest, notes, upkeep ---
  t.sync("memory_ingest_turn", [](ArgReader& a, CallContext& ctx) {
    m::TurnRecord turn = a.req("turn", m::read_turn_record);
    m::DigestPayload digest = a.req("digest", m::read_digest_payload);
    return answer(mc::ingest_turn(memory_of(ctx), turn, digest));
  });
  t.sync("memory_note", [](ArgReader& a, CallContext& ctx) {
    std::string topic = a.text("topic");
    std::string content = a.text("content");
    auto kind = a.opt_text("kind");
    return answer(mc::note(memory_of(ctx), topic, content, kind));
  });
  t.sync("memory_session_summary", [](ArgReader& a, CallContext& ctx) {
    std::string session = a.text("sessionId");
    return answer(mc::session_summary(memory_of(ctx), session));
  });
  t.sync("memory_sweep", [](ArgReader&, CallContext& ctx) { return answer(mc::sweep(memory_of(ctx))); });

  // --- recall ---
  t.sync("memory_recall", [](ArgReader& a, CallContext& ctx) {
    std::string query = a.text("query");
    auto k = a.opt_i64("k");
    auto since = a.opt_i64("sinceDays");
    return answer(m::recall_fts(memory_of(ctx), query, k, since));
  });
  t.sync("memory_context_for", [](ArgReader& a, CallContext& ctx) {
    std::string query = a.text("query");
    auto k = a.opt_i64("k");
    return OJson(mc::context_for(memory_of(ctx), query, k));
  });
  t.sync("memory_store_embedding", [](ArgReader& a, CallContext& ctx) {
    std::string kind = a.text("targetKind");
    int64_t id = a.i64("targetId");
    std::vector<float> vec = read_vector(a, "vector");
    return answer(m::store_embedding(memory_of(ctx), kind, id, vec));
  });
  t.sync("memory_semantic_recall", [](ArgReader& a, CallContext& ctx) {
    std::vector<float> vec = read_vector(a, "vector");
    auto k = a.opt_i64("k");
    auto kind = a.opt_text("kind");
    return answer(m::semantic_recall(memory_of(ctx), vec, k, kind));
  });
  t.sync("memory_embedding_coverage", [](ArgReader&, CallContext& ctx) {
    return answer(m::embedding_coverage(memory_of(ctx)));
  });
  t.sync("memory_needs_embedding", [](ArgReader& a, CallContext& ctx) {
    auto limit = a.opt_i64("limit");
    return answer(m::needs_embedding(memory_of(ctx), limit));
  });

  // --- entities and graph ---
  t.sync("memory_entity", [](ArgReader& a, CallContext& ctx) {
    std::string name = a.text("name");
    auto since = a.opt_i64("sinceDays");
    return answer(m::entity_detail(memory_of(ctx), name, since));
  });
  t.sync("memory_find_related", [](ArgReader& a, CallContext& ctx) {
    std::string name = a.text("name");
    auto hops = a.opt_i64("hops");
    return answer(mc::find_related(memory_of(ctx), name, hops));
  });
  t.sync("memory_neighborhood", [](ArgReader& a, CallContext& ctx) {
    std::string name = a.text("name");
    auto hops = a.opt_i64("hops");
    return answer(m::entity_neighborhood(memory_of(ctx), name, hops));
  });
  t.sync("memory_anomalies", [](ArgReader& a, CallContext& ctx) {
    auto threshold = a.opt_f64("threshold");
    auto limit = a.opt_i64("limit");
    return answer(m::anomaly_report(memory_of(ctx), threshold, limit));
  });
  t.sync("memory_clusters", [](ArgReader& a, CallContext& ctx) {
    auto min_size = a.opt_i64("minSize");
    return answer(m::clusters(memory_of(ctx), min_size));
  });

  // --- topics, stances, loose ends ---
  t.sync("memory_stance", [](ArgReader& a, CallContext& ctx) {
    std::string label = a.text("topicLabel");
    return answer(mc::stance(memory_of(ctx), label));
  });
  t.sync("memory_loose_ends", [](ArgReader& a, CallContext& ctx) {
    auto match = a.opt_text("matchText");
    auto limit = a.opt_i64("limit");
    return answer(m::open_loose_ends(memory_of(ctx), match, limit));
  });
  t.sync("memory_ambient_topics", [](ArgReader& a, CallContext& ctx) {
    auto k = a.opt_i64("k");
    return answer(m::warm_topics(memory_of(ctx), k));
  });

  // --- overviews ---
  t.sync("memory_recent", [](ArgReader& a, CallContext& ctx) {
    std::string range = a.text("range");
    auto surface = a.opt_text("surface");
    auto k = a.opt_i64("k");
    return answer(mc::recent(memory_of(ctx), range, surface, k));
  });
  t.sync("memory_sessions_with_intent", [](ArgReader& a, CallContext& ctx) {
    std::string intent = a.text("intent");
    auto range = a.opt_text("range");
    return answer(mc::sessions_with_intent(memory_of(ctx), intent, range));
  });
  t.sync("memory_by_project", [](ArgReader& a, CallContext& ctx) {
    std::string project = a.text("projectId");
    auto k = a.opt_i64("k");
    return answer(mc::by_project(memory_of(ctx), project, k));
  });
  t.sync("memory_stats", [](ArgReader&, CallContext& ctx) { return answer(mc::stats(memory_of(ctx))); });
  t.sync("memory_stats_at", [](ArgReader& a, CallContext& ctx) {
    int64_t as_of = a.i64("asOfMs");
    return answer(m::stats_at(memory_of(ctx), as_of));
  });
  t.sync("memory_by_kind", [](ArgReader& a, CallContext& ctx) {
    std::string kind = a.text("kind");
    auto project = a.opt_text("projectId");
    auto k = a.opt_i64("k");
    return answer(m::by_kind(memory_of(ctx), kind, project, k));
  });

  // --- corrections ---
  t.sync("memory_forget", [](ArgReader& a, CallContext& ctx) {
    std::string name = a.text("name");
    return answer(m::forget(memory_of(ctx), name));
  });
  t.sync("memory_forget_turn", [](ArgReader& a, CallContext& ctx) {
    std::string session = a.text("sessionId");
    std::string ts = a.text("ts");
    return answer(m::forget_turn(memory_of(ctx), session, ts));
  });
  t.sync("memory_rename_entity", [](ArgReader& a, CallContext& ctx) {
    std::string from = a.text("from");
    std::string to = a.text("to");
    return answer(m::rename_entity(memory_of(ctx), from, to));
  });
  t.sync("memory_set_pin", [](ArgReader& a, CallContext& ctx) {
    std::string name = a.text("name");
    bool pinned = a.boolean("pinned");
    return answer(m::set_pin(memory_of(ctx), name, pinned));
  });
  t.sync("memory_set_archived", [](ArgReader& a, CallContext& ctx) {
    std::string name = a.text("name");
    bool archived = a.boolean("archived");
    return answer(m::set_archived(memory_of(ctx), name, archived));
  });
  t.sync("memory_list_archived", [](ArgReader& a, CallContext& ctx) {
    auto k = a.opt_i64("k");
    return answer(m::list_archived(memory_of(ctx), k));
  });

  // --- transfer and query ---
  t.sync("memory_export_all", [](ArgReader&, CallContext& ctx) { return answer(m::export_all(memory_of(ctx))); });
  t.sync("memory_import_all", [](ArgReader& a, CallContext& ctx) {
    // The document can be large: read it in place rather than copying it.
    const Json* payload = a.req("payload", [](const Json& v) { return &v; });
    return answer(m::import_all(memory_of(ctx), *payload));
  });
  t.outside("memory_query", [](ArgReader& a, CallContext& ctx) {
    std::string sql = a.text("sql");
    auto limit = a.opt_i64("limit");
    m::QueryOptions opts;
    const auto& kill = ctx.state.service<perception::KillSwitch>();
    opts.stop = kill.stop_token();
    opts.quitting = [&kill] { return kill.quitting(); };
    return answer(m::memory_query(memory_of(ctx), sql, limit, opts));
  });
}

}  // namespace velmo::memory_cmd
