#include "serve/serve.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "command/dispatcher.hpp"
#include "config/packed_fixture.hpp"
#include "config/app_config.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "plugins/plugins.hpp"
#include "support/wait.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

using namespace std::chrono_literals;

TEST(ServeAddress, OnlyLiteralLoopbackAddresses) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
    bool v6;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", "127.0.0.1", 0, false, nullptr},
      {"127.0.0.1", "127.0.0.1", 0, false, nullptr},
      {"127.0.0.1:8080", "127.0.0.1", 8080, false, nullptr},
      {"127.45.6.7:65535", "127.45.6.7", 65535, false, nullptr},
      {"[::1]:9000", "::1", 9000, true, nullptr},
      {"[::1]", "::1", 0, true, nullptr},
      {"::1", "::1", 0, true, nullptr},
      {"[0:0:0:0:0:0:0:1]:5", "::1", 5, true, nullptr},
      {"0.0.0.0:80", nullptr, 0, false, "listens only on a loopback address"},
      {"192.168.1.2:80", nullptr, 0, false, "listens only on a loopback address"},
      {"128.0.0.1:80", nullptr, 0, false, "listens only on a loopback address"},
      {"10.0.0.1", nullptr, 0, false, "listens only on a loopback address"},
      {"[::]:80", nullptr, 0, false, "listens only on a loopback address"},
      {"[::ffff:127.0.0.1]:80", nullptr, 0, false, "listens only on a loopback address"},
      {"localhost:80", nullptr, 0, false, "listens only on a loopback address"},
      {"example.com:80", nullptr, 0, false, "listens only on a loopback address"},
      {"127.1:80", nullptr, 0, false, "listens only on a loopback address"},
      {"127.0.0.1:65536", nullptr, 0, false, "invalid listen address"},
      {"127.0.0.1:-1", nullptr, 0, false, "invalid listen address"},
      {"127.0.0.1:http", nullptr, 0, false, "invalid listen address"},
      {"127.0.0.1:", nullptr, 0, false, "invalid listen address"},
      {"[::1:80", nullptr, 0, false, "invalid listen address"},
      {"[::1]80", nullptr, 0, false, "invalid listen address"},
      {":8080", nullptr, 0, false, "invalid listen address"},
      {"", nullptr, 0, false, "invalid listen address"},
  };
  for (const auto& c : cases) {
    auto r = serve::parse_listen_address(c.text);
    if (c.host) {
      ASSERT_TRUE(r.address) << c.text << ": " << r.error;
      EXPECT_EQ(r.address->host, c.host) << c.text;
      EXPECT_EQ(r.address->port, c.port) << c.text;
      EXPECT_EQ(r.address->v6, c.v6) << c.text;
    } else {
      EXPECT_FALSE(r.address) << c.text;
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.text << ": " << r.error;
      EXPECT_NE(r.error.find(c.text), std::string::npos) << r.error;
    }
  }
}

TEST(ServeToken, IsLongAndFresh) {
  const std::string a = serve::random_token();
  const std::string b = serve::random_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// One event stream read on a thread of its own.
class EventStream {
 public:
  EventStream(int port, const std::string& path) {
    thread_ = std::thread([this, port, path] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      auto res = c.Get(path, [this](const char* d, size_t n) {
        {
          std::lock_guard lock(mu_);
          data_.append(d, n);
        }
        cv_.notify_all();
        return !quit_.load();
      });
      std::lock_guard lock(mu_);
      status_ = res ? res->status : -1;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventStream() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // True once `needle` arrived (false when the stream ended or 10 s passed without it).
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, velmo::testing::kGenerousWait, [&] { return data_.find(needle) != std::string::npos || ended_; });
    return data_.find(needle) != std::string::npos;
  }
  bool wait_ended() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, velmo::testing::kGenerousWait, [&] { return ended_; });
  }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool ended_ = false;
  int status_ = 0;
  std::atomic<bool> quit_{false};
};

