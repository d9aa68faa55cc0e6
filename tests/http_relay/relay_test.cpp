// The language-model relay against an echo server on 127.0.0.1: headers, bodies, statuses, caps,
// and redirects that must not carry the caller's headers to another origin.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "http_relay/relay.hpp"
#include "platform/platform.hpp"
#include "support/fake_app.hpp"
#include "web/loopback_server.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::http_relay {
namespace {

using velmo::testing::LoopbackServer;

// What one server saw of its last request.
struct Seen {
  std::mutex mu;
  std::string method, body;
  httplib::Headers headers;
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    method = req.method;
    body = req.body;
    headers = req.headers;
  }
  std::string header(const std::string& name) {
    std::lock_guard lock(mu);
    auto [b, e] = headers.equal_range(name);
    if (b == e) return "<none>";
    std::string all = b->second;
    for (auto it = std::next(b); it != e; ++it) all += "|" + it->second;
    return all;
  }
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.srv;
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      seen.record(req);
      res.set_content(R"({"ok":true,"n":[1,2]})", "application/json");
    });
    s.Post("/err404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":{"message":"no model"}})", "application/json");
    });
    s.Post("/err500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<h1>boom</h1>", "text/html");
    });
    s.Post("/none", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Post("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10 * 1000 * 1000, 'y'), "text/plain");
    });
    s.Post("/deep", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(600, '[') + std::string(600, ']'), "application/json");
    });
    s.Post("/served", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served, "application/json");
    });
    s.Post("/same", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server.url("/echo"), 307);
    });
    s.Post("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other.url("/echo"), 307);
    });
    other.srv.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      other_seen.record(req);
      res.set_content(R"({"other":true})", "application/json");
    });
    server.start();
    other.start();
  }

  // The answer's text, and the answer read back with its fields in the order written.
  std::string post_text(const std::string& path, Json headers = nullptr, Json body = {{"q", 1}}) {
    Json args = {{"url", server.url(path)}, {"headers", headers}, {"body", body}};
    return llm_post_json(*http, read_llm_post_args(args));
  }
  OJson post(const std::string& path, Json headers = nullptr, Json body = {{"q", 1}}) {
    return OJson::parse(post_text(path, std::move(headers), std::move(body)));
  }

  LoopbackServer server, other;
  Seen seen, other_seen;
  std::string served;  // the answer of /served
  std::shared_ptr<platform::HttpClient> http = platform::curl_http_client();
};

TEST_F(RelayTest, PostsTheBodyWithTheCallersHeaders) {
  auto v = post("/echo", Json::array({{"Authorization", "Bearer k"}, {"X-Empty", ""}, {"", "v"}}),
                {{"model", "m"}, {"messages", Json::array()}});
  EXPECT_EQ(v["status"], 200);
  EXPECT_EQ(v["body"].dump(), R"({"n":[1,2],"ok":true})");
  EXPECT_EQ(v["content_type"], "application/json");
  std::string keys;
  for (auto& [k, _] : v.items()) keys += k + ",";
  EXPECT_EQ(keys, "status,body,content_type,elapsed_ms,");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"messages":[],"model":"m"})");
  EXPECT_EQ(seen.header("Authorization"), "Bearer k");
  EXPECT_EQ(seen.header("X-Empty"), "<none>");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Expect"), "<none>");

  post("/echo", Json::array({{"content-type", "text/plain"}}));
  EXPECT_EQ(seen.header("Content-Type"), "text/plain");  // kept, no second one added
}

TEST_F(RelayTest, ErrorStatusesAreAnswers) {
  auto nf = post("/err404");
  EXPECT_EQ(nf["status"], 404);
  EXPECT_EQ(nf["body"]["error"]["message"], "no model");
  auto ise = post("/err500");
  EXPECT_EQ(ise["status"], 500);
  EXPECT_EQ(ise["body"].dump(), R"({"raw":"<h1>boom</h1>"})");
  auto none = post("/none");
  EXPECT_EQ(none["status"], 204);
  EXPECT_EQ(none["body"].dump(), R"({"raw":""})");
  EXPECT_EQ(none["content_type"], "");
}

