// HTML reduction of a 3 MB page beside one memchr pass over the same bytes (the floor of a forward
// pass), and the relay beside a direct libcurl POST to the same loopback server. The ratios are
// printed at the end of the run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "http_relay/relay.hpp"
#include "platform/http.hpp"
#include "web/html.hpp"

namespace velmo {
namespace {

const std::string& page_3mb() {
  static const std::string page = [] {
    std::string p = "<html><head><title>Bench &amp; page</title><style>p{color:red}</style></head><body>";
    int i = 0;
    while (p.size() < 3 * 1000 * 1000) {
      p += "<div class=\"row\"><p>Paragraph " + std::to_string(i) +
           " with &quot;entities&quot; and\n  some   spacing.</p><a href=\"/item/" + std::to_string(i) +
           "\">Item <b>" + std::to_string(i) + "</b></a>";
      if (i % 50 == 0) p += "<script>var x = '<p>';</script><nav><a href=\"/n\">nav</a></nav>";
      p += "</div>\n";
      ++i;
    }
    return p + "</body></html>";
  }();
  return page;
}

void BM_ReduceHtml3MB(benchmark::State& st) {
  const std::string& page = page_3mb();
  for (auto _ : st) {
    auto r = web::reduce_html(page, "https://example.test/dir/page.html");
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * page.size()));
}
BENCHMARK(BM_ReduceHtml3MB)->Unit(benchmark::kMillisecond);

void BM_Memchr3MB(benchmark::State& st) {
  const std::string& page = page_3mb();
  for (auto _ : st) {
    const void* hit = std::memchr(page.data(), '\x01', page.size());
    benchmark::DoNotOptimize(hit);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * page.size()));
}
BENCHMARK(BM_Memchr3MB)->Unit(benchmark::kMillisecond);

// One loopback server for both POST benchmarks.
struct EchoServer {
  httplib::Server srv;
  int port = 0;
  std::thread th;
  EchoServer() {
    srv.Post("/v1/chat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"x","choices":[{"message":{"role":"assistant","content":"hello"}}]})",
                      "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
  }
  ~EchoServer() {
    srv.stop();
    th.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1/chat"; }
};

EchoServer& echo() {
  static EchoServer s;
  return s;
}

const char* kBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

void BM_RelayPost(benchmark::State& st) {
  auto http = platform::curl_http_client();
  http_relay::LlmPostArgs args;
  args.url = echo().url();
  args.headers = platform::HttpHeaders{{"Authorization", "Bearer k"}};
  args.body = core::Json::parse(kBody);
  for (auto _ : st) {
    auto r = http_relay::llm_post_json(*http, args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RelayPost)->Unit(benchmark::kMicrosecond);

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_DirectCurlPost(benchmark::State& st) {
  const std::string url = echo().url();
  for (auto _ : st) {
    // A fresh handle per call, as the relay uses.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> h(
        curl_slist_append(curl_slist_append(curl_slist_append(nullptr, "Authorization: Bearer k"),
                                            "Content-Type: application/json"),
                          "Expect:"),
        curl_slist_free_all);
    std::string out;
    curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, h.get());
    curl_easy_setopt(e.get(), CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(e.get());
    auto parsed = core::Json::parse(out);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_DirectCurlPost)->Unit(benchmark::kMicrosecond);

// Console output plus the two ratios of this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.aggregate_name.size()) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("HTML reduction / memchr pass", "BM_ReduceHtml3MB", "BM_Memchr3MB");
    ratio("relay / direct libcurl POST (goal <= 1.2)", "BM_RelayPost", "BM_DirectCurlPost");
  }

 private:
  void ratio(const char* what, const std::string& a, const std::string& b) {
    if (times_.count(a) && times_.count(b) && times_[b] > 0)
      std::cout << what << ": " << times_[a] / times_[b] << "x\n";
  }
  std::map<std::string, double> times_;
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
