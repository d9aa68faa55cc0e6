// Time to the first streamed byte of a model answer: through the streamed relay (llm_stream_open,
// up to its first "llm:stream" chunk event) beside a direct libcurl POST to the same loopback SSE
// server (up to its first body byte). Each iteration opens a fresh connection, as the relay does.
// The ratio is printed at the end of the run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <future>
#include <thread>

#include "command/app_handle.hpp"
#include "command/managed_state.hpp"
#include "http_relay/stream.hpp"
#include "platform/http.hpp"

namespace velmo {
namespace {

using Clock = std::chrono::steady_clock;

// An OpenAI-compatible server that streams two deltas and [DONE].
struct SseServer {
  httplib::Server srv;
  int port = 0;
  std::thread th;
  SseServer() {
    srv.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        for (const char* piece : {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n",
                                  "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}\n\n",
                                  "data: [DONE]\n\n"})
          sink.write(piece, std::strlen(piece));
        sink.done();
        return true;
      });
    });
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
  }
  ~SseServer() {
    srv.stop();
    th.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"; }
};

SseServer& sse() {
  static SseServer s;
  return s;
}

const char* kBody = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// Notes when the first chunk event is sent.
struct FirstChunkApp : command::AppHandle {
  Clock::time_point first{};
  bool emit_all(std::string_view, const core::OJson& payload) override {
    if (first == Clock::time_point{} && payload.contains("chunk")) first = Clock::now();
    return true;
  }
  bool emit_to(std::string_view, std::string_view, const core::OJson&) override { return true; }
  command::WindowOps* window(std::string_view) override { return nullptr; }
  void allow_fs_directory(const std::string&) override {}
  void run_on_ui(std::function<void()> fn) override { fn(); }
};

void BM_RelayStreamFirstByte(benchmark::State& st) {
  auto http = platform::curl_http_client();
  http_relay::StreamArgs args{"bench", sse().url(), {{"Authorization", "Bearer k"}}, kBody};
  command::ManagedState state;
  http_relay::Streams& streams = http_relay::streams_of(state);
  for (auto _ : st) {
    FirstChunkApp app;
    const auto start = Clock::now();
    std::promise<std::string> ended;
    command::Responder r([&ended](bool, std::string text) { ended.set_value(std::move(text)); });
    http_relay::llm_stream_open(streams, *http, app, args, r);
    benchmark::DoNotOptimize(ended.get_future().get());
    st.SetIterationTime(std::chrono::duration<double>(app.first - start).count());
  }
}
BENCHMARK(BM_RelayStreamFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond);

struct DirectState {
  Clock::time_point first{};
  std::string body;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<DirectState*>(user);
  if (s->first == Clock::time_point{}) s->first = Clock::now();
  s->body.append(data, size * n);
  return size * n;
}

void BM_DirectCurlFirstByte(benchmark::State& st) {
  const std::string url = sse().url();
  for (auto _ : st) {
    DirectState s;
    const auto start = Clock::now();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> h(
        curl_slist_append(curl_slist_append(curl_slist_append(nullptr, "Authorization: Bearer k"),
                                            "Content-Type: application/json"),
                          "Expect:"),
        curl_slist_free_all);
    curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, h.get());
    curl_easy_setopt(e.get(), CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(e.get());
    benchmark::DoNotOptimize(s.body);
    st.SetIterationTime(std::chrono::duration<double>(s.first - start).count());
  }
}
BENCHMARK(BM_DirectCurlFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the medians are compared (run with --benchmark_repetitions=N
    // --benchmark_enable_random_interleaving=true on a busy machine), else the single runs.
    for (const auto& r : runs) {
      if (r.aggregate_name == "median") medians_[r.run_name.str()] = r.GetAdjustedRealTime();
      else if (r.aggregate_name.empty()) times_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string a = "BM_RelayStreamFirstByte/manual_time", b = "BM_DirectCurlFirstByte/manual_time";
    auto& t = medians_.count(a) && medians_.count(b) ? medians_ : times_;
    if (t.count(a) && t.count(b) && t[b] > 0)
      std::cout << "streamed relay / direct libcurl, time to first byte (goal <= 1.2): " << t[a] / t[b] << "x\n";
  }

 private:
  std::map<std::string, double> times_, medians_;
};

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  velmo::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