TEST_F(RelayTest, BodiesAreAnsweredAsTheyWereRead) {
  const std::string long_text = "\\\"q\\\" caf\xc3\xa9\\n\\t\\u0001 \xe2\x82\xac ";
  std::string long_json = "{\"z\":\"";
  for (int i = 0; i < 5000; ++i) long_json += long_text;
  long_json += "\",\"a\":[1]}";
  // Keys out of order at every level around a long text, as a model server sends them.
  const std::string model = R"({"id":"x","choices":[{"message":{"role":"assistant","content":")" + long_text +
                            std::string(70, 'w') + R"("},"index":0,"index":1}],"usage":{"b":-0,"a":1.0}})";
  const std::vector<std::string> bodies = {
      R"({"z":{"y":[1,-2,3.5,1e300,true,null,"\u00e9\/"],"b":{}},"a":[],"m":[[{"k":0}]],"a\u0000":"x"})",
      R"( [ "x" , {"b":1,"a":2,"b":3} ] )",
      R"({"b\u0061":1,"ba":2,"b\"":3,"\u00e9":[-0,12345678901234567890,1E2,0.1,"\u001f\u001F\u000a"]})",
      "\"plain\"",
      "12",
      long_json,
      model,
      "\xef\xbb\xbf{\"bom\":1}",
      "[" + std::string(100, '1') + "]",
      "not json \xc3\xa9",
      "not utf-8 \xff\xc3",
      "[\"cut \xc3\xa9",
      "\"" + long_text + "\x01\"",
  };
  for (const auto& body : bodies) {
    served = body;
    const auto read = parse_json(body);
    OJson expected = OJson::object();
    if (read) expected = OJson(*read);
    else expected["raw"] = text::lossy_utf8(body);
    // The exact text answered, field by field.
    const std::string text = post_text("/served");
    const std::string head = R"({"status":200,"body":)" + dump_json(expected) + R"(,"content_type":"application/json","elapsed_ms":)";
    EXPECT_TRUE(text.starts_with(head)) << body.substr(0, 80) << "\n" << text.substr(0, 200);
    EXPECT_EQ(text.find_first_not_of("0123456789", head.size()), text.size() - 1) << text.substr(head.size());
    EXPECT_EQ(text.back(), '}');
  }
}

TEST_F(RelayTest, BodiesAreCappedAndDeepJsonStaysText) {
  auto huge = post("/huge");
  EXPECT_EQ(huge["body"]["raw"].get<std::string>().size(), kBodyCap);
  auto deep = post("/deep");
  EXPECT_EQ(deep["body"]["raw"].get<std::string>().size(), 1200u);
}

TEST_F(RelayTest, CallerHeadersStayWithTheirOrigin) {
  const Json key = Json::array({{"x-api-key", "secret"}, {"Authorization", "Bearer k"}});
  auto same = post("/same", key);
  EXPECT_EQ(same["body"]["ok"], true);
  EXPECT_EQ(seen.header("x-api-key"), "secret");
  EXPECT_EQ(seen.body, R"({"q":1})");  // 307 re-sends the body

  auto away = post("/away", key);
  EXPECT_EQ(away["body"]["other"], true);
  EXPECT_EQ(other_seen.header("x-api-key"), "<none>");
  EXPECT_EQ(other_seen.header("Authorization"), "<none>");
  EXPECT_EQ(other_seen.body, R"({"q":1})");
}

