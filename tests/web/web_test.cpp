// Page fetch, web search and the network probe against an HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"
#include "support/fake_app.hpp"
#include "support/fake_model_server.hpp"
#include "web/loopback_server.hpp"
#include "web/web.hpp"

using namespace velmo::core;

namespace velmo::web {
namespace {

using namespace std::chrono_literals;
using velmo::testing::LoopbackServer;

const Limits kShort{2000ms, 300ms};

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.srv;
    s.Get("/page", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen = req.headers;
      res.set_content("<html><head><title>Hello</title></head><body><p>Hi&nbsp;there</p>"
                      "<a href=\"sub/x.html\">X</a></body></html>",
                      "text/html; charset=utf-8");
    });
    s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("<title>end</title>", "text/html");
      res.set_redirect(server.url("/hop/" + std::to_string(n - 1)), 302);
    });
    s.Get("/to-missing", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server.url("/missing"), 301);
    });
    s.Get("/to-missing-keyed", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server.url("/missing?token=hop-secret#part"), 302);
    });
    s.Get("/to-elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("gopher://u:pw@elsewhere.test/?key=hop-secret", 302);
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<body>caf\xE9 na\xEFve</body>", "text/html; charset=iso-8859-1");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3500000, 'a'), "text/plain");
    });
    s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("<body>start", 11);
        server.stall();
        sink.done();
        return true;
      });
    });
    s.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      server.stall();
      res.set_content("late", "text/plain");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/ascii", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'z'), "text/plain");
    });
    s.Get("/wide", [](const httplib::Request&, httplib::Response& res) {
      std::string b;
      for (int i = 0; i < 200; ++i) b += "\xE2\x82\xAC";  // 600 bytes
      res.set_content(b, "text/plain; charset=utf-8");
    });
    s.Get("/html/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen = req.headers;
      target = req.target;
      res.set_content(results_page, "text/html");
    });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":1}", "application/json");
    });
    s.Get("/blocked/html/", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    server.start();
  }

  LoopbackServer server;
  std::mutex mu;
  httplib::Headers seen;
  std::string target;
  std::string results_page;
  std::shared_ptr<platform::HttpClient> http = platform::curl_http_client();

  std::string fetch_error(const std::string& url, Limits limits = kFetchLimits) {
    try {
      auto v = fetch_page(*http, url, limits);
      ADD_FAILURE() << "answered " << v.dump();
    } catch (const CommandError& e) {
      return e.what();
    }
    return "";
  }
  std::string header(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = seen.find(name);
    return it == seen.end() ? "<none>" : it->second;
  }
};

TEST_F(WebTest, FetchReducesThePageAndSendsItsTwoHeaders) {
  auto v = fetch_page(*http, "  " + server.url("/page") + "\n");
  EXPECT_EQ(v["url"], server.url("/page"));
  EXPECT_EQ(v["final_url"], server.url("/page"));
  EXPECT_EQ(v["title"], "Hello");
  EXPECT_EQ(v["text"], "Hi there X");
  ASSERT_EQ(v["links"].size(), 1u);
  EXPECT_EQ(v["links"][0].dump(), R"({"text":"X","href":")" + server.url("/sub/x.html") + "\"}");
  EXPECT_EQ(v["http_status"], 200);
  EXPECT_EQ(v["content_type"], "text/html; charset=utf-8");
  std::string keys;
  for (auto& [k, _] : v.items()) keys += k + ",";
  EXPECT_EQ(keys, "url,final_url,title,text,links,bytes,http_status,content_type,");
  EXPECT_EQ(header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(header("Accept-Language"), "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");
}

