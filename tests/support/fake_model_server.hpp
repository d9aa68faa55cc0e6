#pragma once
// A model server on 127.0.0.1 for tests: each connection carries one request, answered by a script
// of steps written straight to the socket (so a test decides where the TCP writes fall), with
// pauses and a step that waits for the client to close the connection. Builders give the streamed
// answers of OpenAI-compatible servers (SSE "data:" lines ending in [DONE]) and of Anthropic's
// messages API (named SSE events, tool_use with input_json_delta).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

class FakeModelServer {
 public:
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string header(const std::string& lower_name) const;
  };
  struct Step {
    enum Kind { Write, Pause, WaitForClose, Drip, WaitForRelease } kind = Write;
    std::string bytes;
    std::chrono::milliseconds ms{0};
  };
  using Script = std::vector<Step>;
  using Handler = std::function<Script(const Request&)>;

  // Starts listening on an ephemeral port; `handler` answers every request.
  explicit FakeModelServer(Handler handler);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  // Requests read so far, in arrival order.
  std::vector<Request> requests();
  // Waits until a WaitForClose step has seen the client close its end (true), or `limit` passed.
  bool wait_client_closed(std::chrono::milliseconds limit);
  // How many WaitForClose steps have seen the client close its end so far (does not block).
  int clients_closed();
  // Waits until `n` requests have been read.
  bool wait_requests(size_t n, std::chrono::milliseconds limit);
  // Lets one wait_for_release step go on (the one waiting now, or the next to come).
  void release();

  // ---- steps -------------------------------------------------------------------------------
  static Step write(std::string bytes) { return {Step::Write, std::move(bytes), {}}; }
  static Step pause(std::chrono::milliseconds ms) { return {Step::Pause, {}, ms}; }
  // Reads until the client closes (bounded by a generous limit so a broken test cannot hang).
  static Step wait_for_close() { return {Step::WaitForClose, {}, {}}; }
  // Waits until the test calls release() (bounded by the same limit): an answer stays part-sent for
  // as long as the test looks at it, however slow the machine.
  static Step wait_for_release() { return {Step::WaitForRelease, {}, {}}; }
  // Writes the bytes one at a time, over and over, one every `every`, until the client closes (which
  // counts as for wait_for_close; bounded by the same limit).
  static Step drip(std::string bytes, std::chrono::milliseconds every) { return {Step::Drip, std::move(bytes), every}; }
  // A response head without a length: the body ends when the server closes the connection.
  static Step head(int status, const std::string& content_type = "text/event-stream");

  // ---- bodies --------------------------------------------------------------------------------
  // data: {"choices":[{"index":0,"delta":{"content":...}}]}
  static std::string openai_delta(const std::string& text);
  static std::string openai_done() { return "data: [DONE]\n\n"; }
  // event: <name>\ndata: <json>\n\n
  static std::string sse_event(const std::string& name, const std::string& json);
  // A whole OpenAI-compatible answer: head, one write per delta, [DONE].
  static Script openai_stream(const std::vector<std::string>& deltas);
  // A whole Anthropic answer: message_start, a text block, a tool_use block whose input arrives as
  // input_json_delta pieces, message_delta with stop_reason "tool_use", message_stop.
  static Script anthropic_tool_stream(const std::string& text, const std::string& tool,
                                      const std::vector<std::string>& input_json_pieces);
  // Wraps a handler like a local model server that lists the origins it serves: a request with
  // an Origin header other than `allowed` is answered 403.
  static Handler origin_guard(const std::string& allowed, Handler inner);

 private:
  void accept_loop();
  void serve(int fd);
  // Counts a connection its client has closed.
  void note_closed();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  int closed_by_client_ = 0;
  int releases_ = 0;
};

}  // namespace velmo::testing
