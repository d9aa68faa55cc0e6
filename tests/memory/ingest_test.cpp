// Turn ingest, notes and the sweep.
#include "memory/memory_fixture.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {


const Json kFullDigest = {
    {"turn_gist", "planning the Q3 launch"},
    {"mentions", Json::array({{{"name", "Ada"}, {"kind", "person"}, {"role", "owner"}},
                              {{"name", "Postgres"}, {"kind", "tool"}}})},
    {"relations", Json::array({{{"from", "Ada"}, {"rel", "uses"}, {"to", "Postgres"}},
                               {{"from", "Ada"}, {"rel", "Uses"}, {"to", "Postgres"}},
                               {{"from", "Ada"}, {"rel", "likes"}, {"to", "Postgres"}},
                               {{"from", "Ada"}, {"rel", "uses"}, {"to", "Nobody"}}})},
    {"stance_signals", Json::array({{{"topic", "db choice"}, {"position", "postgres"}, {"polarity", "supporting"}}})},
    {"topic_advances", Json::array({{{"topic", "launch"}, {"delta", -0.5}}})},
    {"loose_end_hint", {{"action", "open"}, {"topic", "launch"}, {"gist", "pick a date"}}}};

TEST_F(MemoryTest, IngestWritesTheWholeDigestAtTheTurnTime) {
  Json t = turn("2024-05-01T12:00:00+02:00", "when do we launch?");
  t["project_id"] = "proj";
  int64_t id = ingest(t, kFullDigest);
  EXPECT_EQ(id, 1);
  const int64_t ts = 1714557600000;

  Json tr = rows("SELECT ts_ms, digest_at_ms, turn_gist, private, project_id FROM turn")[0];
  EXPECT_EQ(tr.dump(), Json({{"digest_at_ms", ts}, {"private", 0}, {"project_id", "proj"},
                             {"ts_ms", ts}, {"turn_gist", "planning the Q3 launch"}})
                           .dump());
  EXPECT_EQ(rows("SELECT name, exposure, first_seen_ms, project_id FROM entity ORDER BY id").dump(),
            Json::array({{{"exposure", 1.0}, {"first_seen_ms", ts}, {"name", "Ada"}, {"project_id", "proj"}},
                         {{"exposure", 1.0}, {"first_seen_ms", ts}, {"name", "Postgres"}, {"project_id", "proj"}}})
                .dump());
  // Only the exact "uses" between two existing entities is stored.
  EXPECT_EQ(rows("SELECT from_kind, rel, to_kind, role, delta_score, polarity FROM edge ORDER BY id").dump(),
            Json::array({
                            {{"delta_score", nullptr}, {"from_kind", "turn"}, {"polarity", nullptr}, {"rel", "mentions"},
                             {"role", "owner"}, {"to_kind", "entity"}},
                            {{"delta_score", nullptr}, {"from_kind", "turn"}, {"polarity", nullptr}, {"rel", "mentions"},
                             {"role", nullptr}, {"to_kind", "entity"}},
                            {{"delta_score", nullptr}, {"from_kind", "entity"}, {"polarity", nullptr}, {"rel", "uses"},
                             {"role", nullptr}, {"to_kind", "entity"}},
                            {{"delta_score", -0.5}, {"from_kind", "turn"}, {"polarity", nullptr}, {"rel", "advances"},
                             {"role", nullptr}, {"to_kind", "topic"}},
                            {{"delta_score", nullptr}, {"from_kind", "stance"}, {"polarity", "supporting"},
                             {"rel", "evidenced_by"}, {"role", nullptr}, {"to_kind", "turn"}},
                        })
                .dump());
  EXPECT_EQ(rows("SELECT label, ambient_score, last_advance_ms, state FROM topic ORDER BY id").dump(),
            Json::array({{{"ambient_score", 0.3}, {"label", "launch"}, {"last_advance_ms", ts}, {"state", "open"}},
                         {{"ambient_score", 0.0}, {"label", "db choice"}, {"last_advance_ms", ts}, {"state", "open"}}})
                .dump());
  EXPECT_EQ(rows("SELECT strength, evidence_count, last_evidence_ms FROM stance")[0].dump(),
            Json({{"evidence_count", 1}, {"last_evidence_ms", ts}, {"strength", 0.6}}).dump());
  EXPECT_EQ(rows("SELECT gist, last_turn_id, dormant_from_ms, status FROM loose_end")[0].dump(),
            Json({{"dormant_from_ms", ts}, {"gist", "pick a date"}, {"last_turn_id", 1}, {"status", "open"}}).dump());

  // A time that does not parse uses the store's clock.
  int64_t id2 = ingest(turn("yesterday"), {{"turn_gist", "g"}});
  EXPECT_EQ(rows("SELECT ts_ms, digest_at_ms FROM turn WHERE id = " + std::to_string(id2))[0].dump(),
            Json({{"digest_at_ms", now}, {"ts_ms", now}}).dump());
}