TEST_F(WebTest, FetchRefusesBadAddressesAndReportsStatuses) {
  EXPECT_EQ(fetch_error("   "), "empty url");
  EXPECT_EQ(fetch_error("HTTP://127.0.0.1/"), "only http(s) urls allowed");
  EXPECT_EQ(fetch_error("ftp://127.0.0.1/"), "only http(s) urls allowed");
  EXPECT_EQ(fetch_error(server.url("/missing")), "http failed: " + server.url("/missing") + ": status code 404");
  EXPECT_EQ(fetch_error(server.url("/to-missing")), "http failed: " + server.url("/missing") +
                                                        ": status code 404 (redirected from " +
                                                        server.url("/to-missing") + ")");
  auto closed = "http://127.0.0.1:" + std::to_string(velmo::testing::closed_port()) + "/";
  EXPECT_TRUE(fetch_error(closed).starts_with("http failed: "));
}

// Error texts are shown and logged: the addresses in them go without query, fragment and user
// part, where keys travel.
TEST_F(WebTest, FetchErrorsNameAddressesWithoutTheirQuery) {
  EXPECT_EQ(fetch_error(server.url("/missing?api_key=secret#frag")),
            "http failed: " + server.url("/missing") + ": status code 404");
  EXPECT_EQ(fetch_error(server.url("/to-missing-keyed?key=secret")),
            "http failed: " + server.url("/missing") + ": status code 404 (redirected from " +
                server.url("/to-missing-keyed") + ")");
  EXPECT_EQ(fetch_error(server.url("/to-elsewhere")), "http failed: redirect to an unusable address: gopher://elsewhere.test/");
}

TEST_F(WebTest, FourRedirectsAreFollowedAndAFifthFails) {
  auto v = fetch_page(*http, server.url("/hop/4"));
  EXPECT_EQ(v["title"], "end");
  EXPECT_EQ(v["final_url"], server.url("/hop/0"));
  EXPECT_TRUE(fetch_error(server.url("/hop/5")).starts_with("http failed: too many redirects"));
}

TEST_F(WebTest, BodiesAreCappedAndDecodedLossily) {
  auto big = fetch_page(*http, server.url("/big"));
  EXPECT_EQ(big["bytes"], 3000001u);
  EXPECT_EQ(big["text"].get<std::string>().size(), 12000u + 3);  // 12000 ASCII characters and the mark

  auto latin = fetch_page(*http, server.url("/latin1"));
  EXPECT_EQ(latin["text"], "caf\xEF\xBF\xBD na\xEF\xBF\xBDve");
  EXPECT_EQ(latin["content_type"], "text/html; charset=iso-8859-1");
}

TEST_F(WebTest, EachWaitForDataIsBounded) {
  EXPECT_TRUE(fetch_error(server.url("/slow-body"), kShort).starts_with("read failed: ")) ;
  EXPECT_TRUE(fetch_error(server.url("/slow-head"), kShort).starts_with("http failed: "));
}

