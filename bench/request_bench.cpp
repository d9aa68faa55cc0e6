// A big request: plugin_verify_manifest with a 4 MiB manifest, sent as the byte array of numbers
// the interface sends (about 15 MB of JSON on one line). Measured in the same run:
//   BM_PythonJsonLoads        Python's json.loads of the same line (the yardstick)
//   BM_ReadRequest            reading the line into a request, as headless and browser mode do
//   BM_VerifyManifestRequest  reading it and running the command, until its answer is given (the
//                             request is freed after that, before the next command runs)
//   BM_VerifyManifestHeadlessVsJsonLoads  the line through the shipped program in headless mode
//                             (request line written to answer line read) and json.loads of it, in
//                             turns; the median of the per-turn ratios with its spread is printed
//                             at the end
// Goals: the request end to end within 1.5x json.loads; read / json.loads within 1.5, verify /
// read within 1.5.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "command/dispatcher.hpp"
#include "headless_child.hpp"
#include "paired.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kManifestBytes = size_t{4} << 20;

std::string b64(const std::string& in) {
  std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A manifest signed with a key made for the run (minisign's prehashed form), the key set as the
// publisher's, and the request line.
struct Fixture {
  std::string line;
  std::string path;  // the line in a file, for Python
  Fixture() {
    if (sodium_init() < 0) std::abort();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string id(8, 'b');
    const std::string key_file = "untrusted comment: minisign public key\n" +
                                 b64("Ed" + id + std::string(reinterpret_cast<char*>(pk), sizeof pk)) + "\n";
    setenv("VELMO_PLUGIN_PUBKEY", b64(key_file).c_str(), 1);

    std::vector<uint8_t> manifest(kManifestBytes);
    std::mt19937 rng(8);
    for (auto& b : manifest) b = static_cast<uint8_t>(rng());
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, manifest.data(), manifest.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES], global[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    const std::string trusted = "timestamp:1 file:manifest.json";
    const std::string sigs(reinterpret_cast<char*>(sig), sizeof sig);
    const std::string gmsg = sigs + trusted;
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(gmsg.data()), gmsg.size(), sk);
    const std::string signature = "untrusted comment: signature\n" + b64("ED" + id + sigs) + "\ntrusted comment: " +
                                  trusted + "\n" + b64(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n";

    line = R"({"id":1,"cmd":"plugin_verify_manifest","args":{"manifestBytes":[)";
    for (size_t i = 0; i < manifest.size(); ++i) {
      if (i) line += ',';
      line += std::to_string(manifest[i]);
    }
    line += R"(],"signature":)" + dump_json(Json(signature)) + "}}";
    path = (fs::temp_directory_path() / ("velmo-bench-request-" + std::to_string(getpid()) + ".json")).string();
    std::ofstream(path) << line;
  }
  ~Fixture() { std::remove(path.c_str()); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct NullApp final : AppHandle {
  bool emit_all(std::string_view, const OJson&) override { return true; }
  bool emit_to(std::string_view, std::string_view, const OJson&) override { return true; }
  WindowOps* window(std::string_view) override { return nullptr; }
  void allow_fs_directory(const std::string&) override {}
  void run_on_ui(std::function<void()> fn) override { fn(); }
};

// Seconds Python's json.loads takes for the request line (its process start and file read left out).
double json_loads_seconds() {
  const std::string cmd = "python3 -c 'import json,sys,time; s=open(sys.argv[1]).read(); t=time.perf_counter(); "
                          "json.loads(s); print(time.perf_counter()-t)' " + fixture().path;
  FILE* p = popen(cmd.c_str(), "r");
  double seconds = 0;
  if (!p || std::fscanf(p, "%lf", &seconds) != 1) std::abort();
  pclose(p);
  return seconds;
}

void BM_PythonJsonLoads(benchmark::State& st) {
  for (auto _ : st) st.SetIterationTime(json_loads_seconds());
}
BENCHMARK(BM_PythonJsonLoads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Reading alone, like json.loads (whose timing leaves out freeing the value too).
void BM_ReadRequest(benchmark::State& st) {
  const std::string& line = fixture().line;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    BridgeRequest r = read_request(line);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (r.error) std::abort();
    release_json(*r.args);
  }
}
BENCHMARK(BM_ReadRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_VerifyManifestRequest(benchmark::State& st) {
  const std::string& line = fixture().line;
  CommandTable table;
  app::register_all_commands(table);
  NullApp app;
  ManagedState state;
  Dispatcher dispatcher(table, app, state, nullptr, platform::real_platform());
  for (auto _ : st) {
    const auto t0 = Clock::now();
    BridgeRequest r = read_request(line);
    std::string answer;
    Clock::time_point answered;
    dispatcher.invoke(r.cmd, std::move(*r.args), Responder([&](bool ok, std::string text) {
                        answered = Clock::now();
                        if (!ok) std::fprintf(stderr, "%s\n", text.c_str());
                        answer = std::move(text);
                      }));
    st.SetIterationTime(std::chrono::duration<double>(answered - t0).count());
    if (answer != "true") std::abort();
  }
}
BENCHMARK(BM_VerifyManifestRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void verify_once(bench::HeadlessChild& child, const std::string& line) {
  std::string_view answer = child.roundtrip(line, R"({"id":1,)");
  if (answer.find(R"("ok":true)") == std::string_view::npos) std::abort();
}

void BM_VerifyManifestHeadlessVsJsonLoads(benchmark::State& st) {
  // The fixture sets the publisher key the child must inherit: it comes first.
  const std::string& line = fixture().line;
  bench::HeadlessChild child;
  child.ready();
  verify_once(child, line);
  bench::Paired p{"plugin_verify_manifest through headless mode", "json.loads"};
  bool ours_first = true;
  for (auto _ : st) {
    double o = 0, t = 0;
    if (ours_first) {
      o = bench::time_ms([&] { verify_once(child, line); });
      t = json_loads_seconds() * 1000;
    } else {
      t = json_loads_seconds() * 1000;
      o = bench::time_ms([&] { verify_once(child, line); });
    }
    ours_first = !ours_first;
    p.add(o, t);
    st.SetIterationTime(o / 1000);
  }
  st.counters["ratio"] = p.median_ratio();
  bench::summary_lines().push_back(p.line("4 MiB byte-array request", "<= 1.5x"));
}
BENCHMARK(BM_VerifyManifestHeadlessVsJsonLoads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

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
