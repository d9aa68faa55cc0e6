// The network families behind one resource table: every id a page holds is unique whatever it
// names, closing an id releases exactly that request or update, each caller's own scope bounds its
// requests, and an unexpected failure reaches the page as the dispatcher's text, not its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

#include "command/dispatcher.hpp"
#include "config/capabilities.hpp"
#include "plugins/net_plugins.hpp"
#include "plugins/resources.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::plugins {
namespace {

TEST(ResourceTable, OneCounterForEveryKindAndRemovalByKind) {
  ResourceTable t;
  const uint64_t image = t.add(ResourceKind::Image);
  const uint64_t fetch = t.add(ResourceKind::Fetch);
  const uint64_t update = t.add(ResourceKind::Update);
  EXPECT_NE(image, fetch);
  EXPECT_NE(fetch, update);
  EXPECT_NE(image, update);
  EXPECT_EQ(t.kind(fetch), ResourceKind::Fetch);
  EXPECT_FALSE(t.remove(fetch, ResourceKind::Image)) << "an id of another kind was released";
  EXPECT_EQ(t.kind(fetch), ResourceKind::Fetch);
  EXPECT_EQ(t.remove(fetch), ResourceKind::Fetch);
  EXPECT_EQ(t.remove(fetch), std::nullopt);
  EXPECT_EQ(t.size(), 2u);
  // A released id is never handed out again.
  EXPECT_GT(t.add(ResourceKind::Menu), update);
}

// Answers every request with what `answer` makes of it.
class FakeHttp final : public platform::HttpClient {
 public:
  explicit FakeHttp(std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)> answer)
      : answer_(std::move(answer)) {}
  Result<platform::HttpResponse> send(const platform::HttpRequest& req) override { return answer_(req); }

 private:
  std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)> answer_;
};

Result<platform::HttpResponse> release_answer(const platform::HttpRequest&) {
  platform::HttpResponse r;
  r.status = 200;
  r.body = R"({"version":"9.0.0","url":"https://127.0.0.1:9/pkg","signature":"sig"})";
  return r;
}

struct Answer {
  bool ok = false;
  std::string text;
};

struct NetPluginsTest : ::testing::Test {
  ResourceTable ids;

  std::unique_ptr<NetPlugins> make(std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)> answer) {
    UpdaterSettings s;
    s.endpoint = "https://127.0.0.1:9/{{target}}/{{current_version}}";
    s.current_version = "1.0.0";
    s.arch = "x86_64";
    return std::make_unique<NetPlugins>(std::make_shared<FakeHttp>(std::move(answer)), nullptr, s, "Velmo", ids);
  }

  // Runs one command and waits for its answer.
  static Answer call(NetPlugins& net, const std::string& key, const Json& args, UrlRule allowed = {}) {
    auto k = config::split_plugin_key(key);
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    net.run(*k, key, args, std::move(allowed), [](std::string_view, const OJson&) {},
            [done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); });
    if (answer.wait_for(velmo::testing::kGenerousWait) != std::future_status::ready) return {false, "(no answer)"};
    return answer.get();
  }
};

UrlRule allow_all() {
  return [](const std::string&) { return true; };
}

TEST_F(NetPluginsTest, FetchAndUpdateIdsComeFromTheSharedTableAndCloseByKind) {
  auto net = make(release_answer);
  const uint64_t image = ids.add(ResourceKind::Image);
  const Answer fetch = call(*net, "plugin:http|fetch", {{"clientConfig", {{"url", "https://127.0.0.1:9/a"}}}}, allow_all());
  ASSERT_TRUE(fetch.ok) << fetch.text;
  const Answer check = call(*net, "plugin:updater|check", Json::object());
  ASSERT_TRUE(check.ok) << check.text;
  const uint64_t fetch_rid = std::stoull(fetch.text);
  const uint64_t update_rid = parse_json(check.text)->at("rid").get<uint64_t>();
  EXPECT_NE(fetch_rid, image);
  EXPECT_NE(update_rid, image);
  EXPECT_NE(update_rid, fetch_rid);
  EXPECT_EQ(ids.kind(fetch_rid), ResourceKind::Fetch);
  EXPECT_EQ(ids.kind(update_rid), ResourceKind::Update);

  // Closing releases the request and the update themselves; the picture stays.
  for (uint64_t rid : {fetch_rid, update_rid}) net->close(rid, *ids.remove(rid));
  EXPECT_EQ(ids.kind(image), ResourceKind::Image);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(call(*net, "plugin:http|fetch_send", {{"rid", fetch_rid}}).text, fmt::format(kFetchUnknown, fetch_rid));
  EXPECT_EQ(call(*net, "plugin:updater|install", {{"rid", update_rid}}).text, fmt::format(kUpdateUnknown, update_rid));
}

TEST_F(NetPluginsTest, EachCallerIsBoundByItsOwnScope) {
  auto net = make(release_answer);
  const Json args = {{"clientConfig", {{"url", "https://127.0.0.1:9/a"}}}};
  const UrlRule none = [](const std::string&) { return false; };
  EXPECT_TRUE(call(*net, "plugin:http|fetch", args, allow_all()).ok);
  EXPECT_EQ(call(*net, "plugin:http|fetch", args, none).text, fmt::format(config::kUrlNotAllowed, "https://127.0.0.1:9/a"))
      << "a later caller got the first caller's scope";
  EXPECT_TRUE(call(*net, "plugin:http|fetch", args, allow_all()).ok);
  EXPECT_FALSE(call(*net, "plugin:http|fetch", args).ok) << "a call without a scope was let through";
}

TEST_F(NetPluginsTest, AnUnexpectedFailureAnswersTheDispatchersText) {
  auto net = make([](const platform::HttpRequest&) -> Result<platform::HttpResponse> {
    throw std::runtime_error("libfoo: internal detail 0x7f");
  });
  const Answer a = call(*net, "plugin:updater|check", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, command::kInternalError);

  // A request whose transfer fails that way is answered too, instead of waiting for a head.
  const Answer fetch = call(*net, "plugin:http|fetch", {{"clientConfig", {{"url", "https://127.0.0.1:9/a"}}}}, allow_all());
  ASSERT_TRUE(fetch.ok) << fetch.text;
  const Answer send = call(*net, "plugin:http|fetch_send", {{"rid", std::stoull(fetch.text)}});
  EXPECT_FALSE(send.ok);
  EXPECT_EQ(send.text, fmt::format(kFetchFailed, command::kInternalError));
}

}  // namespace
}  // namespace velmo::plugins