TEST_F(WebTest, SearchEncodesTheQueryAndParsesResults) {
  results_page =
      "<div><a class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fex.com%2Fa%3Fb%3D1&amp;rut=x\">"
      "First <b>One</b></a><a class=\"result__snippet\" href=\"#\">Snip <b>bold</b> rest</a></div>"
      "<div><A CLASS=\"RESULT__A\" href=\"/plain?x=1&amp;y\"> Second </a></div>"
      "<div><a class=\"result__a\" href=\"https://no-title\"><b></b></a></div>"
      "<div><a class=\"result__a\" href=\"/l/?uddg=&rut=1\">Empty target</a></div>"
      "<div><a class=\"result__a\" href=\"https://third\">Third</a><div class=\"result__desc\">Desc</div></div>";
  auto v = web_search(*http, server.origin() + "/", "  a b&\xC3\xA9~ ", std::nullopt);
  EXPECT_EQ(target, "/html/?q=a+b%26%C3%A9~&kl=us-en");
  EXPECT_EQ(header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(v["query"], "a b&\xC3\xA9~");
  EXPECT_EQ(v["source"], "duckduckgo");
  ASSERT_EQ(v["hits"].size(), 3u);
  EXPECT_EQ(v["hits"][0].dump(),
            R"({"title":"First One","url":"https://ex.com/a?b=1","snippet":"Snip bold","rank":1})");
  // No snippet of its own: the next one on the page is borrowed.
  EXPECT_EQ(v["hits"][1].dump(), R"({"title":"Second","url":"/plain?x=1&amp;y","snippet":"Desc","rank":2})");
  EXPECT_EQ(v["hits"][2]["rank"], 3);
  EXPECT_EQ(v["hits"][2]["url"], "https://third");

  EXPECT_EQ(web_search(*http, server.origin(), "q", 0)["hits"].size(), 1u);
}

TEST_F(WebTest, SearchHitCountAndFailures) {
  for (int i = 0; i < 30; ++i)
    results_page += "<a class=\"result__a\" href=\"https://r" + std::to_string(i) + "\">R</a>";
  EXPECT_EQ(web_search(*http, server.origin(), "q", std::nullopt)["hits"].size(), 8u);
  EXPECT_EQ(web_search(*http, server.origin(), "q", 100)["hits"].size(), 25u);
  results_page = "<p>no results</p>";
  EXPECT_EQ(web_search(*http, server.origin(), "q", 3)["hits"].size(), 0u);

  auto error = [&](const std::string& base, const std::string& q) {
    try {
      web_search(*http, base, q, std::nullopt);
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
    return std::string("answered");
  };
  EXPECT_EQ(error(server.origin(), " \t"), "empty query");
  EXPECT_EQ(error(server.url("/blocked"), "q"),
            "fetch failed: ddg: " + server.url("/blocked/html/?q=q&kl=us-en") + ": status code 403");
  auto closed = "http://127.0.0.1:" + std::to_string(velmo::testing::closed_port());
  EXPECT_TRUE(error(closed, "q").starts_with("fetch failed: ddg: "));
}

TEST_F(WebTest, SearchBaseAddressIsASetting) {
  results_page = "<a class=\"result__a\" href=\"https://x\">X</a>";
  command::CommandTable table;
  register_web_commands(table);
  velmo::testing::FakeApp app;
  command::ManagedState state;
  platform::Platform p = platform::real_platform();
  p.env = platform::fixed_environment({{std::string(kSearchBaseSetting), server.origin()}});
  Json args = {{"query", "x"}, {"k", 2}};
  ArgReader a(args, "web_search_local");
  command::CallContext ctx{app, state, p};
  auto v = table.find("web_search_local")->fn(a, ctx);
  EXPECT_EQ(v["hits"].size(), 1u);
  EXPECT_EQ(target, "/html/?q=x&kl=us-en");
}

TEST_F(WebTest, ProbeAnswersEveryOutcome) {
  auto bad = net_probe(*http, "   ");
  EXPECT_EQ(bad.dump(),
            R"({"ok":false,"status":0,"content_type":"","first_bytes":"","elapsed_ms":0,"error":"invalid url"})");
  EXPECT_EQ(net_probe(*http, "file:///etc/passwd")["error"], "invalid url");

  auto missing = net_probe(*http, " " + server.url("/gone") + " ");
  EXPECT_FALSE(missing["ok"]);
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["content_type"], "application/json");
  EXPECT_EQ(missing["first_bytes"], "");
  EXPECT_EQ(missing["error"], "http status 404");

  auto empty = net_probe(*http, server.url("/empty"));
  EXPECT_TRUE(empty["ok"]);
  EXPECT_EQ(empty["status"], 204);
  EXPECT_TRUE(empty["error"].is_null());

  EXPECT_EQ(net_probe(*http, server.url("/ascii"))["first_bytes"], std::string(400, 'z'));
  std::string wide;
  for (int i = 0; i < 170; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(net_probe(*http, server.url("/wide"))["first_bytes"], wide + "\xEF\xBF\xBD");

  auto closed = net_probe(*http, "http://127.0.0.1:" + std::to_string(velmo::testing::closed_port()) + "/");
  EXPECT_FALSE(closed["ok"]);
  EXPECT_EQ(closed["status"], 0);
  EXPECT_TRUE(closed["error"].get<std::string>().starts_with("transport: "));
}

// An address the transport would read as a C string must be refused whole: cut at the NUL it would
// reach the server before it; a CR or LF would split the request line.
TEST_F(WebTest, AddressesWithNulOrLineBreaksSendNothing) {
  using namespace std::string_literals;
  const std::string nul = server.url("/page") + "\0.other.example/"s;
  EXPECT_EQ(fetch_error(nul), "url contains a NUL character");
  EXPECT_EQ(fetch_error(server.url("/pa\rge")), "url contains a CR or LF character");
  EXPECT_EQ(fetch_error(server.url("/pa\nge")), "url contains a CR or LF character");

  auto probe = net_probe(*http, nul);
  EXPECT_EQ(probe.dump(), R"({"ok":false,"status":0,"content_type":"","first_bytes":"","elapsed_ms":0,)"
                          R"("error":"url contains a NUL character"})");
  EXPECT_EQ(net_probe(*http, server.url("/a\nb"))["error"], "url contains a CR or LF character");

  // The client every command sends through refuses them too.
  for (const std::string& url : {nul, server.url("/a\r\nb")}) {
    platform::HttpRequest req;
    req.url = url;
    auto r = http->send(req);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("invalid url: url contains a ")) << r.error();
  }
  platform::HttpRequest bad_header;
  bad_header.url = server.url("/page");
  bad_header.headers = {{"X-\0A"s, "v"}};
  auto r = http->send(bad_header);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid header name or value: X-\\x00A");
  EXPECT_EQ(server.requests(), 0);
}

// A fetch, a search or a probe from a server that sends nothing, or a byte a second, held the end of
// the program: nothing bounds a whole exchange. Quitting ends each at once with its own text.
TEST(WebQuitting, AServerThatNeverFinishesHeldTheEnd) {
  using velmo::testing::FakeModelServer;
  FakeModelServer server([](const FakeModelServer::Request& req) {
    if (req.path.rfind("/trickle", 0) == 0)
      return FakeModelServer::Script{FakeModelServer::head(200, "text/html"),
                                     FakeModelServer::drip("<p>" + std::string(100, 'x'), 1000ms)};
    return FakeModelServer::Script{FakeModelServer::wait_for_close()};
  });
  auto http = platform::curl_http_client();
  const Limits patient{10000ms, 600000ms};
  using Call = std::function<void(std::stop_token)>;
  const std::vector<std::pair<std::string, Call>> calls = {
      {"fetch, nothing", [&](std::stop_token q) { fetch_page(*http, server.url("/page"), patient, q); }},
      {"fetch, a byte a second", [&](std::stop_token q) { fetch_page(*http, server.url("/trickle"), patient, q); }},
      {"search", [&](std::stop_token q) { web_search(*http, server.url(""), "velmo", std::nullopt, patient, q); }},
      {"probe, a byte a second", [&](std::stop_token q) { net_probe(*http, server.url("/trickle"), patient, q); }},
  };
  size_t sent = 0;
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    std::stop_source quit;
    std::optional<std::string> error;
    std::thread running([&, call = call] {
      try {
        call(quit.get_token());
      } catch (const CommandError& e) {
        error = e.what();
      }
    });
    EXPECT_TRUE(server.wait_requests(++sent, velmo::testing::kGenerousWait));
    quit.request_stop();
    running.join();
    EXPECT_EQ(error, std::optional<std::string>(kQuittingText));
  }
  // Once quitting, nothing more is sent.
  std::stop_source quit;
  quit.request_stop();
  EXPECT_THROW(fetch_page(*http, server.url("/page"), patient, quit.get_token()), CommandError);
  EXPECT_EQ(server.requests().size(), sent);
}

}  // namespace
}  // namespace velmo::web