TEST_F(MemoryTest, IngestFailureRollsEverythingBack) {
  ingest(turn("2024-05-01T10:00:00Z"), {{"turn_gist", "first"}, {"mentions", Json::array({{{"name", "Ada"}, {"kind", "p"}}})}});
  // The last write of the transaction fails.
  exec("CREATE TRIGGER fail_loose AFTER INSERT ON loose_end BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  std::string err = call_error("memory_ingest_turn", {{"turn", turn("2024-05-02T10:00:00Z")}, {"digest", kFullDigest}});
  EXPECT_EQ(err, "memory error: disk says no");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topic"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stance"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge"), 1);
  EXPECT_EQ(count("SELECT last_seen_ms FROM entity"), 1714557600000);
  EXPECT_EQ(jcall("memory_recall", {{"query", "launch"}})["turns"].size(), 0u);
  // The connection is usable afterwards.
  exec("DROP TRIGGER fail_loose");
  EXPECT_EQ(ingest(turn("2024-05-02T10:00:00Z"), kFullDigest), 2);  // the failed id was rolled back too
}

TEST_F(MemoryTest, PrivateTurnTouchesNothingEvenWithoutAProfile) {
  Json t = turn("2024-05-01T10:00:00Z");
  t["private"] = true;
  EXPECT_EQ(jcall_without_profile("memory_ingest_turn", {{"turn", t}, {"digest", kFullDigest}}), -1);
  EXPECT_EQ(error_without_profile("memory_ingest_turn", {{"turn", turn("x")}, {"digest", {{"turn_gist", "g"}}}}),
            "memory error: memory DB not opened");
}

TEST_F(MemoryTest, StanceAndAdvanceArithmetic) {
  auto stance_digest = [](const char* polarity, int n) {
    Json sig = Json::array();
    for (int i = 0; i < n; ++i) sig.push_back({{"topic", "t"}, {"position", "p"}, {"polarity", polarity}});
    return Json{{"turn_gist", "g"}, {"stance_signals", sig}};
  };
  ingest(turn("2024-05-01T10:00:00Z"), stance_digest("supporting", 2));
  EXPECT_EQ(rows("SELECT strength, evidence_count FROM stance")[0].dump(), R"({"evidence_count":2,"strength":0.7})");
  EXPECT_EQ(rows("SELECT interaction_count FROM edge")[0]["interaction_count"], 2);
  ingest(turn("2024-05-01T10:00:01Z"), stance_digest("supporting", 4));
  EXPECT_EQ(rows("SELECT strength FROM stance")[0]["strength"], 1.0);
  ingest(turn("2024-05-01T10:00:02Z"), stance_digest("opposing", 11));
  EXPECT_EQ(rows("SELECT strength FROM stance")[0]["strength"], 0.0);
  Json st = jcall("memory_stance", {{"topicLabel", "t"}});
  EXPECT_EQ(st["positions"][0]["evidence_count"], 17);
  EXPECT_EQ(jcall("memory_stance", {{"topicLabel", "T"}}).dump(), R"({"positions":[],"topic":"T"})");

  double deltas[] = {0.5, -0.2, 0.25, 0.3};
  double want[] = {0.3, 0.5, 0.75, 1.0};
  for (int i = 0; i < 4; ++i) {
    ingest(turn("2024-05-02T10:00:0" + std::to_string(i) + "Z"),
           {{"turn_gist", "g"}, {"topic_advances", Json::array({{{"topic", "adv"}, {"delta", deltas[i]}}})}});
    EXPECT_EQ(rows("SELECT ambient_score FROM topic WHERE label = 'adv'")[0]["ambient_score"], want[i]) << i;
  }
  // Two advances in one digest share an edge that keeps the later delta.
  ingest(turn("2024-05-03T10:00:00Z"), {{"turn_gist", "g"},
                                        {"topic_advances", Json::array({{{"topic", "two"}, {"delta", 0.1}},
                                                                        {{"topic", "two"}, {"delta", 0.2}}})}});
  EXPECT_EQ(rows("SELECT delta_score, interaction_count FROM edge WHERE rel = 'advances' ORDER BY id DESC")[0].dump(),
            R"({"delta_score":0.2,"interaction_count":2})");
}

TEST_F(MemoryTest, LooseEndHints) {
  auto hint = [&](const char* action, const char* topic, std::optional<std::string> gist = std::nullopt) {
    Json h = {{"action", action}, {"topic", topic}};
    if (gist) h["gist"] = *gist;
    ingest(turn("2024-05-01T10:00:00Z"), {{"turn_gist", "g"}, {"loose_end_hint", h}});
  };
  hint("open", "a");
  hint("open", "a", "second");
  hint("open", "b", "other");
  EXPECT_EQ(rows("SELECT gist FROM loose_end ORDER BY id")[0]["gist"], "");
  hint("close", "a");
  hint("supersede", "b");
  hint("close", "fresh");  // no loose end, but the topic appears
  hint("reopen", "b");
  EXPECT_EQ(rows("SELECT status FROM loose_end ORDER BY id").dump(),
            R"([{"status":"user_closed"},{"status":"user_closed"},{"status":"superseded"}])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM topic WHERE label = 'fresh'"), 1);
  EXPECT_EQ(jcall("memory_loose_ends")["loose_ends"].size(), 0u);
}

