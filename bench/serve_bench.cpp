// Browser mode: one /ipc call over a kept-alive loopback connection, with and without thousands of
// idle connections open at the same time.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "config/assets.hpp"
#include "core/unique_fd.hpp"
#include "serve/serve.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace {

using namespace velmo;

struct Fixture {
  CommandTable table;
  ManagedState state;
  config::assets::Table empty;
  std::unique_ptr<serve::BrowserServer> server;
  int port = 0;
  Fixture() {
    table.sync("bench_echo", [](ArgReader& a, CallContext&) -> OJson { return a.i64("n"); });
    serve::BrowserServer::Options o;
    o.token = serve::random_token();
    o.assets = &empty;
    o.keep_alive_timeout = std::chrono::seconds(60);
    o.header_timeout = std::chrono::seconds(60);
    server = std::make_unique<serve::BrowserServer>(table, state, platform::real_platform(), o);
    port = server->start().value_or(0);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_calls(benchmark::State& st) {
  httplib::Client c("127.0.0.1", fixture().port);
  c.set_keep_alive(true);
  // The client sends head and body in two writes: without this it waits for a delayed ACK.
  c.set_tcp_nodelay(true);
  const httplib::Headers headers{{serve::kTokenHeader, fixture().server->token()}};
  for (auto _ : st) {
    auto res = c.Post("/ipc", headers, R"({"cmd":"bench_echo","args":{"n":1}})", "application/json");
    if (!res || res->status != 200) st.SkipWithError("no answer");
  }
}

void BM_IpcCall(benchmark::State& st) { run_calls(st); }
BENCHMARK(BM_IpcCall)->Unit(benchmark::kMicrosecond);

void BM_IpcCallWith2000IdleConnections(benchmark::State& st) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 2000; ++i) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(fixture().port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) idle.push_back(std::move(fd));
  }
  run_calls(st);
}
BENCHMARK(BM_IpcCallWith2000IdleConnections)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
