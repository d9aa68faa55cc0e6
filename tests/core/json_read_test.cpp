// Reading request text: what cannot be read is refused with a reason, never thrown or recursed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/json_fast.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

std::string nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string malformed(std::string_view reason) { return core::format(kMalformedRequest, reason); }
const std::string kTooDeep = core::format(kJsonTooDeep, kMaxJsonDepth);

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
      {std::string(100000, '{'), core::format(kJsonSyntax, 2)},
      {"{\"a\":" + nested(100000) + "}", kTooDeep},
      {"[1,2", core::format(kJsonSyntax, 5)},
      {"[1] x", core::format(kJsonSyntax, 5)},
      {"", core::format(kJsonSyntax, 1)},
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
      {"not json", nullptr, malformed(core::format(kJsonSyntax, 2))},
      {"[]", nullptr, malformed(kNotARequest)},
      {R"({"id":"x"})", "x", malformed(kNotARequest)},
      {R"({"id":1,"cmd":5})", 1, malformed(kNotARequest)},
      // A raw NUL: nothing before it is taken for the request, but its id is answered.
      {std::string(R"({"id":9004,"cmd":"c"})") + '\0' + R"({"id":9005,"cmd":"c"})", 9004,
       malformed(core::format(kJsonSyntax, 22))},
      {std::string(R"({"id":1,"cmd":"c\u0000"})"), 1, ""},
      {R"({"id":1,"cmd":"c"})", 1, ""},
      {R"({"cmd":"c","args":{"k":[1,2]}})", nullptr, ""},
  };
  for (const auto& c : cases) {
    BridgeRequest r = read_request(c.text);
    const std::string label = c.text.substr(0, 50);
    EXPECT_EQ(r.id, c.id) << label;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << label << ": " << *r.error;
      EXPECT_EQ(r.cmd.substr(0, 1), "c") << label;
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

// The reader takes a quick path for plain text and leaves everything else to the library's reader:
// both must agree on every text, to the kind of each number.
std::string shape(const Json& v) {
  std::string out = std::to_string(static_cast<int>(v.type())) + ":";
  if (v.is_structured()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      out += (v.is_object() ? it.key() + "=" : std::string()) + shape(it.value()) + ",";
    return out + "]";
  }
  return out + v.dump();
}

std::optional<Json> library_read(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Texts of every kind the readers meet, well-formed or not.
std::vector<std::string> reader_texts() {
  std::vector<std::string> texts = {
      "0", "-0", "-0.0", "1.5e3", "1E-2", "123456789012345678", "1234567890123456789", "12345678901234567890",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "99999999999999999999999", "1e-400", "0.1", "2.2250738585072014e-308", "01", "-", "1.", ".5", "1e", "+1",
      R"("plain")", R"("\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")",
      R"("\u12")", R"("\x")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"a\tb\"", "\"\x7f\"", "\xef\xbb\xbf[1]", " [ 1 , 2 ] ", "[1,]", "[,1]",
      R"({"a":1,"a":[2],"b":{}})", R"({"a" : {"b":[true,false,null]}})", R"({"a":1,})", R"({1:2})", "tru", "nulls",
      "[1] [2]", "\t\r\n{}\n", "{\"k\":\"" + std::string(100, 'x') + "\"}", "[\"" + std::string(37, 'y') + "\\n\"]",
  };
  // Texts cut and altered at random from a sample request.
  const std::string sample =
      R"({"id":[1,-2,3.5e1,"\u00e9"],"cmd":"c","args":{"bytes":[0,255,18446744073709551615],"s":"a\"b\\c é😀",)"
      R"("o":{"x":null,"y":true,"z":false,"x":-0.25}}})";
  std::mt19937 rng(19);
  const std::string alphabet = "{}[]\",:\\ 0123456789.-+eEtrufalsn\x80\xc3\xa9";
  for (int i = 0; i < 4000; ++i) {
    std::string t = sample;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.erase(at, 1 + rng() % 4); break;
        default: t.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
      if (t.empty()) t = "x";
    }
    texts.push_back(t);
  }
  return texts;
}

TEST(ParseJson, AgreesWithTheLibraryReaderOnEveryText) {
  for (const auto& t : reader_texts()) {
    auto ours = parse_json(t);
    auto theirs = library_read(t);
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << t;
    if (ours) {
      EXPECT_EQ(shape(*ours), shape(*theirs)) << t;
    }
  }
}

TEST(ReleaseJson, EmptiesNestedValues) {
  auto v = parse_json(R"({"a":[1,[2,{"b":"c","d":[]}],{}],"e":{"f":[[[]]]},"g":"h"})");
  ASSERT_TRUE(v);
  release_json(*v);
  EXPECT_TRUE(v->is_null());
  Json scalar = 5;
  release_json(scalar);
  EXPECT_EQ(scalar, 5);
}

