// The streamed model relay against a scripted model server on 127.0.0.1: events in order before
// the answer, whole characters across TCP writes, cancel and the kill switch closing the server's
// connection, the loopback rule for http, and error texts without keys.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "command/dispatcher.hpp"
#include "core/text.hpp"
#include "http_relay/relay.hpp"
#include "http_relay/stream.hpp"
#include "perception/commands.hpp"
#include "perception/journal.hpp"
#include "support/command_test.hpp"
#include "support/fake_model_server.hpp"
#include "support/headless_agent.hpp"
#include "support/journal_store.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::http_relay {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeModelServer;

// Counts sends and answers nothing: the checks must refuse before it is reached.
struct NoTraffic : platform::HttpClient {
  std::atomic<int> sends{0};
  Result<platform::HttpResponse> send(const platform::HttpRequest&) override {
    ++sends;
    return Status::error("no traffic expected");
  }
};

class StreamTest : public velmo::testing::CommandTest {
 protected:
  void SetUp() override {
    platform.http = platform::curl_http_client();
    register_http_relay_commands(table);
    perception::register_perception_commands(table);
    // The kill switch's changes are journalled, as in a run.
    auto opened = perception::testing::replace_store(state.service<store::Store>(), store_dir.str("perception.db"));
    ASSERT_TRUE(opened) << opened.error();
  }
  velmo::testing::TempDir store_dir{"velmo-stream"};

  Json args(const std::string& id, const std::string& url, Json headers = Json::object(),
            const std::string& body = R"({"model":"m","stream":true})") {
    return {{"id", id}, {"url", url}, {"headers", headers}, {"body", body}};
  }
  std::future<OJson> open_later(const Json& a) {
    return std::async(std::launch::async, [this, a] { return call("llm_stream_open", a); });
  }
  // The "llm:stream" payloads of one stream, in order.
  std::vector<OJson> events(const std::string& id) {
    std::lock_guard lock(app.mu);
    std::vector<OJson> out;
    for (const auto& e : app.events)
      if (e.name == kStreamEvent && e.payload["id"] == id) out.push_back(e.payload);
    return out;
  }
  std::string chunks(const std::string& id) {
    std::string all;
    for (const auto& p : events(id))
      if (p.contains("chunk")) all += p["chunk"].get<std::string>();
    return all;
  }
  bool wait_for_chunk(const std::string& id) {
    return testing::wait_until([&] { return !chunks(id).empty(); });
  }
};

TEST_F(StreamTest, OpenAiStreamArrivesAsEventsInOrderBeforeTheAnswer) {
  FakeModelServer server([](const auto&) { return FakeModelServer::openai_stream({"Hel", "lo", " wörld"}); });
  auto answer = call("llm_stream_open", args("chat-1", server.url("/v1/chat/completions"),
                                             {{"Authorization", "Bearer sk-test"}, {"X-Empty", ""}}));
  EXPECT_EQ(answer.dump(), R"({"id":"chat-1","status":200,"cancelled":false})");

  auto ev = events("chat-1");
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].dump(), R"({"id":"chat-1","status":200})");
  for (size_t i = 1; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].size(), 2u);
    EXPECT_TRUE(ev[i].contains("chunk"));
  }
  EXPECT_EQ(chunks("chat-1"), FakeModelServer::openai_delta("Hel") + FakeModelServer::openai_delta("lo") +
                                  FakeModelServer::openai_delta(" wörld") + FakeModelServer::openai_done());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, R"({"model":"m","stream":true})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-empty"), "<none>");
  EXPECT_EQ(seen[0].header("origin"), "<none>");
}

TEST_F(StreamTest, AnthropicToolUseStreamPassesUnchanged) {
  const std::vector<std::string> pieces = {R"({"pa)", R"(th": "/tmp/é)", R"("})"};
  FakeModelServer server([&](const auto&) { return FakeModelServer::anthropic_tool_stream("Let me look.", "read_file", pieces); });
  auto answer = call("llm_stream_open", args("a1", server.url("/v1/messages"), {{"x-api-key", "k"}}));
  EXPECT_EQ(answer["cancelled"], false);

  // What a client reassembles from the events: the tool's input from its input_json_delta pieces.
  std::string input, stop_reason;
  const std::string all = chunks("a1");
  for (size_t at = all.find("data: "); at != std::string::npos; at = all.find("data: ", at + 1)) {
    Json d = Json::parse(all.substr(at + 6, all.find('\n', at) - at - 6));
    if (d["type"] == "content_block_delta" && d["delta"]["type"] == "input_json_delta")
      input += d["delta"]["partial_json"].get<std::string>();
    if (d["type"] == "message_delta") stop_reason = d["delta"]["stop_reason"];
  }
  EXPECT_EQ(Json::parse(input), (Json{{"path", "/tmp/é"}}));
  EXPECT_EQ(stop_reason, "tool_use");
}