class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = testing::pack_fixture();
    ASSERT_TRUE(fixture_);
    table_.sync("test_probe_sync", [this](ArgReader& a, CallContext&) -> OJson {
      const int64_t n = a.i64("n");
      const int now = ++in_flight_;
      int seen = max_in_flight_.load();
      while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
      }
      // Give a second caller every chance to overlap, were the server to let it.
      for (int i = 0; i < 200; ++i) std::this_thread::yield();
      {
        std::lock_guard lock(mu_);
        threads_.insert(std::this_thread::get_id());
        order_.push_back(n);
      }
      --in_flight_;
      return n;
    });
    table_.sync("test_record", [](ArgReader& a, CallContext&) -> OJson {
      return a.req("a", [](const Json& v) {
        std::string name;
        read_record(v, "Rec", {{"name", Presence::Required, [&](const Json& f) { name = val::text(f); }}});
        return name;
      });
    });
    table_.sync("test_fail_text", [](ArgReader&, CallContext&) -> OJson {
      fail("exact failure text: \xc3\xbc \"quoted\"\nsecond line");
    });
    table_.sync("test_emit_both", [](ArgReader&, CallContext& ctx) -> OJson {
      OJson p = OJson::object();
      p["n"] = 1;
      ctx.app.emit_all("test:all", p);
      ctx.app.emit_to("orvu-overlay", "test:overlay", nullptr);
      EXPECT_EQ(ctx.app.window("main"), nullptr);
      return nullptr;
    });
    table_.async("test_async_wait", [this](ArgReader&, CallContext&) -> OJson {
      {
        std::unique_lock lock(mu_);
        async_threads_.insert(std::this_thread::get_id());
        async_started_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      return "released";
    });

    serve::BrowserServer::Options o;
    o.token = serve::random_token();
    o.assets = &fixture_->table;
    o.header_timeout = header_timeout_;
    o.keep_alive_timeout = keep_alive_timeout_;
    if (body_budget_) o.body_budget = body_budget_;
    server_ = std::make_unique<serve::BrowserServer>(table_, state_, platform::real_platform(), o);
    std::string why;
    auto port = server_->start(&why);
    ASSERT_TRUE(port) << why;
    port_ = *port;
  }

  void TearDown() override {
    release();
    if (server_) server_->stop();
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Headers good_headers() const {
    return {{serve::kTokenHeader, server_->token()}, {"Origin", origin()}};
  }

  // POSTs one call; the parsed answer body.
  Json ipc(const std::string& cmd, const Json& args = Json::object()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(testing::kGenerousWait);
    Json body = {{"cmd", cmd}, {"args", args}};
    auto res = c.Post("/ipc", good_headers(), body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << "no answer for " << cmd;
      return nullptr;
    }
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return Json::parse(res->body);
  }

  static Json ok(const Json& value) { return {{"ok", true}, {"value", value}}; }
  static Json err(const std::string& text) { return {{"ok", false}, {"error", text}}; }

  std::chrono::milliseconds header_timeout_{10000}, keep_alive_timeout_{2000};
  size_t body_budget_ = 0;  // 0: the server's own
  std::unique_ptr<testing::PackedFixture> fixture_;
  CommandTable table_;
  ManagedState state_;
  std::unique_ptr<serve::BrowserServer> server_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::thread::id> threads_, async_threads_;
  std::vector<int64_t> order_;
  std::atomic<int> in_flight_{0}, max_in_flight_{0};
  bool async_started_ = false, released_ = false;
};

TEST_F(BrowserServerTest, RefusesRequestsWithoutTokenOrFromElsewhere) {
  const std::string tok = server_->token();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string body = R"({"cmd":"plugin:app|version"})";
  struct Case {
    const char* name;
    bool post;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"ipc without token", true, "/ipc", {{"Origin", origin()}}, 403},
      {"ipc with another token", true, "/ipc", {{serve::kTokenHeader, std::string(64, 'a')}}, 403},
      {"ipc with a token prefix", true, "/ipc", {{serve::kTokenHeader, tok.substr(0, 63)}}, 403},
      {"ipc with an empty token", true, "/ipc", {{serve::kTokenHeader, ""}}, 403},
      {"ipc with the token in the query only", true, "/ipc?token=" + tok, {}, 403},
      {"ipc from a foreign origin", true, "/ipc", {{serve::kTokenHeader, tok}, {"Origin", "http://evil.test"}}, 403},
      {"ipc from an opaque origin", true, "/ipc", {{serve::kTokenHeader, tok}, {"Origin", "null"}}, 403},
      {"ipc from another port", true, "/ipc", {{serve::kTokenHeader, tok}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"ipc for another host", true, "/ipc", {{serve::kTokenHeader, tok}, {"Host", "evil.test"}}, 403},
      {"ipc for localhost", true, "/ipc",
       {{serve::kTokenHeader, tok}, {"Host", "localhost:" + std::to_string(port_)}}, 403},
      {"ipc with token and our origin", true, "/ipc", {{serve::kTokenHeader, tok}, {"Origin", origin()}}, 200},
      {"ipc with token and no origin", true, "/ipc", {{serve::kTokenHeader, tok}}, 200},
      {"events without token", false, "/events", {}, 403},
      {"events with another token", false, "/events?token=" + std::string(64, 'b'), {}, 403},
      {"events from a foreign origin", false, "/events?token=" + tok, {{"Origin", "http://evil.test"}}, 403},
      {"page for another host", false, "/", {{"Host", "rebound.test:" + std::to_string(port_)}}, 403},
      {"page from a foreign origin", false, "/", {{"Origin", "http://evil.test"}}, 403},
      {"page", false, "/", {}, 200},
      {"page with the right host", false, "/", {{"Host", host}}, 200},
  };
  for (const auto& c : cases) {
    httplib::Client cli("127.0.0.1", port_);
    auto res = c.post ? cli.Post(c.path, c.headers, body, "application/json") : cli.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(res->body.find("1.8.72"), std::string::npos) << c.name;
    }
  }
}

