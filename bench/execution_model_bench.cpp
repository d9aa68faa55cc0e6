// What a quick call costs the caller while slow work is in flight, end to end through headless
// mode: the same call alone, and beside 16 model requests to a server that never answers and 64
// model streams that stay open. The goal is that the busy figure stays within 1.2x of the alone
// one, for the kill switch (a control command) and for an ordinary synchronous command.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headless_child.hpp"

namespace velmo {
namespace {

constexpr int kSlowRequests = 16;
constexpr int kOpenStreams = 64;

// A model server on 127.0.0.1 that takes every connection, reads what it is sent and never
// answers; its connections close when it goes away.
class SilentServer {
 public:
  SilentServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 256) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  int connections() const { return accepted_.load(); }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns_.push_back(fd);
          ++accepted_;
        }
      }
      char buf[4096];
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) [[maybe_unused]] ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
    }
  }
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;  // the server thread's until it ends
  std::thread thread_;
};

// `cmd` with no arguments, round trips through headless mode; range(0) = 1 puts the slow work in
// flight first.
void quick_call(benchmark::State& state, const char* cmd) {
  const bool busy = state.range(0) != 0;
  auto server = std::make_unique<SilentServer>();
  {
    bench::HeadlessChild agent;
    agent.ready();
    if (busy) {
      const std::string url = server->url();
      for (int i = 0; i < kSlowRequests; ++i)
        agent.send(R"({"id":"slow)" + std::to_string(i) + R"(","cmd":"llm_post_json","args":{"args":{"url":")" + url +
                   R"(","body":{"q":1},"timeout_ms":600000}}})");
      for (int i = 0; i < kOpenStreams; ++i)
        agent.send(R"({"id":"open)" + std::to_string(i) + R"(","cmd":"llm_stream_open","args":{"id":"s)" +
                   std::to_string(i) + R"(","url":")" + url + R"(","body":"{}"}})");
      // Everything that can reach the server has (a stream waiting for a worker never does).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (server->connections() < kSlowRequests + kOpenStreams && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.counters["slow_in_flight"] = busy ? server->connections() : 0;
    int id = 1;
    for (auto _ : state) {
      const std::string n = std::to_string(++id);
      benchmark::DoNotOptimize(
          agent.roundtrip(R"({"id":)" + n + R"(,"cmd":")" + cmd + R"("})", R"({"id":)" + n + ","));
    }
    // The silent server goes first: the requests it holds end, so the program can.
    server.reset();
  }
}

// What open model streams and requests cost the program while their servers keep them waiting:
// range(0) streams and a quarter as many requests are opened through headless mode, then the
// threads and memory the program holds are compared with what it held before (counters per open
// exchange). The time is that of opening them all until each has reached the server.
void open_exchanges(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int requests = streams / 4;
  for (auto _ : state) {
    state.PauseTiming();
    auto server = std::make_unique<SilentServer>();
    {
      bench::HeadlessChild agent;
      agent.ready();
      const long threads_before = agent.threads();
      const long rss_before = agent.rss_kb();
      const std::string url = server->url();
      state.ResumeTiming();
      for (int i = 0; i < streams; ++i)
        agent.send(R"({"id":"open)" + std::to_string(i) + R"(","cmd":"llm_stream_open","args":{"id":"s)" +
                   std::to_string(i) + R"(","url":")" + url + R"(","body":"{}"}})");
      for (int i = 0; i < requests; ++i)
        agent.send(R"({"id":"slow)" + std::to_string(i) + R"(","cmd":"llm_post_json","args":{"args":{"url":")" + url +
                   R"(","body":{"q":1},"timeout_ms":600000}}})");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (server->connections() < streams + requests && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state.PauseTiming();
      const long threads = agent.threads() - threads_before;
      const long rss = agent.rss_kb() - rss_before;
      state.counters["open"] = server->connections();
      state.counters["threads_added"] = static_cast<double>(threads);
      state.counters["kb_per_open"] = static_cast<double>(rss) / std::max(1, streams + requests);
      server.reset();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(open_exchanges)->ArgName("streams")->Arg(20)->Arg(80)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(quick_call, kill_switch_state, "orvu_is_killed")
    ->ArgName("busy")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(quick_call, synchronous_command, "local_bg_list")
    ->ArgName("busy")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmo

BENCHMARK_MAIN();
