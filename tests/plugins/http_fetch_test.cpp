// The http family against loopback servers: https inside the scope (a certificate made at test
// time), plain http outside it, redirects out of the scope, streamed bodies and cancelling.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "config/capabilities.hpp"
#include "core/error.hpp"
#include "platform/http.hpp"
#include "plugins/http_fetch.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::plugins {
namespace {

template <class S>
struct Running {
  S& server;
  int port;
  std::thread t;
  explicit Running(S& s) : server(s), port(s.bind_to_any_port("127.0.0.1")), t([this] { server.listen_after_bind(); }) {
    // A stop before the loop runs would be lost.
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Running() {
    server.stop();
    t.join();
  }
};

struct HttpFetchFixture : ::testing::Test {
  static void SetUpTestSuite() {
    dir = new velmo::testing::TempDir("velmo-fetch");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1 -keyout " + dir->str("key.pem") + " -out " + dir->str("cert.pem") +
                      " >/dev/null 2>&1";
    have_cert = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { delete dir; }
  static inline velmo::testing::TempDir* dir = nullptr;
  static inline bool have_cert = false;

  config::CapabilityTable table = config::build_capability_table();
  std::vector<const config::CommandGrant*> grants =
      config::admit(table, "plugin:http|fetch", config::Caller{config::kMainLabel, config::kMainLabel, true});

  ResourceTable ids;
  UrlRule allow = [this](const std::string& url) { return config::url_allowed(table, grants, "http", url); };

  HttpFetches make() { return HttpFetches(platform::curl_http_client_with_ca(dir->str("cert.pem")), ids); }
  static std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const CommandError& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::string read_all(HttpFetches& f, uint64_t rid) {
    std::string body;
    for (;;) {
      OJson chunk = f.run("fetch_read_body", "plugin:http|fetch_read_body", {{"rid", rid}}, allow);
      if (chunk.is_null()) return body;
      for (auto& b : chunk) body.push_back(static_cast<char>(b.get<int>()));
    }
  }
};

TEST_F(HttpFetchFixture, HttpsInsideTheScopeStreamsTheBody) {
  if (!have_cert) GTEST_SKIP() << "openssl could not make a certificate";
  httplib::SSLServer tls(dir->str("cert.pem").c_str(), dir->str("key.pem").c_str());
  std::string big(3 << 20, 'b');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  tls.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  tls.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Seen", req.get_header_value("X-Test"));
    res.set_content(req.body, "text/plain");
  });
  Running run(tls);
  std::string base = "https://127.0.0.1:" + std::to_string(run.port);
  HttpFetches f = make();

  uint64_t rid = f.run("fetch", "plugin:http|fetch", {{"clientConfig", {{"url", base + "/big"}}}}, allow).get<uint64_t>();
  OJson head = f.run("fetch_send", "plugin:http|fetch_send", {{"rid", rid}}, allow);
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["url"], base + "/big");
  EXPECT_EQ(read_all(f, rid), big);
  EXPECT_EQ(error_of([&] { f.run("fetch_read_body", "plugin:http|fetch_read_body", {{"rid", rid}}, allow); }),
            fmt::format("unknown request: {}", rid));

  Json post = {{"clientConfig",
                {{"url", base + "/echo"}, {"method", "POST"}, {"headers", Json::array({Json::array({"X-Test", "yes"})})}, {"data", {104, 105}}}}};
  rid = f.run("fetch", "plugin:http|fetch", post, allow).get<uint64_t>();
  head = f.run("fetch_send", "plugin:http|fetch_send", {{"rid", rid}}, allow);
  EXPECT_EQ(head["status"], 201);
  bool seen = false;
  for (auto& h : head["headers"])
    if (h[0] == "X-Seen") seen = h[1] == "yes";
  EXPECT_TRUE(seen) << head;
  EXPECT_EQ(read_all(f, rid), "hi");
}