TEST_F(StreamTest, CharactersSplitAcrossWritesArriveWhole) {
  FakeModelServer server([](const auto&) {
    using S = FakeModelServer;
    return S::Script{S::head(200),        S::write("data: caf\xC3"), S::pause(80ms), S::write("\xA9 \xF0\x9F"),
                     S::pause(80ms),      S::write("\x98\x80\xFF!"), S::pause(80ms), S::write("x\xE2\x82")};
  });
  call("llm_stream_open", args("u", server.url("/v1/chat/completions")));
  auto ev = events("u");
  EXPECT_GE(ev.size(), 3u);  // the status and at least two separate pieces
  for (const auto& p : ev) {
    if (p.contains("chunk")) {
      EXPECT_TRUE(text::is_valid_utf8(p["chunk"].get<std::string>())) << p.dump();
    }
  }
  // Invalid bytes and a sequence cut by the end of the answer become U+FFFD.
  EXPECT_EQ(chunks("u"), "data: café 😀\xEF\xBF\xBD!x\xEF\xBF\xBD");
}

TEST(Utf8Carry, AnySplitGivesTheSameTextAsDecodingTheWhole) {
  const std::vector<std::string> samples = {"aé€😀z", "\xF0\x9F\x98", "\xE2\x82" "A", "\xF0\x80\x80",
                                            "\xED\xA0\x80x", "\xC3\xC3\xA9", "\xF4\x90\x80\x80", "\xFF\xFE"};
  for (const auto& s : samples)
    for (size_t cut1 = 0; cut1 <= s.size(); ++cut1)
      for (size_t cut2 = cut1; cut2 <= s.size(); ++cut2) {
        Utf8Carry c;
        std::string out = c.feed(s.substr(0, cut1));
        out += c.feed(s.substr(cut1, cut2 - cut1));
        out += c.feed(s.substr(cut2));
        out += c.finish();
        EXPECT_EQ(out, text::lossy_utf8(s)) << ::testing::PrintToString(s) << " cut at " << cut1 << "," << cut2;
      }
}