TEST_F(BrowserServerTest, AnswersWithTheExactTexts) {
  EXPECT_EQ(ipc("plugin:app|version"), ok(config::kAppVersion));
  EXPECT_EQ(ipc("plugin:app|name"), ok(config::kProductName));
  EXPECT_EQ(ipc("plugin:app|identifier"), ok(config::kAppIdentifier));
  EXPECT_EQ(ipc("nope_nope"), err("Command nope_nope not found"));
  EXPECT_EQ(ipc("Test_probe_sync", {{"n", 1}}), err("Command Test_probe_sync not found"));
  EXPECT_EQ(ipc("plugin:fs|read_file", {{"path", "/etc/passwd"}}),
            err("Command plugin:fs|read_file is not available in browser mode"));
  EXPECT_EQ(ipc("test_fail_text"), err("exact failure text: \xc3\xbc \"quoted\"\nsecond line"));
  EXPECT_EQ(ipc("test_probe_sync", {{"n", 7}}), ok(7));
  EXPECT_EQ(ipc("test_probe_sync"),
            err("invalid args `n` for command `test_probe_sync`: command test_probe_sync missing required key n"));
  EXPECT_EQ(ipc("test_probe_sync", {{"n", "7"}}),
            err("invalid args `n` for command `test_probe_sync`: invalid type: string \"7\", expected i64"));
  EXPECT_EQ(ipc("plugin:event|unlisten", {{"event", "x"}, {"eventId", 1}}), ok(nullptr));
  const Json l1 = ipc("plugin:event|listen", {{"event", "x"}});
  const Json l2 = ipc("plugin:event|listen", {{"event", "x"}});
  ASSERT_TRUE(l1["value"].is_number_unsigned());
  EXPECT_NE(l1["value"], l2["value"]);
  EXPECT_EQ(ipc("plugin:event|emit", {{"event", "bad name!"}}),
            err("invalid event name `bad name!`: only alphanumeric, '-', '/', ':' and '_' are permitted"));
  EXPECT_EQ(ipc("plugin:event|emit", {{"event", "ok-name"}}), ok(nullptr));

  // A body that is not a call.
  httplib::Client c("127.0.0.1", port_);
  for (const std::string bad : {"[]", R"({"args":{}})", R"({"cmd":5})"}) {
    auto res = c.Post("/ipc", good_headers(), bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_EQ(Json::parse(res->body), err(core::format(kMalformedRequest, kNotARequest))) << bad;
  }
  // Missing or null args mean an empty object.
  auto res = c.Post("/ipc", good_headers(), R"({"cmd":"test_fail_text","args":null})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["ok"], false);
}

TEST_F(BrowserServerTest, BodiesThatCannotBeReadGetOneClearErrorAndTheServerGoesOn) {
  const auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string too_deep = core::format(kJsonTooDeep, kMaxJsonDepth);
  const auto bad_request = [](std::string_view why) { return core::format(kMalformedRequest, why); };
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"test_probe_sync","args":{"n":1e400}})", 400, bad_request("number out of range: 1e400")},
      {R"({"cmd":"test_probe_sync","args":{"n":)" + deep(100000) + "}}", 400, bad_request(too_deep)},
      {R"({"id":)" + deep(100000) + R"(,"cmd":"test_probe_sync","args":{"n":1}})", 400, bad_request(too_deep)},
      {"not json", 400, bad_request(core::format(kJsonSyntax, 2))},
      {std::string(R"({"cmd":"test_probe_sync","args":{"n":1}})") + '\0' + "{}", 400,
       bad_request(core::format(kJsonSyntax, 41))},
      {R"({"cmd":"test_probe_sync","cmd":"x","args":{"n":1}})", 400, bad_request("duplicate field `cmd`")},
      {R"({"cmd":"test_record","args":{"a":{"name":"x","name":"y"}}})", 200,
       "invalid args `a` for command `test_record`: duplicate field `name`"},
      {R"({"cmd":"test_probe_sync","args":{"n":1,"n":2}})", 200,
       "invalid args `n` for command `test_probe_sync`: duplicate field `n`"},
      {R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":{"k":1,"k":2}}})", 200, "duplicate field `k`"},
  };
  httplib::Client c("127.0.0.1", port_);
  for (const auto& k : cases) {
    auto res = c.Post("/ipc", good_headers(), k.body, "application/json");
    ASSERT_TRUE(res) << k.body.substr(0, 60);
    EXPECT_EQ(res->status, k.status) << k.body.substr(0, 60);
    EXPECT_EQ(Json::parse(res->body), err(k.error)) << k.body.substr(0, 60);
    for (const auto& h : res->headers) EXPECT_EQ(h.first.find("EXCEPTION"), std::string::npos) << h.first;
    // The next call is answered as usual.
    EXPECT_EQ(ipc("test_probe_sync", {{"n", 3}}), ok(3));
  }
  EXPECT_EQ(ipc("test_record", {{"a", {{"name", "x"}}}}), ok("x"));
}