TEST_F(MemoryTest, NotesAreTurnsWithAnEntityAndAWarmerTopic) {
  EXPECT_EQ(call("memory_note", {{"topic", "  "}, {"content", "x"}}).dump(),
            R"({"error":"topic and content are required","ok":false})");
  Json r = jcall("memory_note", {{"topic", " Kettle "}, {"content", " boils in four minutes "}});
  EXPECT_EQ(r.dump(), R"({"entity_id":1,"ok":true,"turn_id":1})");
  EXPECT_EQ(rows("SELECT session_id, surface, user_gist, assistant_gist, turn_gist, intent, outcome, provider, model, "
                 "ts_ms FROM turn")[0]
                .dump(),
            Json({{"assistant_gist", "Kettle: boils in four minutes"},
                  {"intent", "learn"},
                  {"model", "memory_note"},
                  {"outcome", "resolved"},
                  {"provider", "system"},
                  {"session_id", "memory_note"},
                  {"surface", "chat"},
                  {"ts_ms", now},
                  {"turn_gist", "Kettle: boils in four minutes"},
                  {"user_gist", nullptr}})
                .dump());
  EXPECT_EQ(rows("SELECT kind FROM entity")[0]["kind"], "note");
  EXPECT_EQ(rows("SELECT role FROM edge WHERE rel = 'mentions'")[0]["role"], "note_subject");
  for (int i = 0; i < 25; ++i) jcall("memory_note", {{"topic", "Kettle"}, {"content", "again"}, {"kind", "tool"}});
  EXPECT_EQ(rows("SELECT ambient_score FROM topic")[0]["ambient_score"], 1.0);
  EXPECT_EQ(rows("SELECT kind FROM entity")[0]["kind"], "note");

  std::string long_text(600, 'x');
  long_text += "\u00e9\u00e9";
  jcall("memory_note", {{"topic", "\u00e9"}, {"content", long_text}});
  std::string stored = rows("SELECT turn_gist FROM turn ORDER BY id DESC LIMIT 1")[0]["turn_gist"];
  EXPECT_EQ(stored.size(), 501u);  // 500 characters, the first one two bytes long

  Json sum = jcall("memory_session_summary", {{"sessionId", "memory_note"}});
  EXPECT_EQ(sum.dump(), R"({"summary":null,"total_turns":27})");
}

