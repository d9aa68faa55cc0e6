// Reading request text: what cannot be read is refused with a reason, never thrown or recursed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmo {
namespace {

std::string nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string malformed(std::string_view reason) { return fmt::format(fmt::runtime(kMalformedRequest), reason); }
const std::string kTooDeep = fmt::format(fmt::runtime(kJsonTooDeep), kMaxJsonDepth);

TEST(ParseJson, RefusesWhatCannotBeHeldWithAReason) {
  struct Case {
    std::string text;
    std::string why;  // empty: parses
  };
  const std::vector<Case> cases = {
      {R"({"x":1e400})", "number out of range: 1e400"},
      {R"([-1e400])", "number out of range: -1e400"},
      {"1" + std::string(400, '0'), "number out of range: 1" + std::string(400, '0')},
      {nested(kMaxJsonDepth), ""},
      {nested(kMaxJsonDepth + 1), kTooDeep},
      {nested(100000), kTooDeep},
      {std::string(100000, '{'), fmt::format(fmt::runtime(kJsonSyntax), 2)},
      {"{\"a\":" + nested(100000) + "}", kTooDeep},
      {"[1,2", fmt::format(fmt::runtime(kJsonSyntax), 5)},
      {"[1] x", fmt::format(fmt::runtime(kJsonSyntax), 5)},
      {"", fmt::format(fmt::runtime(kJsonSyntax), 1)},
  };
  for (const auto& c : cases) {
    std::string why;
    auto v = parse_json(c.text, &why);
    if (c.why.empty()) {
      EXPECT_TRUE(v) << c.text.substr(0, 40) << ": " << why;
    } else {
      EXPECT_FALSE(v) << c.text.substr(0, 40);
      EXPECT_EQ(why, c.why) << c.text.substr(0, 40);
    }
  }
}

TEST(ParseJson, RepeatedKeysAreMarkedOnlyWhenAsked) {
  const std::string text = R"({"a":1,"b":{"c":[1,{"d":1,"d":{"e":2}}]},"a":{"x":[3]},"a":4})";
  auto last_wins = parse_json(text);
  ASSERT_TRUE(last_wins);
  EXPECT_EQ((*last_wins)["a"], 4);
  EXPECT_EQ((*last_wins)["b"]["c"][1]["d"], Json({{"e", 2}}));
  EXPECT_FALSE(find_duplicate(*last_wins));

  auto marked = parse_json(text, nullptr, {.mark_duplicates = true});
  ASSERT_TRUE(marked);
  EXPECT_TRUE(is_duplicate_marker((*marked)["a"]));
  EXPECT_TRUE(is_duplicate_marker((*marked)["b"]["c"][1]["d"]));
  EXPECT_EQ(find_duplicate((*marked)["b"]), "d");
  EXPECT_EQ(find_duplicate(*marked), "a");
  // A client cannot forge the marker: binary values never come from text.
  EXPECT_FALSE(find_duplicate(*parse_json(R"({"bytes":[],"subtype":208})", nullptr, {.mark_duplicates = true})));
}

TEST(ReadRequest, OneAnswerForEveryLineUnderItsIdWhereOneCanBeRead) {
  struct Case {
    std::string text;
    Json id;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {R"({"id":2,"cmd":"orvu_is_killed","args":{"x":1e400}})", 2, malformed("number out of range: 1e400")},
      {R"({"id":"s","cmd":"c","args":)" + nested(100000) + "}", "s", malformed(kTooDeep)},
      {R"({"id":)" + nested(100000) + R"(,"cmd":"c"})", nullptr, malformed(kTooDeep)},
      {R"({"cmd":"c","args":{"x":1e400},"id":9})", nullptr, malformed("number out of range: 1e400")},
      {R"({"id":4,"cmd":"c","cmd":"d"})", 4, malformed("duplicate field `cmd`")},
      {R"({"id":4,"id":5,"cmd":"c"})", nullptr, malformed("duplicate field `id`")},
      {R"({"id":4,"cmd":"c","args":{},"args":{}})", 4, malformed("duplicate field `args`")},
      {"not json", nullptr, malformed(fmt::format(fmt::runtime(kJsonSyntax), 2))},
      {"[]", nullptr, malformed(kNotARequest)},
      {R"({"id":"x"})", "x", malformed(kNotARequest)},
      {R"({"id":1,"cmd":5})", 1, malformed(kNotARequest)},
      {R"({"id":1,"cmd":"c"})", 1, ""},
      {R"({"cmd":"c","args":{"k":[1,2]}})", nullptr, ""},
  };
  for (const auto& c : cases) {
    BridgeRequest r = read_request(c.text);
    const std::string label = c.text.substr(0, 50);
    EXPECT_EQ(r.id, c.id) << label;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << label << ": " << *r.error;
      EXPECT_EQ(r.cmd, "c") << label;
    } else {
      EXPECT_EQ(r.error.value_or(""), c.error) << label;
    }
  }
  EXPECT_EQ(read_request(R"({"cmd":"c","args":{"k":[1,2]}})").args, Json({{"k", {1, 2}}}));
  EXPECT_FALSE(read_request(R"({"cmd":"c"})").args);
}

// Where the reader meets a key given twice, it refuses it; elsewhere the value is read as usual.
TEST(ReadRequest, RepeatedKeysAreRefusedWhereTheReaderMeetsThem) {
  const auto rejection = [](const std::string& args_text, const std::function<void(ArgReader&)>& read) {
    BridgeRequest r = read_request(R"({"cmd":"cmd_for_test","args":)" + args_text + "}");
    EXPECT_FALSE(r.error) << args_text;
    ArgReader reader(*r.args, "cmd_for_test");
    try {
      read(reader);
      return std::string();
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
  };
  const auto record = [](ArgReader& a) {
    a.req("a", [](const Json& v) {
      std::string name;
      std::optional<std::string> role;
      read_record(v, "Rec",
                  {{"name", Presence::Required, [&](const Json& f) { name = val::text(f); }},
                   {"role", Presence::Optional, [&](const Json& f) { role = val::text(f); }}});
      return name;
    });
  };
  const auto free_form = [](ArgReader& a) { a.req("payload", [](const Json& v) { return &v; }); };
  const std::string prefix = "invalid args `a` for command `cmd_for_test`: ";
  struct Case {
    std::string args;
    std::function<void(ArgReader&)> read;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"name":"x","name":"y"}})", record, prefix + "duplicate field `name`"},
      {R"({"a":{"name":"x","role":null,"role":"r"}})", record, prefix + "duplicate field `role`"},
      {R"({"a":{"name":"x"},"a":{"name":"y"}})", record, prefix + "duplicate field `a`"},
      {R"({"a":{"name":"x","extra":{"k":1,"k":2}}})", record, prefix + "duplicate field `k`"},
      {R"({"a":{"name":"x"},"other":1,"other":2})", record, ""},
      {R"({"a":{"name":"x"}})", record, ""},
      {R"({"payload":{"rows":[{"c":1,"c":2}]}})", free_form,
       "invalid args `payload` for command `cmd_for_test`: duplicate field `c`"},
      {R"({"payload":{"rows":[{"c":1}]}})", free_form, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(c.args, c.read), c.want) << c.args;
}

}  // namespace
}  // namespace velmo
