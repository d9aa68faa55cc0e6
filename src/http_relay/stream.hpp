#pragma once
// The streamed relay for chat requests to model servers: one POST whose answer reaches the pages
// as "llm:stream" events while it arrives, and a cancel that closes the connection. http goes only
// to loopback addresses, https anywhere; the kill switch refuses new streams and closes open ones.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "command/app_handle.hpp"
#include "command/command_table.hpp"
#include "core/json.hpp"
#include "platform/http.hpp"
#include "platform/http_loop.hpp"
#include "platform/http_url.hpp"

namespace velmo::http_relay {

inline constexpr const char* kStreamEvent = "llm:stream";

inline constexpr const char* kBadStreamId = "stream id must be 1 to 64 characters of A-Z, a-z, 0-9, _ and -";
inline constexpr const char* kStreamAlreadyOpen = "stream `{}` is already open";
inline constexpr const char* kUrlControlChar = "url contains a NUL, CR or LF character";
inline constexpr const char* kHeaderControlChar = "a header contains a NUL, CR or LF character";
inline constexpr const char* kHttpNotLoopback =
    "http only to loopback addresses (127.0.0.0/8, ::1, localhost); use https for other hosts";
inline constexpr const char* kRedirectNotLoopback = "redirect refused: http to an address that is not loopback";
inline constexpr const char* kStreamKilled =
    "Orvu paused (kill switch) — un-pause in Permission Center to reach model servers";
inline constexpr const char* kStreamCapped = "answer longer than {} bytes";

// Bytes of one answer passed on at most; a longer answer fails with kStreamCapped.
inline constexpr size_t kStreamCap = size_t{256} << 20;

struct StreamArgs {
  std::string id;
  std::string url;
  platform::HttpHeaders headers;
  std::string body;
};

// Reads the arguments; throws CommandError (the reader's texts, kBadStreamId).
StreamArgs read_stream_args(core::ArgReader& a);

// True for https addresses and for http addresses whose host is a loopback address (127.0.0.0/8,
// ::1) or "localhost". `url` is already trimmed and starts with http:// or https://.
bool model_url_allowed(const std::string& url);

// Turns arriving bytes into valid UTF-8: a sequence cut at the end of a piece waits for the next
// piece; bytes that cannot be UTF-8 become U+FFFD.
class Utf8Carry {
 public:
  std::string feed(std::string_view bytes);
  // What is still held (an unfinished sequence), as U+FFFD; empty when nothing is held.
  std::string finish();

 private:
  std::string held_;
};

// A text with the query, fragment and user part of every address in it removed.
using platform::without_url_secrets;

// The thread of a run on which the exchanges of its streams wait for the network.
inline constexpr const char* kRelayThreadName = "velmo-relay";

// The open streams of a run (a service of its managed state): the kill switch and the front end's
// shutdown announcement close them all. Their exchanges wait on one loop, on one of the run's
// threads, so no open stream holds a thread of the runtime.
class Streams;
// The open streams of the run whose managed state is `state`.
Streams& streams_of(command::ManagedState& state);
// How long a stream waits for its answer to move on (the head, then each piece of the body) before
// it fails; kMaxReadMs unless set.
void set_stream_read_limit(Streams& streams, std::chrono::milliseconds limit);

// Hands an exchange to the run's loop for `http` (started, with its thread, on first use); `done`
// is called once it has ended, on the loop's thread (at once when the run is stopping).
void start_exchange(Streams& streams, platform::HttpClient& http, platform::HttpRequest req, platform::HttpDone done);

// What a stream or request the kill switch (or quitting) stopped answers.
const char* stopped_text(const Streams& streams);

struct LiveRequest;
// An llm_post_json request in flight, known to the run's kill switch: turning it on aborts the
// request, and finish() then answers true.
class RelayRequest {
 public:
  // Without streams, nothing stops the request but its own limits.
  explicit RelayRequest(Streams* streams);
  ~RelayRequest();
  RelayRequest(const RelayRequest&) = delete;
  RelayRequest& operator=(const RelayRequest&) = delete;
  std::shared_ptr<platform::HttpAbort> abort() const;
  // Leaves the run's list; answers whether the kill switch stopped the request.
  bool finish();

 private:
  Streams* streams_;
  std::shared_ptr<LiveRequest> live_;
  bool killed_ = false;
};

// llm_stream_open: starts the exchange and answers through `answer` once it has ended, having sent
// the events meanwhile: {id, status, cancelled}, or a rejection. Throws CommandError for what is
// refused before anything is sent (`answer` is then left as it was).
void llm_stream_open(Streams& streams, platform::HttpClient& http, command::AppHandle& app, const StreamArgs& args,
                     command::Responder& answer);
// llm_stream_cancel: true when a stream with that id is open (its connection is closed) or has not
// begun yet (it will not begin); false for one that has ended.
bool llm_stream_cancel(Streams& streams, std::string_view id);

void register_stream_commands(command::CommandTable& t);

}  // namespace velmo::http_relay
