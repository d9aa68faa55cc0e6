#include "core/args.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/error.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

// Reads `key` from `args` with `read` on behalf of command "cmd_for_test"; answers the rejection
// text or "" when the value was accepted.
template <class F>
std::string rejection(const std::string& args_text, F read) {
  Json args = Json::parse(args_text);
  ArgReader r(args, "cmd_for_test");
  try {
    read(r);
    return "";
  } catch (const CommandError& e) {
    return e.what();
  }
}

TEST(ArgReader, RejectionReasons) {
  struct Case {
    const char* args;
    std::function<void(ArgReader&)> read;
    const char* want;
  };
  const std::string pre = "invalid args `k` for command `cmd_for_test`: ";
  std::vector<Case> cases = {
      {R"({})", [](ArgReader& r) { r.text("k"); }, "command cmd_for_test missing required key k"},
      {R"([1,2])", [](ArgReader& r) { r.text("k"); }, "command cmd_for_test missing required key k"},
      {R"(null)", [](ArgReader& r) { r.text("k"); }, "command cmd_for_test missing required key k"},
      {R"({"K":"x"})", [](ArgReader& r) { r.text("k"); }, "command cmd_for_test missing required key k"},
      {R"({"k":null})", [](ArgReader& r) { r.text("k"); }, "invalid type: null, expected a string"},
      {R"({"k":5})", [](ArgReader& r) { r.text("k"); }, "invalid type: integer `5`, expected a string"},
      {R"({"k":"5"})", [](ArgReader& r) { r.u64("k"); }, "invalid type: string \"5\", expected u64"},
      {R"({"k":"a\"b\n"})", [](ArgReader& r) { r.u64("k"); }, "invalid type: string \"a\\\"b\\n\", expected u64"},
      {R"({"k":5.0})", [](ArgReader& r) { r.u64("k"); }, "invalid type: floating point `5.0`, expected u64"},
      {R"({"k":1e3})", [](ArgReader& r) { r.i64("k"); }, "invalid type: floating point `1000.0`, expected i64"},
      {R"({"k":2.5})", [](ArgReader& r) { r.u32("k"); }, "invalid type: floating point `2.5`, expected u32"},
      {R"({"k":1e300})", [](ArgReader& r) { r.u64("k"); }, "invalid type: floating point `1e300`, expected u64"},
      {R"({"k":-1})", [](ArgReader& r) { r.u64("k"); }, "invalid value: integer `-1`, expected u64"},
      {R"({"k":-1})", [](ArgReader& r) { r.u32("k"); }, "invalid value: integer `-1`, expected u32"},
      {R"({"k":4294967296})", [](ArgReader& r) { r.u32("k"); }, "invalid value: integer `4294967296`, expected u32"},
      {R"({"k":18446744073709551615})", [](ArgReader& r) { r.i64("k"); },
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"k":true})", [](ArgReader& r) { r.u64("k"); }, "invalid type: boolean `true`, expected u64"},
      {R"({"k":"true"})", [](ArgReader& r) { r.boolean("k"); }, "invalid type: string \"true\", expected a boolean"},
      {R"({"k":[1]})", [](ArgReader& r) { r.boolean("k"); }, "invalid type: sequence, expected a boolean"},
      {R"({"k":{}})", [](ArgReader& r) { r.text("k"); }, "invalid type: map, expected a string"},
      {R"({"k":"x"})", [](ArgReader& r) { r.text_list("k"); }, "invalid type: string \"x\", expected a sequence"},
      {R"({"k":[1,"x"]})", [](ArgReader& r) { r.u8_list("k"); }, "invalid type: string \"x\", expected u8"},
      {R"({"k":[256]})", [](ArgReader& r) { r.u8_list("k"); }, "invalid value: integer `256`, expected u8"},
      {R"({"k":["a",1]})", [](ArgReader& r) { r.text_list("k"); }, "invalid type: integer `1`, expected a string"},
      {R"({"k":"x"})", [](ArgReader& r) { r.f32_list("k"); }, "invalid type: string \"x\", expected a sequence"},
      {R"({"k":"zsh"})", [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"sh", "bash", "cmd"}); }); },
       "unknown variant `zsh`, expected one of `sh`, `bash`, `cmd`"},
      {R"({"k":"c"})", [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"a", "b"}); }); },
       "unknown variant `c`, expected `a` or `b`"},
      {R"({"k":1})", [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"a"}); }); },
       "invalid type: integer `1`, expected string or map"},
      {R"({"k":null})", [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"a"}); }); },
       "invalid type: null, expected string or map"},
      // The map form: exactly one key naming the variant, with null as its value.
      {R"({"k":{}})", [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"a", "b"}); }); },
       "invalid value: map, expected map with a single key"},
      {R"({"k":{"a":null,"b":null}})",
       [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"a", "b"}); }); },
       "invalid value: map, expected map with a single key"},
      {R"({"k":{"c":null}})", [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"a", "b"}); }); },
       "unknown variant `c`, expected `a` or `b`"},
      {R"({"k":{"c":1}})", [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"a", "b"}); }); },
       "unknown variant `c`, expected `a` or `b`"},
      {R"({"k":{"b":true}})", [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"a", "b"}); }); },
       "invalid type: boolean `true`, expected unit"},
      {R"({"k":{"b":"x"}})", [](ArgReader& r) { r.req("k", [](const Json& v) { return val::variant(v, {"a", "b"}); }); },
       "invalid type: string \"x\", expected unit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(c.args, c.read), pre + c.want) << c.args;
  }
  Json map_form = Json::parse(R"({"k":{"b":null}})");
  ArgReader r(map_form, "cmd_for_test");
  EXPECT_EQ(r.req("k", [](const Json& v) { return val::variant(v, {"a", "b"}); }), 1u);
}