TEST_F(BrowserServerTest, BuiltInCommandsTheCapabilityTableDoesNotGrantAreRefused) {
  ASSERT_FALSE(config::ungranted_commands().empty());
  for (const auto& cmd : config::ungranted_commands())
    EXPECT_EQ(ipc(cmd), err(command_not_allowed(cmd))) << cmd;
  EXPECT_EQ(ipc("plugin:nosuch|thing"), err("Command plugin:nosuch|thing not allowed by ACL"));
  EXPECT_EQ(ipc("plugin:app|version"), ok(config::kAppVersion));
}

// A raw loopback connection to the server that sends what it is given and nothing more.
class RawSocket {
 public:
  explicit RawSocket(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  bool connected() const { return connected_; }
  bool send_text(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // What the server sends until `text` has come (or it closes the connection, or `wait` passes).
  std::string read_until(std::string_view text, std::chrono::milliseconds wait) {
    std::string got;
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (poll(&p, 1, 50) > 0) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    return got;
  }
  // What the server sends until it closes the connection (or `wait` passes).
  std::string read_until_closed(std::chrono::milliseconds wait) {
    std::string got;
    pollfd p{fd_, POLLIN, 0};
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (poll(&p, 1, 50) > 0) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    return got;
  }
  // True once the server has closed the connection (waits up to `wait`).
  bool closed_by_server(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    char buf[512];
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (poll(&p, 1, 50) > 0) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(BrowserServerTest, SlowAndIdleClientsDoNotStarveOtherCalls) {
  // Clients trickling a request line and clients that send nothing at all, well beyond what a
  // fixed pool of workers would hold.
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(slow.back()->connected()) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(slow.back()->send_text("POST /ipc HT"));
    }
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; i += 2) slow[i]->send_text("T");
    EXPECT_EQ(ipc("test_probe_sync", {{"n", round}}), ok(round));
  }
}

// Each connection is a descriptor on both ends here: take what the system grants.
bool raise_open_file_limit(rlim_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  return getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= wanted;
}

// The trickling clients' requests stay unfinished for as long as the test takes, however slow the
// machine: the limit on a request's head is one only a fault reaches.
class BrowserServerManyClientsTest : public BrowserServerTest {
 protected:
  void SetUp() override {
    header_timeout_ = testing::kGenerousWait;
    BrowserServerTest::SetUp();
  }
};

TEST_F(BrowserServerManyClientsTest, ThousandsOfTricklingAndIdleClientsDoNotStopTheCalls) {
  if (!raise_open_file_limit(7000)) GTEST_SKIP() << "not enough descriptors for 3,000 connections";
  constexpr int kTrickling = 1000, kIdle = 2000;
  const std::string line = "POST /ipc HTTP/1.1\r\n";
  std::vector<std::unique_ptr<RawSocket>> trickling, idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(trickling.back()->connected()) << i;
  }
  // One byte a second from each trickling client, for a few seconds; the calls in between are
  // answered in their order.
  for (int round = 0; round < 3; ++round) {
    for (auto& s : trickling) ASSERT_TRUE(s->send_text(line.substr(size_t(round), 1)));
    for (int k = 0; k < 5; ++k) EXPECT_EQ(ipc("test_probe_sync", {{"n", round * 10 + k}}), ok(round * 10 + k));
    std::this_thread::sleep_for(1s);
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(order_.size(), 15u);
  EXPECT_TRUE(std::is_sorted(order_.begin(), order_.end()));
}

TEST_F(BrowserServerTest, MalformedOrOversizedRequestsGetTheirStatusAndTheConnectionCloses) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string token = std::string(serve::kTokenHeader) + ": " + server_->token() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const std::vector<Case> cases = {
      {"head over the cap", "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"head over the cap, never ended", "GET / HTTP/1.1\r\nX-Pad: " + std::string(70 * 1024, 'a'), "HTTP/1.1 431 "},
      {"chunk that is not hex", "POST /ipc HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
      {"chunk without its line end", "POST /ipc HTTP/1.1\r\n" + host + token +
       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX", "HTTP/1.1 400 "},
      {"chunk over the cap", "POST /ipc HTTP/1.1\r\n" + host + token +
       "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n", "HTTP/1.1 413 "},
      {"chunked and a length", "POST /ipc HTTP/1.1\r\n" + host + token +
       "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"body over the cap", "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: 999999999999\r\n\r\n",
       "HTTP/1.1 413 "},
      {"length that is not a number", "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: -1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"not a request line", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"target without a slash", "GET index.html HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 "},
      {"folded header line", "GET / HTTP/1.1\r\n" + host + " folded\r\n\r\n", "HTTP/1.1 400 "},
      // Framing a reader in front of or behind us could take differently.
      {"a second Host", "GET / HTTP/1.1\r\n" + host + "Host: evil.test\r\n\r\n", "HTTP/1.1 400 "},
      {"the same Host twice", "GET / HTTP/1.1\r\n" + host + host + "\r\n", "HTTP/1.1 400 "},
      {"two differing lengths", "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\nContent-Length: 5\r\n\r\n{}",
       "HTTP/1.1 400 "},
      {"a length list that differs", "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: 2, 5\r\n\r\n{}",
       "HTTP/1.1 400 "},
      {"chunked twice", "POST /ipc HTTP/1.1\r\n" + host + token +
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    RawSocket s(port_);
    ASSERT_TRUE(s.connected()) << c.name;
    s.send_text(c.request);
    const std::string answer = s.read_until_closed(60s);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.name << ": " << answer.substr(0, 80);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
  }
  EXPECT_EQ(ipc("test_probe_sync", {{"n", 1}}), ok(1));
}

// A request that will be refused is answered from its head: the body is not waited for (nor read),
// and no "100 Continue" asks for it.
TEST_F(BrowserServerTest, RefusedRequestsAreAnsweredBeforeTheirBody) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string token = std::string(serve::kTokenHeader) + ": " + server_->token() + "\r\n";
  const std::string big = "Content-Length: 200000000\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"foreign origin, no token", "POST /ipc HTTP/1.1\r\n" + host + "Origin: http://evil.test\r\n" + big + "\r\n"},
      {"no token", "POST /ipc HTTP/1.1\r\n" + host + big + "\r\n"},
      {"no token, asking to continue", "POST /ipc HTTP/1.1\r\n" + host + big + "Expect: 100-continue\r\n\r\n"},
      {"token, foreign host, asking to continue",
       "POST /ipc HTTP/1.1\r\nHost: evil.test\r\n" + token + big + "Expect: 100-continue\r\n\r\n"},
      {"chunked without token", "POST /ipc HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawSocket s(port_);
    ASSERT_TRUE(s.connected()) << c.name;
    ASSERT_TRUE(s.send_text(c.head)) << c.name;
    const std::string answer = s.read_until_closed(60s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << c.name << ": " << answer.substr(0, 80);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.name;
  }
  // With the token the body is still asked for.
  RawSocket s(port_);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send_text("POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(s.read_until("\r\n\r\n", 60s), "HTTP/1.1 100 Continue\r\n\r\n");
}

class BrowserServerBudgetTest : public BrowserServerTest {
 protected:
  void SetUp() override {
    body_budget_ = 1 << 20;
    BrowserServerTest::SetUp();
  }
};

// Bodies being received are bounded together: one that cannot fit beside the others is turned
// away at once, one larger than the whole budget is too large, and an answered request gives its
// share back.
TEST_F(BrowserServerBudgetTest, BodiesShareOneBoundedBudget) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string token = std::string(serve::kTokenHeader) + ": " + server_->token() + "\r\n";
  const auto call = [&](int n) {
    std::string body = R"({"cmd":"test_probe_sync","args":{"n":)" + std::to_string(n) + R"(,"pad":")";
    body += std::string(700 * 1024 - body.size() - 3, 'p') + "\"}}";
    return std::make_pair("POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n",
                          body);
  };
  auto [head1, body1] = call(1);
  RawSocket first(port_);
  ASSERT_TRUE(first.connected());
  // The server invites the rest of a body once its head has been taken in and its share held.
  head1.insert(head1.size() - 2, "Expect: 100-continue\r\n");
  ASSERT_TRUE(first.send_text(head1 + body1.substr(0, 1000)));
  const std::string invited = first.read_until("\r\n\r\n", 60s);
  ASSERT_EQ(invited.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << invited;

  auto [head2, body2] = call(2);
  RawSocket second(port_);
  ASSERT_TRUE(second.send_text(head2));
  const std::string busy = second.read_until_closed(60s);
  EXPECT_EQ(busy.rfind("HTTP/1.1 503 ", 0), 0u) << busy.substr(0, 80);

  RawSocket huge(port_);
  ASSERT_TRUE(huge.send_text("POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: 2000000\r\n\r\n"));
  const std::string too_large = huge.read_until_closed(60s);
  EXPECT_EQ(too_large.rfind("HTTP/1.1 413 ", 0), 0u) << too_large.substr(0, 80);

  // A chunked body is counted as it arrives: 330 KiB do not fit in what the first one leaves.
  RawSocket chunked(port_);
  chunked.send_text("POST /ipc HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n" +
                    fmt::format("{:x}\r\n", 400 * 1024) + std::string(330 * 1024, 'c'));
  const std::string chunked_busy = chunked.read_until_closed(60s);
  EXPECT_EQ(chunked_busy.rfind("HTTP/1.1 503 ", 0), 0u) << chunked_busy.substr(0, 80);

  ASSERT_TRUE(first.send_text(body1.substr(1000)));
  const std::string answered = first.read_until(R"({"ok":true,"value":1})", 60s);
  EXPECT_NE(answered.find(R"({"ok":true,"value":1})"), std::string::npos) << answered.substr(0, 200);

  // The first request's share is back: a body of the same size fits again.
  auto [head3, body3] = call(3);
  RawSocket third(port_);
  ASSERT_TRUE(third.send_text(head3 + body3));
  EXPECT_NE(third.read_until(R"({"ok":true,"value":3})", 60s).find(R"({"ok":true,"value":3})"), std::string::npos);
}

TEST_F(BrowserServerTest, RequestsSentBackToBackOnOneConnectionAreAnsweredInOrder) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string token = std::string(serve::kTokenHeader) + ": " + server_->token() + "\r\n";
  std::string requests;
  for (int n : {1, 2, 3}) {
    const std::string body = R"({"cmd":"test_probe_sync","args":{"n":)" + std::to_string(n) + "}}";
    requests += "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
  }
  // A chunked body, split across chunks, with a trailer field.
  requests += "POST /ipc HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n" +
              "11\r\n{\"cmd\":\"test_prob\r\n" + "17;ext=1\r\ne_sync\",\"args\":{\"n\":4}}\r\n" + "0\r\nX-T: 1\r\n\r\n";
  requests += "GET /nowhere HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  RawSocket s(port_);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send_text(requests));
  const std::string answer = s.read_until_closed(60s);
  const size_t a1 = answer.find(R"({"ok":true,"value":1})");
  const size_t a2 = answer.find(R"({"ok":true,"value":2})");
  const size_t a3 = answer.find(R"({"ok":true,"value":3})");
  ASSERT_NE(a1, std::string::npos) << answer;
  EXPECT_LT(a1, a2);
  EXPECT_LT(a2, a3);
  const size_t a4 = answer.find(R"({"ok":true,"value":4})");
  EXPECT_LT(a3, a4) << answer;
  EXPECT_NE(answer.find("Connection: close", a3), std::string::npos) << answer;
  EXPECT_NE(answer.find("<!doctype html>", a3), std::string::npos) << answer.substr(a3);
}

class BrowserServerShortReadTest : public BrowserServerTest {
 protected:
  void SetUp() override {
    header_timeout_ = std::chrono::milliseconds(200);
    keep_alive_timeout_ = std::chrono::milliseconds(1000);
    BrowserServerTest::SetUp();
  }
};

TEST_F(BrowserServerShortReadTest, AClientThatStopsSendingLosesItsConnection) {
  RawSocket idle(port_), partial(port_);
  ASSERT_TRUE(idle.connected() && partial.connected());
  ASSERT_TRUE(partial.send_text("GET / HTTP/1.1\r\nHost: x"));
  EXPECT_TRUE(idle.closed_by_server(velmo::testing::kGenerousWait));
  EXPECT_TRUE(partial.closed_by_server(velmo::testing::kGenerousWait));
  EXPECT_EQ(ipc("test_probe_sync", {{"n", 1}}), ok(1));
}

// The deadline covers the whole head: a client that keeps sending a byte now and then, well within
// any per-read time-out, is still cut off, while a prompt client on another connection is served.
TEST_F(BrowserServerShortReadTest, AClientTricklingItsHeadIsCutOffAtTheDeadline) {
  RawSocket trickling(port_);
  ASSERT_TRUE(trickling.connected());
  const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
  bool cut = false;
  for (size_t i = 0; i < head.size() && !cut; ++i) {
    if (!trickling.send_text(head.substr(i, 1))) cut = true;
    else cut = trickling.closed_by_server(20ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(ipc("test_probe_sync", {{"n", 2}}), ok(2));
}

TEST_F(BrowserServerTest, SynchronousCommandsRunOneAtATimeOnOneThread) {
  constexpr int kClients = 6, kCalls = 15;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (ipc("test_probe_sync", {{"n", t * 100 + i}}) == ok(t * 100 + i)) ++answered;
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(answered, kClients * kCalls);
  EXPECT_EQ(max_in_flight_.load(), 1);
  std::set<std::thread::id> ui;
  server_->run_on_ui_and_wait([&] { ui.insert(std::this_thread::get_id()); });
  std::lock_guard lock(mu_);
  // One command thread, not the one of run_on_ui.
  EXPECT_EQ(threads_.size(), 1u);
  EXPECT_FALSE(threads_.contains(*ui.begin()));
  // Calls of one client arrive in order, and run in that order.
  for (int t = 0; t < kClients; ++t) {
    int64_t last = -1;
    for (int64_t n : order_) {
      if (n / 100 != t) continue;
      EXPECT_GT(n, last);
      last = n;
    }
  }
}

TEST_F(BrowserServerTest, AnAsynchronousCommandDoesNotHoldTheUiThread) {
  Json async_answer;
  std::thread caller([&] { async_answer = ipc("test_async_wait"); });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, velmo::testing::kGenerousWait, [&] { return async_started_; }));
  }
  // The async command is still waiting: a synchronous one is answered meanwhile.
  EXPECT_EQ(ipc("test_probe_sync", {{"n", 1}}), ok(1));
  release();
  caller.join();
  EXPECT_EQ(async_answer, ok("released"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(async_threads_.size(), 1u);
  EXPECT_FALSE(threads_.contains(*async_threads_.begin()));
}

TEST_F(BrowserServerTest, EventsReachTheStreamsOfTheirPages) {
  const std::string q = "/events?token=" + server_->token();
  EventStream main_page(port_, q);
  EventStream overlay(port_, q + "&label=orvu-overlay");
  ASSERT_TRUE(main_page.wait_for(": connected"));
  ASSERT_TRUE(overlay.wait_for(": connected"));

  EXPECT_EQ(ipc("test_emit_both"), ok(nullptr));
  EXPECT_EQ(ipc("plugin:event|emit_to", {{"event", "test:to-main"}, {"target", {{"label", "main"}}}}), ok(nullptr));
  EXPECT_EQ(ipc("plugin:event|emit_to", {{"event", "test:to-main"}}), err(serve::kEmitToNeedsTarget));
  EXPECT_EQ(ipc("plugin:event|emit", {{"event", "test:end"}, {"payload", {{"b", 2}, {"a", 1}}}}), ok(nullptr));

  const std::string all = "data: {\"event\":\"test:all\",\"payload\":{\"n\":1}}\n\n";
  const std::string to_overlay = "data: {\"event\":\"test:overlay\",\"payload\":null}\n\n";
  const std::string end = "data: {\"event\":\"test:end\",\"payload\":{\"a\":1,\"b\":2}}\n\n";
  ASSERT_TRUE(main_page.wait_for(end));
  ASSERT_TRUE(overlay.wait_for(end));
  const std::string m = main_page.data();
  const std::string o = overlay.data();
  EXPECT_NE(m.find(all), std::string::npos);
  EXPECT_EQ(m.find("test:overlay"), std::string::npos);
  EXPECT_NE(m.find("test:to-main"), std::string::npos);
  EXPECT_EQ(o.find("test:to-main"), std::string::npos);
  EXPECT_LT(o.find(all), o.find(to_overlay));
  EXPECT_LT(o.find(to_overlay), o.find(end));

  // Stopping the server ends the streams.
  server_->stop();
  EXPECT_TRUE(main_page.wait_ended());
  EXPECT_TRUE(overlay.wait_ended());
}

// A page that stops reading its event stream used to have every frame kept for it (hundreds of
// megabytes): past a fixed bound its stream is dropped and its frames let go of, while a page
// that reads goes on receiving.
TEST_F(BrowserServerTest, AStalledEventReaderIsDroppedAndItsFramesLetGo) {
  const std::string q = "/events?token=" + server_->token();
  EventStream reading(port_, q);
  ASSERT_TRUE(reading.wait_for(": connected"));
  const auto eventually = [](const std::function<bool()>& done) { return testing::wait_until(done); };

  // A page that opens its stream and never reads: a small receive buffer fills at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string head = "GET " + q + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ASSERT_TRUE(eventually([&] { return server_->event_streams() == 2; }));

  // 64 KiB events: the bound is passed after some 130 of them (plus what the sockets buffer).
  const std::string payload(64 * 1024, 'x');
  int sent = 0;
  for (; sent < 1000 && server_->event_streams() == 2; ++sent)
    ASSERT_EQ(ipc("plugin:event|emit", {{"event", "test:big"}, {"payload", payload}}), ok(nullptr));
  EXPECT_LT(sent, 1000) << "the stalled stream was never dropped";
  EXPECT_TRUE(eventually([&] { return server_->event_streams() == 1; }));

  // Its connection has ended: what it holds is read to the end.
  bool ended = false;
  char buf[65536];
  for (int i = 0; i < 6000 && !ended; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ended = ::recv(fd, buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(ended);
  ::close(fd);

  // The page that reads is still served.
  EXPECT_EQ(ipc("plugin:event|emit", {{"event", "test:after"}, {"payload", 1}}), ok(nullptr));
  EXPECT_TRUE(reading.wait_for("test:after"));
}

TEST_F(BrowserServerTest, ServesTheAssetsWithTheFallbackChain) {
  httplib::Client c("127.0.0.1", port_);
  struct Case {
    std::string path;
    std::string key;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/?token=" + server_->token(), "/index.html", "text/html"},
      {"/overlay", "/overlay.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/Main0001.js", "/assets/Main0001.js", "text/javascript"},
      {"/assets/Style003.css", "/assets/Style003.css", "text/css"},
      {"/assets/Font0005.woff2", "/assets/Font0005.woff2", "font/woff2"},
      {"/geo/world.json", "/geo/world.json", "application/json"},
      {"/assets/Missing1.js", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
  };
  for (const auto& cs : cases) {
    auto res = c.Get(cs.path);
    ASSERT_TRUE(res) << cs.path;
    EXPECT_EQ(res->status, 200) << cs.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), cs.type) << cs.path;
    EXPECT_EQ(res->body, testing::read_file(fixture_->dist / cs.key.substr(1))) << cs.path;
    if (cs.type == "text/html") {
      EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << cs.path;
    }
  }
}

TEST(BrowserServer, PagesCarryThePolicyWithFreshStyleNonces) {
  auto fixture = testing::pack_fixture();
  ASSERT_TRUE(fixture);
  CommandTable table;
  ManagedState state;
  serve::BrowserServer::Options o;
  o.token = serve::random_token();
  o.assets = &fixture->table;
  o.csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none';";
  serve::BrowserServer server(table, state, platform::real_platform(), o);
  auto port = server.start();
  ASSERT_TRUE(port);
  httplib::Client c("127.0.0.1", *port);

  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto res = c.Get("/overlay");
    ASSERT_TRUE(res);
    const std::string csp = res->get_header_value("Content-Security-Policy");
    for (auto h : fixture->table.script_hashes()) EXPECT_NE(csp.find(h), std::string::npos) << csp;
    const std::regex nonce_re("'nonce-([A-Za-z0-9+/=]+)'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(csp, m, nonce_re)) << csp;
    EXPECT_EQ(res->body.find(std::string(config::assets::kStyleNoncePlaceholder)), std::string::npos);
    EXPECT_NE(res->body.find("<style nonce=\"" + m[1].str() + "\">"), std::string::npos) << res->body;
    nonces.insert(m[1].str());
  }
  EXPECT_EQ(nonces.size(), 2u);

  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(index->get_header_value("Content-Security-Policy").find("'nonce-"), std::string::npos);
  auto script = c.Get("/assets/Main0001.js");
  ASSERT_TRUE(script);
  EXPECT_FALSE(script->has_header("Content-Security-Policy"));
}

// Options of a loopback server with a fresh token and no interface files.
serve::BrowserServer::Options options_without_interface(const config::assets::Table& empty) {
  serve::BrowserServer::Options o;
  o.token = serve::random_token();
  o.assets = &empty;
  return o;
}

TEST(BrowserServer, WithoutAnInterfaceAnswers404) {
  CommandTable table;
  ManagedState state;
  config::assets::Table empty;
  auto o = options_without_interface(empty);
  serve::BrowserServer server(table, state, platform::real_platform(), o);
  auto port = server.start();
  ASSERT_TRUE(port);
  httplib::Client c("127.0.0.1", *port);
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, serve::kNoInterface);
}

TEST(BrowserServer, ABusyPortIsReported) {
  CommandTable table;
  ManagedState state;
  config::assets::Table empty;
  auto o = options_without_interface(empty);
  serve::BrowserServer first(table, state, platform::real_platform(), o);
  auto port = first.start();
  ASSERT_TRUE(port);
  o.address.port = *port;
  serve::BrowserServer second(table, state, platform::real_platform(), o);
  std::string why;
  EXPECT_FALSE(second.start(&why));
  EXPECT_FALSE(why.empty());
}

// A server stopped right after it started must still end: the stop may come before the listener
// thread has entered its loop.
TEST(BrowserServer, StopsRightAfterStarting) {
  CommandTable table;
  ManagedState state;
  config::assets::Table empty;
  auto o = options_without_interface(empty);
  for (int i = 0; i < 200; ++i) {
    serve::BrowserServer s(table, state, platform::real_platform(), o);
    if (!s.start()) {
      ADD_FAILURE() << "round " << i;
      break;
    }
    s.stop();
    s.wait();
  }
}

}  // namespace
}  // namespace velmo
