#pragma once
// The relay for language-model HTTP requests: one JSON POST to an address the interface picks,
// answered with status, body, content type and time taken. An error status is an answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "command/command_table.hpp"
#include "core/json.hpp"
#include "platform/http.hpp"

namespace velmo::http_relay {

struct LlmPostArgs {
  std::string url;
  std::optional<platform::HttpHeaders> headers;
  core::Json body;
  std::optional<uint64_t> timeout_ms;
};

// Reads the record (object or four-element array); throws ValueError with the reader's reason.
LlmPostArgs read_llm_post_args(const core::Json& v);

inline constexpr std::chrono::milliseconds kConnectLimit{15000};
inline constexpr uint64_t kDefaultReadMs = 120000;
inline constexpr uint64_t kMaxReadMs = 300000;
inline constexpr size_t kBodyCap = 8388609;
// Failure prefixes: the request could not be sent, or its answer could not be read.
inline constexpr const char* kTransport = "transport: ";
inline constexpr const char* kRead = "read: ";
inline constexpr const char* kJsonType = "application/json";

class Streams;  // http_relay/stream.hpp

// llm_post_json: the RelayResponse as JSON text, or CommandError with the exact text. With the
// run's streams, turning the kill switch on stops the request (kStreamKilled).
std::string llm_post_json(platform::HttpClient& http, const LlmPostArgs& args, Streams* streams = nullptr);
// The same as the command runs it: handed to the run's loop and answered through `answer` from
// there, so no thread waits for the server. Throws CommandError for what is refused before anything
// is sent (`answer` is then left as it was).
void llm_post_json(Streams& streams, platform::HttpClient& http, const LlmPostArgs& args, command::Responder& answer);

void register_http_relay_commands(command::CommandTable& t);

}  // namespace velmo::http_relay