TEST(ArgReader, AcceptedValuesAndAbsentOptionals) {
  Json args = Json::parse(R"({"n":-3,"u":4294967295,"f":3,"o":null,"s":"ü","b":false,"l":[0.5,2]})");
  ArgReader r(args, "c");
  EXPECT_EQ(r.i64("n"), -3);
  EXPECT_EQ(r.u32("u"), 4294967295u);
  EXPECT_DOUBLE_EQ(r.f64("f"), 3.0);  // integers are numbers for float parameters
  EXPECT_FALSE(r.opt_u64("o").has_value());
  EXPECT_FALSE(r.opt_u64("missing").has_value());
  EXPECT_EQ(r.text("s"), "ü");
  EXPECT_FALSE(r.boolean("b"));
  EXPECT_EQ(r.f32_list("l"), (std::vector<float>{0.5f, 2.0f}));
  // Beyond the float range a value saturates instead of wrapping into garbage.
  Json big = Json::parse(R"({"v":[1e300,-1e300]})");
  ArgReader rb(big, "c");
  auto v = rb.f32_list("v");
  EXPECT_TRUE(std::isinf(v[0]) && v[0] > 0);
  EXPECT_TRUE(std::isinf(v[1]) && v[1] < 0);
}

// A small record shaped like the digest items: name and kind required, role optional.
struct Item {
  std::string name, kind;
  std::optional<std::string> role;
  int64_t count = 0;
};
Item read_item(const Json& v) {
  Item it;
  read_record(v, "Item", {
      {"name", Presence::Required, [&](const Json& x) { it.name = val::text(x); }},
      {"kind", Presence::Required, [&](const Json& x) { it.kind = val::text(x); }},
      {"role", Presence::Optional, [&](const Json& x) { it.role = val::text(x); }},
      {"count", Presence::Default, [&](const Json& x) { it.count = val::i64(x); }},
  });
  return it;
}

TEST(ReadRecord, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    const char* want_error;  // "" when accepted
  };
  std::vector<Case> cases = {
      {R"({"name":"a","kind":"b"})", ""},
      {R"({"name":"a","kind":"b","extra":[1,2],"role":null})", ""},
      {R"({"name":"a"})", "missing field `kind`"},
      {R"({"kind":"b"})", "missing field `name`"},
      {R"({"name":"a","kind":"b","count":null})", "invalid type: null, expected i64"},
      {R"({"name":"a","kind":"b","count":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string"},
      {R"(["a","b",null,3])", ""},
      // A field with a default may be left off the end; an optional one must be given (null).
      {R"(["a","b",null])", ""},
      {R"(["a","b"])", "invalid length 2, expected struct Item with 4 elements"},
      {R"(["a"])", "invalid length 1, expected struct Item with 4 elements"},
      {R"([])", "invalid length 0, expected struct Item with 4 elements"},
      {R"(["a","b",null,3,5])", "invalid length 5, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Item"},
      {R"(null)", "invalid type: null, expected struct Item"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      read_item(Json::parse(c.json));
    } catch (const ValueError& e) {
      got = e.reason;
    }
    EXPECT_EQ(got, c.want_error) << c.json;
  }
  Item it = read_item(Json::parse(R"(["n","k",null,7])"));
  EXPECT_EQ(it.name, "n");
  EXPECT_FALSE(it.role.has_value());
  EXPECT_EQ(it.count, 7);
}

TEST(FormatFloat, ReaderLayout) {
  std::vector<std::pair<double, const char*>> cases = {
      {5.0, "5.0"}, {1000.0, "1000.0"}, {2.5, "2.5"}, {0.1, "0.1"}, {-0.5, "-0.5"}, {1e20, "1e20"},
      {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {1e16, "1e16"}, {1234567890123456.0, "1234567890123456.0"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"}, {123.456, "123.456"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(format_float(d), want) << d;
}

}  // namespace
}  // namespace velmo
