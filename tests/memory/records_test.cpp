// Reading turns and digests, and the turn's time.
#include <gtest/gtest.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "memory/records.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

using memory::read_digest_payload;
using memory::read_turn_record;

// The rejection text of reading `key` from `args`, or "" when it reads.
template <class F>
std::string reject_text(const char* key, const Json& value, F reader) {
  Json args = {{key, value}};
  ArgReader a(args, "memory_ingest_turn");
  try {
    a.req(key, reader);
    return "";
  } catch (const CommandError& e) {
    return e.what();
  }
}

const Json kMinimalTurn = {{"session_id", "s"}, {"surface", "chat"}, {"ts", "not a time"}, {"provider", "p"},
                           {"model", "m"}};

TEST(MemoryRecords, MinimalTurnAndDigestTakeTheirDefaults) {
  auto t = read_turn_record(kMinimalTurn);
  EXPECT_EQ(t.token_in, 0);
  EXPECT_EQ(t.token_out, 0);
  EXPECT_FALSE(t.is_private);
  EXPECT_FALSE(t.user_gist || t.intent || t.project_id);
  EXPECT_EQ(t.ts, "not a time");

  auto d = read_digest_payload(Json{{"turn_gist", "g"}, {"extra", {{"deep", 1}}}});
  EXPECT_TRUE(d.mentions.empty() && d.relations.empty() && d.stance_signals.empty() && d.topic_advances.empty());
  EXPECT_FALSE(d.loose_end_hint);

  auto arr = read_turn_record(Json::array({"s", "chat", "ts", nullptr, "a", nullptr, nullptr, -4, 2, "p", "m"}));
  EXPECT_EQ(arr.assistant_gist, "a");
  EXPECT_EQ(arr.token_in, -4);
  EXPECT_EQ(arr.token_out, 2);

  auto m = read_digest_payload(Json{{"turn_gist", "g"},
                                    {"mentions", Json::array({Json::array({"Ada", "person"})})},
                                    {"topic_advances", Json::array({{{"topic", "t"}, {"delta", 1}}})},
                                    {"loose_end_hint", {{"action", "open"}, {"topic", "t"}, {"gist", nullptr}}}});
  ASSERT_EQ(m.mentions.size(), 1u);
  EXPECT_FALSE(m.mentions[0].role);
  EXPECT_EQ(m.topic_advances[0].delta, 1.0);
  ASSERT_TRUE(m.loose_end_hint);
  EXPECT_FALSE(m.loose_end_hint->gist);
}

TEST(MemoryRecords, RejectionTexts) {
  auto with = [](const char* k, Json v) {
    Json t = kMinimalTurn;
    t[k] = std::move(v);
    return t;
  };
  Json no_provider = kMinimalTurn;
  no_provider.erase("provider");
  const std::string turn_prefix = "invalid args `turn` for command `memory_ingest_turn`: ";
  const std::string digest_prefix = "invalid args `digest` for command `memory_ingest_turn`: ";
  struct Case {
    const char* key;
    Json value;
    std::string reason;
  } cases[] = {
      {"turn", no_provider, "missing field `provider`"},
      {"turn", with("private", nullptr), "invalid type: null, expected a boolean"},
      {"turn", with("intent", nullptr), ""},
      {"turn", with("token_in", 12.5), "invalid type: floating point `12.5`, expected i64"},
      {"turn", with("token_in", Json(uint64_t{1} << 63)), "invalid value: integer `9223372036854775808`, expected i64"},
      {"turn", with("token_in", -3), ""},
      {"turn", "text", "invalid type: string \"text\", expected struct TurnRecord"},
      // The array stops before provider, the first required member after the defaulted ones.
      {"turn", Json::array({"s", "chat", "ts"}), "invalid length 9, expected struct TurnRecord with 13 elements"},
      {"digest", Json{{"turn_gist", "g"}, {"mentions", nullptr}}, "invalid type: null, expected a sequence"},
      {"digest", Json{{"turn_gist", "g"}, {"mentions", Json::array({Json::array({"Ada"})})}},
       "invalid length 1, expected struct Mention with 3 elements"},
      {"digest", Json{{"turn_gist", "g"}, {"mentions", Json::array({Json::array({"A", "b", "c", "d"})})}},
       "invalid length 4, expected fewer elements in array"},
      {"digest", Json{{"turn_gist", "g"}, {"topic_advances", Json::array({{{"topic", "t"}, {"delta", "1"}}})}},
       "invalid type: string \"1\", expected f64"},
      {"digest", Json{{"turn_gist", "g"}, {"relations", Json::array({{{"from", "a"}, {"rel", "uses"}}})}},
       "missing field `to`"},
      {"digest", Json{{"turn_gist", "g"}, {"loose_end_hint", {{"topic", "t"}}}}, "missing field `action`"},
      {"digest", Json{{"mentions", Json::array()}}, "missing field `turn_gist`"},
      {"digest", Json{{"turn_gist", "g"}, {"stance_signals", Json::array({5})}},
       "invalid type: integer `5`, expected struct StanceSignal"},
  };
  for (const auto& c : cases) {
    std::string got = std::string(c.key) == "turn" ? reject_text(c.key, c.value, read_turn_record)
                                                   : reject_text(c.key, c.value, read_digest_payload);
    std::string want = c.reason.empty() ? "" : (std::string(c.key) == "turn" ? turn_prefix : digest_prefix) + c.reason;
    EXPECT_EQ(got, want) << c.value.dump();
  }
}

TEST(MemoryRecords, Rfc3339Times) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2024-05-01T12:00:00+02:00", 1714557600000},
      {"2024-05-01 10:00:00.1239Z", 1714557600123},
      {"2024-05-01t10:00:00z", 1714557600000},
      {"2024-05-01T10:00:00-00:30", 1714559400000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00:00Zjunk", std::nullopt},
      {"2024-05-01T12:00:00+02:00 ", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(memory::parse_rfc3339_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace velmo::testing
