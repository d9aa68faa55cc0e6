// Big answers: llm_post_json relaying an 8 MB model answer from a loopback server, through a
// headless agent to its answer line, beside curl fetching the same answer in the same run.
//   BM_RelayHeadlessVsCurl  the relay through the shipped program in headless mode (request line
//                           written to answer line read, the line read as it stands) and curl
//                           posting to the server and reading the answer (process start
//                           included), in turns; the median of the per-turn ratios with its
//                           spread is printed at the end. Goal: <= 1.5x curl.
//   BM_RelayTextHeadless    the same with a body that is not JSON (answered as "raw" text)
//   BM_RelayInProcess       the command alone, to its answer text (no headless line in or out)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "command/dispatcher.hpp"
#include "core/json.hpp"
#include "headless_child.hpp"
#include "paired.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

using Clock = std::chrono::steady_clock;

// Under the relay's cap of 8 MiB + 1 byte, so the JSON answer arrives whole.
constexpr size_t kAnswerBytes = 8'000'000;

// Text like a model's: words, line ends, quotes and some non-ASCII letters.
std::string model_text(size_t bytes) {
  static const char* const words[] = {"the ", "answer ", "is ", "\"quoted\" ", "naïve ", "café\n", "x = 1;\n",
                                      "tab\there ", "résumé ", "{json} "};
  std::string out;
  out.reserve(bytes + 16);
  for (size_t i = 0; out.size() < bytes; ++i) out += words[(i * 7) % 10];
  return out;
}

struct Server {
  httplib::Server http;
  int port = 0;
  std::thread thread;
  std::string json_body, text_body;
  Server() {
    OJson doc = OJson::object();
    doc["id"] = "bench";
    doc["choices"] = OJson::array(
        {OJson{{"index", 0}, {"message", OJson{{"role", "assistant"}, {"content", model_text(kAnswerBytes - 400'000)}}}}});
    json_body = dump_json(doc);
    text_body = model_text(kAnswerBytes);
    http.Post("/json", [this](const httplib::Request&, httplib::Response& res) { res.set_content(json_body, "application/json"); });
    http.Post("/text", [this](const httplib::Request&, httplib::Response& res) { res.set_content(text_body, "text/plain"); });
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    http.stop();
    thread.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

Server& server() {
  static Server s;
  return s;
}

// Runs curl to the end of the answer; answers the milliseconds curl itself reports for the
// request (its own start left out).
double curl_post() {
  static const std::string cmd = "curl -s -o /dev/null -w '%{time_total}' -X POST -H 'Content-Type: application/json' "
                                 "-d '{}' " + server().url("/json");
  FILE* p = popen(cmd.c_str(), "r");
  double seconds = 0;
  if (!p || std::fscanf(p, "%lf", &seconds) != 1 || pclose(p) != 0) std::abort();
  return seconds * 1000;
}

std::string relay_line(const char* path) {
  OJson req = OJson::object();
  req["id"] = 1;
  req["cmd"] = "llm_post_json";
  req["args"] = OJson{{"args", OJson{{"url", server().url(path)}, {"body", OJson::object()}}}};
  return dump_json(req);
}

size_t relay_once(bench::HeadlessChild& child, const std::string& line) {
  std::string_view answer = child.roundtrip(line, R"({"id":1,)");
  if (!answer.starts_with(R"({"id":1,"ok":{"status":200,)")) std::abort();
  return answer.size();
}

void BM_RelayHeadlessVsCurl(benchmark::State& st) {
  bench::HeadlessChild child(size_t{1} << 20);  // reads like a client that expects big answers
  const std::string line = relay_line("/json");
  child.ready();
  for (int i = 0; i < 2; ++i) {
    relay_once(child, line);
    curl_post();
  }
  // curl as a user runs it (its process start included), and curl's own time for the request.
  bench::Paired p{"llm_post_json through headless mode", "curl"};
  bench::Paired inner{"llm_post_json through headless mode", "curl's own time_total"};
  size_t bytes = 0;
  bool ours_first = true;
  for (auto _ : st) {
    double o = 0, t = 0, t_inner = 0;
    if (ours_first) {
      o = bench::time_ms([&] { bytes = relay_once(child, line); });
      t = bench::time_ms([&] { t_inner = curl_post(); });
    } else {
      t = bench::time_ms([&] { t_inner = curl_post(); });
      o = bench::time_ms([&] { bytes = relay_once(child, line); });
    }
    ours_first = !ours_first;
    p.add(o, t);
    inner.add(o, t_inner);
    st.SetIterationTime(o / 1000);
  }
  st.counters["answer_bytes"] = static_cast<double>(bytes);
  st.counters["ratio"] = p.median_ratio();
  bench::summary_lines().push_back(p.line("8 MB model answer", "<= 1.5x"));
  bench::summary_lines().push_back(inner.line("8 MB model answer", ""));
}
BENCHMARK(BM_RelayHeadlessVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void relay(benchmark::State& st, const char* path) {
  bench::HeadlessChild child(size_t{1} << 20);
  const std::string line = relay_line(path);
  child.ready();
  size_t bytes = 0;
  for (auto _ : st) bytes = relay_once(child, line);
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_RelayTextHeadless(benchmark::State& st) { relay(st, "/text"); }
BENCHMARK(BM_RelayTextHeadless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

struct NullApp final : AppHandle {
  bool emit_all(std::string_view, const OJson&) override { return true; }
  bool emit_to(std::string_view, std::string_view, const OJson&) override { return true; }
  WindowOps* window(std::string_view) override { return nullptr; }
  void allow_fs_directory(const std::string&) override {}
  void run_on_ui(std::function<void()> fn) override { fn(); }
};

void BM_RelayInProcess(benchmark::State& st) {
  CommandTable table;
  app::register_all_commands(table);
  NullApp app;
  ManagedState state;
  Dispatcher dispatcher(table, app, state, nullptr, platform::real_platform());
  const Json args = {{"args", {{"url", server().url(st.range(0) ? "/json" : "/text")}, {"body", Json::object()}}}};
  size_t bytes = 0;
  for (auto _ : st) {
    dispatcher.invoke("llm_post_json", args, Responder([&](bool ok, std::string text) {
                        if (!ok) std::abort();
                        bytes = text.size();
                      }));
  }
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RelayInProcess)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velmo::bench::print_summary();
  return 0;
}