TEST_F(RelayTest, AddressesAndLimits) {
  auto error = [&](Json args) {
    try {
      llm_post_json(*http, read_llm_post_args(args));
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
    return std::string("answered");
  };
  EXPECT_EQ(error({{"url", "  "}, {"body", nullptr}}), "empty url");
  EXPECT_EQ(error({{"url", "HTTPS://x"}, {"body", nullptr}}), "only http(s) urls allowed");
  EXPECT_TRUE(error({{"url", server.url("/echo")}, {"body", 1}, {"timeout_ms", 0}}).starts_with("transport: "));
  auto closed = "http://127.0.0.1:" + std::to_string(velmo::testing::closed_port()) + "/";
  EXPECT_TRUE(error({{"url", closed}, {"body", 1}}).starts_with("transport: "));
  // A header that would split the request is refused before anything is sent.
  EXPECT_EQ(error({{"url", server.url("/echo")}, {"body", 1}, {"headers", Json::array({{"X", "a\r\nHost: evil"}})}}),
            "header contains a CR or LF character");

  Json trimmed = {{"url", " " + server.url("/echo") + "\t"}, {"body", nullptr}, {"timeout_ms", 10000000}};
  EXPECT_EQ(OJson::parse(llm_post_json(*http, read_llm_post_args(trimmed)))["status"], 200);
  EXPECT_EQ(seen.body, "null");
}

// The address is what the key is sent to: one the transport would cut at a NUL (and so reach
// another host than the one named) or split at a line break is refused before any request.
TEST_F(RelayTest, UnsendableAddressesAndHeadersSendNothing) {
  using namespace std::string_literals;
  auto error = [&](const std::string& url, Json headers) {
    try {
      llm_post_json(*http, read_llm_post_args({{"url", url}, {"headers", headers}, {"body", 1}}));
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
    return std::string("answered");
  };
  const Json key = Json::array({{"Authorization", "Bearer sk-secret"}});
  const std::string cut = server.url("/echo") + "\0.api.trusted.example/v1/chat"s;
  EXPECT_EQ(error(cut, key), "url contains a NUL character");
  EXPECT_EQ(error(server.url("/echo\r\nX-Injected: 1"), key), "url contains a CR or LF character");
  EXPECT_EQ(error(server.url("/echo"), Json::array({{"Authorization\0"s, "Bearer k"}})),
            "header contains a NUL character");
  EXPECT_EQ(error(server.url("/echo"), Json::array({{"X-A", "v\0tail"s}})), "header contains a NUL character");
  EXPECT_EQ(error(server.url("/echo"), Json::array({{"X-A", "v\nHost: evil"}})), "header contains a CR or LF character");
  // Skipped pairs (an empty name or value) are checked too.
  EXPECT_EQ(error(server.url("/echo"), Json::array({{"X-\r", ""}})), "header contains a CR or LF character");
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(seen.header("Authorization"), "<none>");
}

TEST_F(RelayTest, ArgumentsAreReadAsTheRecord) {
  CommandTable table;
  register_http_relay_commands(table);
  velmo::testing::FakeApp app;
  ManagedState state;
  platform::Platform& p = platform::real_platform();
  auto call_error = [&](Json args) {
    ArgReader a(args, "llm_post_json");
    CallContext ctx{app, state, p};
    try {
      table.find("llm_post_json")->fn(a, ctx);
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
    return std::string("answered");
  };
  const std::string pre = "invalid args `args` for command `llm_post_json`: ";
  EXPECT_EQ(call_error(Json::object()), pre + "command llm_post_json missing required key args");
  EXPECT_EQ(call_error({{"args", {{"url", "http://x"}}}}), pre + "missing field `body`");
  EXPECT_EQ(call_error({{"args", {{"url", "http://x"}, {"body", 1}, {"headers", {{"a", "b"}}}}}}),
            pre + "invalid type: map, expected a sequence");
  EXPECT_EQ(call_error({{"args", {{"url", "http://x"}, {"body", 1}, {"headers", Json::array({Json::array({"a"})})}}}}),
            pre + "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(call_error({{"args", {{"url", "http://x"}, {"body", 1}, {"headers", Json::array({{"a", "b", "c"}})}}}}),
            pre + "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(call_error({{"args", {{"url", "http://x"}, {"body", 1}, {"timeout_ms", -1}}}}),
            pre + "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(call_error({{"args", Json::array({"http://x", nullptr, 1})}}),
            pre + "invalid length 3, expected struct LlmPostArgs with 4 elements");
  EXPECT_EQ(call_error({{"args", Json::array({"http://x", nullptr, 1, nullptr, 5})}}),
            pre + "invalid length 5, expected fewer elements in array");

  Json ok = {{"args", Json::array({server.url("/echo"), Json::array({{"X-A", "1"}}), {{"a", 1}}, 5000})}};
  ArgReader a(ok, "llm_post_json");
  CallContext ctx{app, state, p};
  EXPECT_EQ(table.find("llm_post_json")->fn(a, ctx)["status"], 200);
  EXPECT_EQ(seen.header("X-A"), "1");
}

}  // namespace
}  // namespace velmo::http_relay
