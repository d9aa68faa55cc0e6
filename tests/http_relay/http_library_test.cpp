// The model relay when the HTTP library the program loads is not one it can use: the real program
// in headless mode, with a stand-in libcurl first on its library path (built beside the tests).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "support/fake_model_server.hpp"
#include "support/headless_agent.hpp"

using namespace velmo::core;

namespace velmo::testing {
namespace {

// The program's environment with the stand-in of that kind ("older", "empty") loaded for libcurl.
HeadlessAgent::Options with_fake_curl(const std::string& kind) {
  std::string path = std::string(VELMO_FAKE_CURL_DIR) + "/fake-curl-" + kind;
  if (const char* before = std::getenv("LD_LIBRARY_PATH"); before && *before) path += std::string(":") + before;
  return {.env = {{"LD_LIBRARY_PATH", path}}};
}

// A model server that answers the head and then holds the request: only a read time-out ends it.
FakeModelServer holding_server() {
  return FakeModelServer([](const FakeModelServer::Request&) {
    return FakeModelServer::Script{FakeModelServer::head(200), FakeModelServer::wait_for_close()};
  });
}

// A libcurl that does not know a setting answers CURLE_UNKNOWN_OPTION and sends without it; without
// the setting that starts the read time-out, a 1.5 s limit became however long the server took.
// Such a request is not sent: it fails at once, naming the library's version and the setting.
TEST(HttpLibrary, ALibcurlThatRefusesASettingFailsTheRequestInsteadOfSendingWithoutIt) {
  FakeModelServer server = holding_server();
  HeadlessAgent agent(with_fake_curl("older"));
  const std::string want =
      "transport: the HTTP library (libcurl 7.74.0) refused the setting CURLOPT_PROTOCOLS_STR: "
      "An unknown option was passed in to libcurl";
  EXPECT_EQ(agent.error("llm_post_json",
                        {{"args", {{"url", server.url("/v1/chat")}, {"body", {{"q", 1}}}, {"timeout_ms", 1500}}}}),
            want);
  EXPECT_EQ(agent.error("llm_stream_open", {{"id", "s1"}, {"url", server.url("/v1/chat")}, {"body", "{}"}}), want);
  EXPECT_TRUE(server.requests().empty());
}

// With no usable library both relay commands give the loader's reason; the stream used to blame
// its (loopback) address, whose host could not be read without the library.
TEST(HttpLibrary, WithoutAUsableLibcurlAStreamGivesTheLibrarysReasonAsAPostDoes) {
  FakeModelServer server = holding_server();
  HeadlessAgent agent(with_fake_curl("empty"));
  const std::string want =
      "transport: the HTTP library (libcurl) could not be loaded: libcurl.so.4 has no curl_global_init";
  EXPECT_EQ(agent.error("llm_post_json", {{"args", {{"url", server.url("/v1/chat")}, {"body", {{"q", 1}}}}}}), want);
  for (const std::string& url : {server.url("/v1/chat"), "http://localhost:" + std::to_string(server.port()) + "/v1"})
    EXPECT_EQ(agent.error("llm_stream_open", {{"id", "s1"}, {"url", url}, {"body", "{}"}}), want) << url;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velmo::testing