TEST_F(HttpFetchFixture, OutsideTheScopeNothingIsSent) {
  std::atomic<int> hits{0};
  httplib::Server plain;
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("plain", "text/plain");
  });
  Running run(plain);
  std::string url = "http://127.0.0.1:" + std::to_string(run.port) + "/x";
  HttpFetches f = make();
  EXPECT_EQ(error_of([&] { f.run("fetch", "plugin:http|fetch", {{"clientConfig", {{"url", url}}}}, allow); }),
            "url not allowed on the configured scope: " + url);

  if (have_cert) {
    // A redirect from inside the scope to plain http is not followed.
    httplib::SSLServer tls(dir->str("cert.pem").c_str(), dir->str("key.pem").c_str());
    tls.Get("/hop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(url); });
    Running rtls(tls);
    uint64_t rid = f.run("fetch", "plugin:http|fetch",
                         {{"clientConfig", {{"url", "https://127.0.0.1:" + std::to_string(rtls.port) + "/hop"}}}}, allow)
                       .get<uint64_t>();
    EXPECT_EQ(error_of([&] { f.run("fetch_send", "plugin:http|fetch_send", {{"rid", rid}}, allow); }),
              "request failed: redirect refused: " + url);
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(HttpFetchFixture, AddressesAndHeadersWithNulOrLineBreaksSendNothing) {
  if (!have_cert) GTEST_SKIP() << "openssl could not make a certificate";
  using namespace std::string_literals;
  std::atomic<int> hits{0};
  httplib::SSLServer tls(dir->str("cert.pem").c_str(), dir->str("key.pem").c_str());
  tls.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  Running run(tls);
  const std::string base = "https://127.0.0.1:" + std::to_string(run.port);
  HttpFetches f = make();
  auto fetch_error = [&](Json cc) { return error_of([&] { f.run("fetch", "plugin:http|fetch", {{"clientConfig", cc}}, allow); }); };
  EXPECT_EQ(fetch_error({{"url", base + "/x\0.trusted.example/"s}}), "url contains a NUL character");
  EXPECT_EQ(fetch_error({{"url", base + "/x\r\nX-A: 1"}}), "url contains a CR or LF character");
  EXPECT_EQ(fetch_error({{"url", base + "/x"}, {"headers", Json::array({Json::array({"X-A\0"s, "v"})})}}),
            "header contains a NUL character");
  EXPECT_EQ(fetch_error({{"url", base + "/x"}, {"headers", Json::array({Json::array({"X-A", "v\r\nHost: evil"})})}}),
            "header contains a CR or LF character");
  EXPECT_EQ(hits.load(), 0);
}

// The answer names the address that answered, also while its body is still on the way.
TEST_F(HttpFetchFixture, AFollowedRedirectReportsTheFinalAddress) {
  if (!have_cert) GTEST_SKIP() << "openssl could not make a certificate";
  httplib::SSLServer tls(dir->str("cert.pem").c_str(), dir->str("key.pem").c_str());
  std::atomic<bool> finish{false};
  tls.Get("/start", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 307); });
  tls.Get("/final", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      for (int i = 0; i < 400 && !finish; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sink.done();
      return true;
    });
  });
  Running run(tls);
  const std::string base = "https://127.0.0.1:" + std::to_string(run.port);
  HttpFetches f = make();
  uint64_t rid = f.run("fetch", "plugin:http|fetch", {{"clientConfig", {{"url", base + "/start"}}}}, allow).get<uint64_t>();
  OJson head = f.run("fetch_send", "plugin:http|fetch_send", {{"rid", rid}}, allow);
  finish = true;
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["url"], base + "/final");
  EXPECT_EQ(read_all(f, rid), "part");
}

// Cancelling the body, or closing the request's id (resources|close), stops the transfer and
// forgets the request and its id.
TEST_F(HttpFetchFixture, CancellingTheBodyOrClosingTheIdStopsTheTransfer) {
  if (!have_cert) GTEST_SKIP() << "openssl could not make a certificate";
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "closing the id" : "cancelling the body");
    httplib::SSLServer tls(dir->str("cert.pem").c_str(), dir->str("key.pem").c_str());
    std::atomic<bool> stopped{false};
    tls.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        std::string piece(65536, 'e');
        if (!sink.write(piece.data(), piece.size())) stopped = true;
        return !stopped.load();
      });
    });
    Running run(tls);
    HttpFetches f = make();
    uint64_t rid = f.run("fetch", "plugin:http|fetch",
                         {{"clientConfig", {{"url", "https://127.0.0.1:" + std::to_string(run.port) + "/endless"}}}}, allow)
                       .get<uint64_t>();
    EXPECT_EQ(f.run("fetch_send", "plugin:http|fetch_send", {{"rid", rid}}, allow)["status"], 200);
    EXPECT_FALSE(f.run("fetch_read_body", "plugin:http|fetch_read_body", {{"rid", rid}}, allow).empty());
    EXPECT_EQ(ids.kind(rid), ResourceKind::Fetch);
    if (by_close) {
      ASSERT_EQ(ids.remove(rid), ResourceKind::Fetch);
      f.close(rid);
    } else {
      EXPECT_TRUE(f.run("fetch_cancel_body", "plugin:http|fetch_cancel_body", {{"rid", rid}}, allow).is_null());
    }
    EXPECT_EQ(error_of([&] { f.run("fetch_read_body", "plugin:http|fetch_read_body", {{"rid", rid}}, allow); }),
              fmt::format("unknown request: {}", rid));
    EXPECT_EQ(ids.kind(rid), std::nullopt) << "the id outlived its request";
    // The server sees the connection go once the transfer has stopped (no waiting on a timer).
    EXPECT_TRUE(velmo::testing::wait_until([&] { return stopped.load(); }));
  }
}

TEST_F(HttpFetchFixture, GivingUpEveryRequestEndsOneWaitingOnASilentServer) {
  // A server that takes the connection and never says a word (not even its part of the handshake),
  // and notes when the client hangs up.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> gone{false};
  std::thread silent([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      if (::recv(c, buf, sizeof buf, 0) <= 0) {
        gone = true;
        break;
      }
    }
    ::close(c);
  });
  HttpFetches f = make();
  uint64_t rid = f.run("fetch", "plugin:http|fetch",
                       // Longer than the server waits: only giving up can end the transfer in time.
                       {{"clientConfig", {{"url", "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"},
                                          {"connectTimeout", 60000}}}},
                       allow)
                     .get<uint64_t>();
  auto send = std::async(std::launch::async, [&] {
    return error_of([&] { f.run("fetch_send", "plugin:http|fetch_send", {{"rid", rid}}, allow); });
  });
  EXPECT_EQ(send.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "answered with no head";
  f.cancel_all();
  ASSERT_EQ(send.wait_for(velmo::testing::kGenerousWait), std::future_status::ready) << "still waiting after cancel_all";
  EXPECT_EQ(send.get(), kFetchCancelled);
  EXPECT_EQ(ids.kind(rid), std::nullopt);
  // The transfer itself stopped: the server sees the connection go without waiting on a timer.
  silent.join();
  ::close(listener);
  EXPECT_TRUE(gone.load());
}

}  // namespace
}  // namespace velmo::plugins