TEST_F(MemoryTest, SessionSummaryIsTheNewestSummaryTurn) {
  auto summary = [&](const char* ts, const char* text) {
    Json t = turn(ts, "", "sess");
    t["provider"] = "system";
    t["model"] = "session_summary";
    t["assistant_gist"] = text;
    return ingest(t, {{"turn_gist", "g"}});
  };
  summary("2024-05-01T10:00:00Z", "older");
  int64_t newest = summary("2024-05-01T11:00:00Z", "newer");
  ingest(turn("2024-05-01T12:00:00Z", "chat", "sess"), {{"turn_gist", "g"}});
  Json s = jcall("memory_session_summary", {{"sessionId", "sess"}});
  EXPECT_EQ(s.dump(), Json({{"summary", {{"id", newest}, {"summary", "newer"}, {"ts_ms", 1714561200000}}},
                            {"total_turns", 3}})
                          .dump());
}

TEST_F(MemoryTest, SweepAgesTopicsAndFadesScores) {
  auto topic = [&](const char* label, const char* state, std::optional<int64_t> last, double score) {
    exec(std::string("INSERT INTO topic (label, state, last_advance_ms, ambient_score) VALUES ('") + label + "', '" +
         state + "', " + (last ? std::to_string(*last) : "NULL") + ", " + std::to_string(score) + ")");
  };
  topic("d31", "open", now - 31 * kDay, 0.5);
  topic("d29", "open", now - 29 * kDay, 0.5);
  topic("d100", "open", now - 100 * kDay, 0.5);
  topic("null", "open", std::nullopt, 0.5);
  topic("cold", "cold", now - 400 * kDay, 0.5);
  topic("edge", "open", now - 30 * kDay, 0.5);
  exec("INSERT INTO entity (name, kind, exposure, anomaly_score) VALUES ('a', 'k', 0.005, 1.0)");
  EXPECT_TRUE(call("memory_sweep").is_null());
  Json t = rows("SELECT label, state, dormant_from_ms, ambient_score FROM topic ORDER BY id");
  const int64_t cut = now - 30 * kDay;
  EXPECT_EQ(t[0].dump(), Json({{"ambient_score", 0.5}, {"dormant_from_ms", cut}, {"label", "d31"}, {"state", "dormant"}}).dump());
  EXPECT_EQ(t[1].dump(), Json({{"ambient_score", 0.49}, {"dormant_from_ms", nullptr}, {"label", "d29"}, {"state", "open"}}).dump());
  EXPECT_EQ(t[2].dump(), Json({{"ambient_score", 0.5}, {"dormant_from_ms", cut}, {"label", "d100"}, {"state", "cold"}}).dump());
  EXPECT_EQ(t[3]["state"], "cold");
  EXPECT_EQ(t[4].dump(), Json({{"ambient_score", 0.5}, {"dormant_from_ms", nullptr}, {"label", "cold"}, {"state", "cold"}}).dump());
  EXPECT_EQ(t[5]["state"], "open");  // exactly at the cut-off: strict comparison
  EXPECT_EQ(rows("SELECT exposure, anomaly_score FROM entity")[0].dump(), R"({"anomaly_score":0.99,"exposure":0.0})");
}

}  // namespace
}  // namespace velmo::testing