TEST_F(StreamTest, CancelClosesTheServersConnectionAndTheStreamAnswersCancelled) {
  FakeModelServer server([](const auto&) {
    return FakeModelServer::Script{FakeModelServer::head(200), FakeModelServer::write(FakeModelServer::openai_delta("slow")),
                                   FakeModelServer::wait_for_close()};
  });
  auto pending = open_later(args("slow-1", server.url("/v1/chat/completions")));
  // The first piece arrives while the answer is still open.
  ASSERT_TRUE(wait_for_chunk("slow-1"));
  EXPECT_EQ(chunks("slow-1"), FakeModelServer::openai_delta("slow"));
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);

  // An id in flight is refused without a second request.
  EXPECT_EQ(call_error("llm_stream_open", args("slow-1", server.url("/other"))), "stream `slow-1` is already open");

  EXPECT_EQ(call("llm_stream_cancel", {{"id", "slow-1"}}).dump(), R"({"cancelled":true})");
  EXPECT_TRUE(server.wait_client_closed(testing::kGenerousWait));
  ASSERT_EQ(pending.wait_for(testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(pending.get().dump(), R"({"id":"slow-1","status":200,"cancelled":true})");
  EXPECT_EQ(server.requests().size(), 1u);

  EXPECT_EQ(call("llm_stream_cancel", {{"id", "slow-1"}}).dump(), R"({"cancelled":false})");
}

TEST_F(StreamTest, CancelBeforeTheHeadAnswersStatusZero) {
  FakeModelServer server([](const auto&) { return FakeModelServer::Script{FakeModelServer::wait_for_close()}; });
  auto pending = open_later(args("early", server.url("/v1/chat/completions")));
  ASSERT_TRUE(server.wait_requests(1, testing::kGenerousWait));
  EXPECT_EQ(call("llm_stream_cancel", {{"id", "early"}})["cancelled"], true);
  EXPECT_TRUE(server.wait_client_closed(testing::kGenerousWait));
  ASSERT_EQ(pending.wait_for(testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(pending.get().dump(), R"({"id":"early","status":0,"cancelled":true})");
  EXPECT_TRUE(events("early").empty());
}

TEST_F(StreamTest, KillSwitchEndsOpenStreamsAndRequestsAndRefusesNewStreams) {
  FakeModelServer server([](const auto&) {
    return FakeModelServer::Script{FakeModelServer::head(200), FakeModelServer::write(FakeModelServer::openai_delta("a")),
                                   FakeModelServer::wait_for_close()};
  });
  auto error_later = [&](const std::string& name, const Json& a) {
    return std::async(std::launch::async, [this, name, a] { return call_error(name, a); });
  };
  auto first = error_later("llm_stream_open", args("k1", server.url("/v1/chat/completions")));
  auto second = error_later("llm_stream_open", args("k2", server.url("/v1/chat/completions")));
  ASSERT_TRUE(wait_for_chunk("k1"));
  ASSERT_TRUE(wait_for_chunk("k2"));
  // A plain request waiting for the rest of its answer.
  auto request = error_later("llm_post_json", {{"args", {{"url", server.url("/v1/chat/completions")}, {"body", Json::object()}}}});
  ASSERT_TRUE(server.wait_requests(3, testing::kGenerousWait));

  call("orvu_set_killed", {{"killed", true}});
  ASSERT_EQ(first.wait_for(testing::kGenerousWait), std::future_status::ready);
  ASSERT_EQ(second.wait_for(testing::kGenerousWait), std::future_status::ready);
  ASSERT_EQ(request.wait_for(testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(first.get(), kStreamKilled);
  EXPECT_EQ(second.get(), kStreamKilled);
  EXPECT_EQ(request.get(), kStreamKilled);
  testing::wait_until([&] { return server.clients_closed() >= 3; });
  EXPECT_EQ(server.clients_closed(), 3);

  EXPECT_EQ(call_error("llm_stream_open", args("k3", server.url("/v1/chat/completions"))), kStreamKilled);
  EXPECT_EQ(server.requests().size(), 3u);
  state.service<perception::KillSwitch>().set_flag(false);
  EXPECT_EQ(call("llm_stream_cancel", {{"id", "k3"}})["cancelled"], false);  // it has ended
}

// A cancel that comes before its stream has begun (its open still on its way) stops it from
// beginning: the cancel answers true, the stream answers cancelled, and no connection is made.
TEST_F(StreamTest, CancelBeforeStartMakesNoConnection) {
  FakeModelServer server([](const auto&) { return FakeModelServer::openai_stream({"never"}); });
  EXPECT_EQ(call("llm_stream_cancel", {{"id", "early-1"}}).dump(), R"({"cancelled":true})");
  EXPECT_EQ(call("llm_stream_open", args("early-1", server.url("/v1/chat/completions"))).dump(),
            R"({"id":"early-1","status":0,"cancelled":true})");
  EXPECT_TRUE(events("early-1").empty());
  EXPECT_TRUE(server.requests().empty());
  // It has ended: a later cancel finds nothing to stop, and the id opens normally again.
  EXPECT_EQ(call("llm_stream_cancel", {{"id", "early-1"}}).dump(), R"({"cancelled":false})");
  EXPECT_EQ(call("llm_stream_open", args("early-1", server.url("/v1/chat/completions")))["cancelled"], false);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Bytes that never move the answer on (header lines, interim 1xx answers) dripped one at a time
// keep no stream alive past its read limit.
TEST_F(StreamTest, TricklingServerEndsAtTheReadLimit) {
  set_stream_read_limit(streams_of(state), 300ms);
  struct Case {
    const char* name;
    FakeModelServer::Script script;
  } cases[] = {
      {"header lines", {FakeModelServer::write("HTTP/1.1 200 OK\r\n"), FakeModelServer::drip("X-Drip: 1\r\n", 10ms)}},
      {"interim answers", {FakeModelServer::drip("HTTP/1.1 102 Processing\r\n\r\n", 2ms)}},
  };
  int closed = 0;
  for (const auto& c : cases) {
    FakeModelServer server([&](const auto&) { return c.script; });
    EXPECT_EQ(call_error("llm_stream_open", args("drip", server.url("/v1/chat/completions"))),
              "transport: no data for 300 ms: read timed out")
        << c.name;
    EXPECT_TRUE(server.wait_client_closed(testing::kGenerousWait)) << c.name;
    closed += server.clients_closed();
  }
  EXPECT_EQ(closed, 2);
  // Body bytes are the answer moving on: a slow answer outlives the limit as long as it keeps coming.
  set_stream_read_limit(streams_of(state), 1500ms);
  FakeModelServer slow([](const auto&) {
    FakeModelServer::Script s{FakeModelServer::head(200)};
    for (int i = 0; i < 15; ++i) {
      s.push_back(FakeModelServer::write("x"));
      s.push_back(FakeModelServer::pause(150ms));
    }
    return s;
  });
  EXPECT_EQ(call("llm_stream_open", args("slow", slow.url("/v1")))["cancelled"], false);
  EXPECT_EQ(chunks("slow"), std::string(15, 'x'));
}

// Streams wait on the network without holding the runtime's workers: with three streams per core
// open to a server that drips its answer, an asynchronous command still answers, and every stream
// cancels true and closes its connection.
TEST_F(StreamTest, ManyDrippingStreamsLeaveTheRuntimeFreeAndAllCancelTrue) {
  FakeModelServer server([](const auto&) {
    return FakeModelServer::Script{FakeModelServer::head(200), FakeModelServer::drip("data: x\n\n", 50ms)};
  });
  table.async("test_quick_async_answer", [](ArgReader&, CallContext&) { return OJson(42); });
  Dispatcher dispatcher(table, app, state, nullptr, platform);
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> texts;
  };
  auto answers = std::make_shared<Answer>();
  auto responder = [answers](std::string tag) {
    return Responder([answers, tag](bool ok, std::string text) {
      std::lock_guard lock(answers->mu);
      answers->texts.push_back(tag + (ok ? " ok " : " error ") + text);
      answers->cv.notify_all();
    });
  };
  auto wait_answers = [&](size_t n) {
    std::unique_lock lock(answers->mu);
    return answers->cv.wait_for(lock, testing::kGenerousWait, [&] { return answers->texts.size() >= n; });
  };
  const size_t n = 3 * std::max(2u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i)
    dispatcher.invoke("llm_stream_open", args("d" + std::to_string(i), server.url("/v1/chat/completions")),
                      responder("open"));
  ASSERT_TRUE(server.wait_requests(n, testing::kGenerousWait)) << server.requests().size();
  dispatcher.invoke("test_quick_async_answer", Json::object(), responder("quick"));
  ASSERT_TRUE(wait_answers(1));
  {
    std::lock_guard lock(answers->mu);
    EXPECT_EQ(answers->texts[0], "quick ok 42");
  }
  for (size_t i = 0; i < n; ++i) {
    auto cancelled = std::make_shared<std::string>();
    dispatcher.invoke("llm_stream_cancel", {{"id", "d" + std::to_string(i)}},
                      Responder([cancelled](bool, std::string text) { *cancelled = std::move(text); }));
    EXPECT_EQ(*cancelled, R"({"cancelled":true})") << i;
  }
  ASSERT_TRUE(wait_answers(n + 1));
  {
    std::lock_guard lock(answers->mu);
    for (size_t i = 1; i < answers->texts.size(); ++i)
      EXPECT_TRUE(answers->texts[i].starts_with("open ok ") && answers->texts[i].ends_with(R"("cancelled":true})"))
          << answers->texts[i];
  }
  testing::wait_until([&] { return server.clients_closed() >= static_cast<int>(n); });
  EXPECT_EQ(server.clients_closed(), static_cast<int>(n));
  dispatcher.wait_idle();
}

// Quitting used to cancel open streams only: a request waiting on a server that sends a byte a
// second held the end. Both end, and answer that the program is quitting.
TEST_F(StreamTest, QuittingLeftRequestsRunning) {
  FakeModelServer server([](const auto&) {
    return FakeModelServer::Script{FakeModelServer::head(200), FakeModelServer::write(FakeModelServer::openai_delta("a")),
                                   FakeModelServer::drip(std::string(600, ' '), std::chrono::seconds(1))};
  });
  auto error_later = [&](const std::string& name, const Json& a) {
    return std::async(std::launch::async, [this, name, a] { return call_error(name, a); });
  };
  auto open = error_later("llm_stream_open", args("q1", server.url("/v1/chat/completions")));
  auto request = error_later("llm_post_json", {{"args", {{"url", server.url("/v1/chat/completions")}, {"body", Json::object()}}}});
  ASSERT_TRUE(wait_for_chunk("q1"));
  ASSERT_TRUE(server.wait_requests(2, testing::kGenerousWait));
  state.announce_shutdown();
  ASSERT_EQ(open.wait_for(testing::kGenerousWait), std::future_status::ready);
  ASSERT_EQ(request.wait_for(testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(open.get(), kQuittingText);
  EXPECT_EQ(request.get(), kQuittingText);
  testing::wait_until([&] { return server.clients_closed() >= 2; });
  EXPECT_EQ(server.clients_closed(), 2);
}

TEST_F(StreamTest, ServerRefusingForeignOriginsServesTheRelay) {
  FakeModelServer server(FakeModelServer::origin_guard("http://127.0.0.1:11434", [](const auto&) {
    return FakeModelServer::openai_stream({"ok"});
  }));
  EXPECT_EQ(call("llm_stream_open", args("o1", server.url("/v1/chat/completions")))["status"], 200);
  EXPECT_EQ(chunks("o1"), FakeModelServer::openai_delta("ok") + FakeModelServer::openai_done());

  // An error status is an answer: its body streams like any other.
  auto refused = call("llm_stream_open", args("o2", server.url("/v1/chat/completions"), {{"Origin", "velmo://app"}}));
  EXPECT_EQ(refused.dump(), R"({"id":"o2","status":403,"cancelled":false})");
  EXPECT_EQ(events("o2").front().dump(), R"({"id":"o2","status":403})");
  EXPECT_EQ(chunks("o2"), R"({"error":"origin not allowed"})");
}

TEST_F(StreamTest, RedirectsKeepHeadersAtHomeAndHttpOnLoopback) {
  FakeModelServer target([](const auto&) { return FakeModelServer::openai_stream({"moved"}); });
  FakeModelServer server([&](const FakeModelServer::Request& req) {
    std::string to = req.path == "/away" ? target.url("/v1/chat/completions") : "http://192.0.2.1/v1?key=SECRET-QUERY";
    return FakeModelServer::Script{FakeModelServer::write("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + to +
                                                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")};
  });
  const Json keys = {{"Authorization", "Bearer SECRET-HEADER"}, {"x-api-key", "SECRET-KEY"}};
  EXPECT_EQ(call("llm_stream_open", args("r1", server.url("/away"), keys))["status"], 200);
  auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "<none>");
  EXPECT_EQ(seen[0].header("x-api-key"), "<none>");
  EXPECT_EQ(seen[0].body, R"({"model":"m","stream":true})");
  EXPECT_EQ(chunks("r1"), FakeModelServer::openai_delta("moved") + FakeModelServer::openai_done());

  EXPECT_EQ(call_error("llm_stream_open", args("r2", server.url("/outside"), keys)),
            std::string("transport: ") + kRedirectNotLoopback);
}

TEST_F(StreamTest, TransportErrorsCarryNoKeys) {
  // Nothing listens on port 1 of the loopback address.
  auto err = call_error("llm_stream_open", args("t1", "http://127.0.0.1:1/v1/chat?key=SECRET-QUERY",
                                                {{"Authorization", "Bearer SECRET-HEADER"}}));
  EXPECT_TRUE(err.starts_with("transport: ")) << err;
  EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
  EXPECT_EQ(call("llm_stream_cancel", {{"id", "t1"}})["cancelled"], false);

  EXPECT_EQ(without_url_secrets("redirect refused: http://u:pw@h.test:8/a?k=1#f and https://x.test/?q"),
            "redirect refused: http://h.test:8/a and https://x.test/");
}

TEST_F(StreamTest, RefusedBeforeAnyRequest) {
  auto none = std::make_shared<NoTraffic>();
  platform.http = none;
  const std::string long_id(65, 'a');
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      // 192.0.2.0/24 is reserved for documentation: never routed, and never contacted here.
      {args("n1", "http://192.0.2.1:11434/v1/chat/completions"), kHttpNotLoopback},
      {args("n1", "http://127.0.0.1@192.0.2.1/v1"), kHttpNotLoopback},
      {args("n1", "http://127.0.0.1.example.test/v1"), kHttpNotLoopback},
      {args("n1", "http://[::ffff:192.0.2.1]/v1"), kHttpNotLoopback},
      {args("n1", "http://localhost.example.test/v1"), kHttpNotLoopback},
      {args("n1", "http://127.0.0.1/v1\r\nX-Injected: 1"), kUrlControlChar},
      {args("n1", std::string("http://127.0.0.1/v1\0x", 21)), kUrlControlChar},
      {args("n1", "http://127.0.0.1/v1", {{"Authorization", "Bearer SECRET\r\nX-Injected: 1"}}), kHeaderControlChar},
      {args("n1", "http://127.0.0.1/v1", {{"X-A\nB", "v"}}), kHeaderControlChar},
      {args("n1", "ftp://127.0.0.1/v1"), "only http(s) urls allowed"},
      {args("n1", "  "), "empty url"},
      {args("", "http://127.0.0.1/v1"), kBadStreamId},
      {args(long_id, "http://127.0.0.1/v1"), kBadStreamId},
      {args("a b", "http://127.0.0.1/v1"), kBadStreamId},
      {args("a/b", "http://127.0.0.1/v1"), kBadStreamId},
  };
  for (const auto& c : cases) {
    std::string err = call_error("llm_stream_open", c.args);
    EXPECT_EQ(err, c.error) << c.args.dump();
    EXPECT_EQ(err.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(none->sends, 0);
  EXPECT_EQ(call_error("llm_stream_open", {{"id", "h"}, {"url", "http://127.0.0.1/"}, {"headers", {{"a", 1}}}, {"body", ""}}),
            "invalid args `headers` for command `llm_stream_open`: invalid type: integer `1`, expected a string");
}

TEST(ModelUrl, HttpOnlyToLoopbackHttpsAnywhere) {
  for (const char* ok : {"http://127.0.0.1:11434/v1", "http://127.5.6.7/v1", "http://localhost:1234/v1",
                         "http://LOCALHOST/v1", "http://[::1]:11434/v1", "http://2130706433/v1",
                         "https://api.example.test/v1", "https://192.0.2.1/v1"})
    EXPECT_TRUE(model_url_allowed(ok)) << ok;
  for (const char* refused : {"http://192.0.2.1/v1", "http://128.0.0.1/", "http://[::2]/", "http://localhost.test/",
                              "http://127.0.0.1.nip.test/", "http://0.0.0.0:11434/", "http://[::]/"})
    EXPECT_FALSE(model_url_allowed(refused)) << refused;
}

TEST(StreamHeadless, EventsReachTheProgramsOutputBeforeItsAnswer) {
  FakeModelServer server([](const auto&) { return FakeModelServer::openai_stream({"one", "two"}); });
  velmo::testing::HeadlessAgent agent;
  auto r = agent.ok("llm_stream_open", {{"id", "h1"}, {"url", server.url("/v1/chat/completions")}, {"body", "{}"}});
  EXPECT_EQ(r.dump(), R"({"cancelled":false,"id":"h1","status":200})");
  std::string all;
  std::vector<Json> ev;
  for (const auto& e : agent.events())
    if (e["event"] == kStreamEvent) ev.push_back(e["payload"]);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], (Json{{"id", "h1"}, {"status", 200}}));
  for (size_t i = 1; i < ev.size(); ++i) all += ev[i]["chunk"].get<std::string>();
  EXPECT_EQ(all, FakeModelServer::openai_delta("one") + FakeModelServer::openai_delta("two") + FakeModelServer::openai_done());

  agent.ok("orvu_set_killed", {{"killed", true}});
  EXPECT_EQ(agent.error("llm_stream_open", {{"id", "h2"}, {"url", server.url("/v1")}, {"body", "{}"}}), kStreamKilled);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(agent.finish(), 0);
}

}  // namespace
}  // namespace velmo::http_relay