TEST(DumpJson, WritesWhatTheLibraryWrites) {
  const auto library = [](const auto& v) { return v.dump(-1, ' ', false, std::decay_t<decltype(v)>::error_handler_t::replace); };
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  const std::vector<Json> values = {
      nullptr, true, false, 0, -1, Json(uint64_t{18446744073709551615ULL}), Json(int64_t{-9223372036854775807LL - 1}),
      0.0, -0.0, 1.5, 1e20, 1e-7, 123456.789, 1e300, std::numeric_limits<double>::infinity(), std::nan(""),
      "", "plain", all_bytes, "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc0\xaf \xed\xa0\x80 \xe2\x82",
      std::string(1000, 'a') + "\"" + std::string(7, '\\') + "\x01\x1f\x7f",
      Json::array({1, "two", Json::object({{"k", {nullptr}}}), Json::array()}),
      Json::object({{"b", 1}, {"a\n\xff", "x"}, {"", Json::object()}}),
      Json::binary({1, 2, 3}, 7),
  };
  for (const auto& v : values) {
    EXPECT_EQ(dump_json(v), library(v)) << library(v);
    const OJson o = v;
    EXPECT_EQ(dump_json(o), library(o)) << library(o);
  }
  OJson record = OJson::object();
  record["z"] = 1;
  record["a"] = Json::object({{"y", 2}, {"b", 3}});
  EXPECT_EQ(dump_json(record), R"({"z":1,"a":{"b":3,"y":2}})");
}

TEST(JsonText, LongTextsReadAndWriteAsTheLibraryDoes) {
  const auto library = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  // Pieces of every kind a text is cut at, in random order, so that each kind meets the ends of
  // the readers' and writers' internal pieces.
  const std::vector<std::string> pieces = {
      "plain words ", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
      "\xc3\xa9", "\xdf\xbf", "\xe2\x82\xac", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbf", "\xf0\x9f\x98\x80",
      "\xf4\x8f\xbf\xbf", "abcdefg", "x",
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::string text;
    while (text.size() < 9000 + static_cast<size_t>(round) * 700) text += pieces[rng() % pieces.size()];
    const Json v = text;
    const std::string written = dump_json(v);
    ASSERT_EQ(written, library(v));
    auto read = parse_json(written);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get<std::string>(), text);
    // Escapes the writer does not use read the same.
    std::string other = written;
    for (size_t at = other.find("\xc3\xa9"); at != std::string::npos; at = other.find("\xc3\xa9", at))
      other.replace(at, 2, "\\u00E9");
    EXPECT_EQ(parse_json(other)->get<std::string>(), text);

    // Anywhere in the text, bytes that are not UTF-8 are written as the library writes them, and
    // they, raw control characters and broken escapes are refused when read.
    const std::vector<std::string> breaks = {"\xff", "\xc3(", "\xe2\x82(", "\xed\xa0\x80", "\xc0\xaf", "\x01", "\\x", "\\u12G4"};
    for (const auto& cut : breaks) {
      std::string bad = written;
      size_t at = 1 + rng() % (bad.size() - 2);
      while (bad[at - 1] == '\\') ++at;  // not after a backslash, whose escape it would become
      bad.insert(at, cut);
      EXPECT_FALSE(parse_json(bad)) << cut;
      if (cut[0] != '\\' && cut[0] != '\x01') {
        std::string raw = text;
        raw.insert(rng() % raw.size(), cut);
        EXPECT_EQ(dump_json(Json(raw)), library(Json(raw))) << cut;
      }
    }
    EXPECT_FALSE(parse_json(written.substr(0, written.size() - 1)));  // no closing quote
  }
}

// Recoding a text writes byte for byte what reading and writing it would, and never takes for
// malformed a text that can be read.
TEST(JsonRecode, WritesWhatReadingAndWritingWould) {
  std::vector<std::string> texts = reader_texts();
  // Keys out of order, repeated, escaped or equal once read; escapes the writer writes otherwise.
  texts.insert(texts.end(), {
      R"({"b":1,"a":2,"b":3,"a":{"z":[{"y":1,"x":2}],"c":0}})", R"({"a\u0062":1,"ab":2,"a\"":3,"a\\":4,"\u00e9":5,"\u00e8":6})",
      R"(["\u001f","\u001F","\u000a","\u0008","\u0020","\u007f","\u2028","\/","\"\\\b\f\n\r\t"])",
      "[\"\xe2\x80\xa8\x7f\"]", R"(["\u0000"])", std::string("[\"a\0b\"]", 6), R"({"":[],"\u0000":{}})", "[-0,-1,0.0,1E+2,1e-7,-12.5e0]",
  });
  // Specials at the ends of the scanner's blocks of 64 bytes, in strings and in keys.
  const std::vector<std::string> specials = {R"(\")",     R"(\\)",     R"(\n)",         R"(\u0001)", R"(\u0041)",
                                             R"(\/)",     R"(\u2028)", "\xc3\xa9",      "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                             "\xc3",      "\x01",      "\xe2\x80\xa8"};
  for (size_t lead = 60; lead <= 70; ++lead)
    for (const auto& sp : specials) {
      const std::string str = "\"" + std::string(lead, 'a') + sp + std::string(80, 'b') + "\"";
      texts.push_back(str);
      texts.push_back("{" + str + ":1," + str + ":2,\"a\":" + str + "}");
    }
  for (const auto& t : texts) {
    std::string out = "prefix";
    const json_fast::Outcome outcome = json_fast::recode(t, out);
    const auto read = parse_json(t);
    if (outcome == json_fast::Outcome::Read) {
      ASSERT_TRUE(read) << t;
      EXPECT_EQ(out, "prefix" + dump_json(*read)) << t;
    } else {
      EXPECT_EQ(out, "prefix") << t;
      if (outcome == json_fast::Outcome::Malformed) {
        EXPECT_FALSE(read) << t;
      }
    }
  }
}

}  // namespace
}  // namespace velmo
