#include "support/fake_platform.hpp"

namespace velmo::testing {

namespace {

constexpr const char* kNoServiceManagerText = "no service manager in this test";

}  // namespace

std::unique_ptr<platform::KeySink> FakeKeySinks::make_sink() {
  if (make) return make();
  // The real sink without a display: every open fails with the real text.
  return platform::make_xtest_key_sinks(platform::fixed_environment({}))->make_sink();
}

void FakeRunner::record(const platform::SpawnSpec& spec) {
  std::lock_guard lk(mu_);
  asked_.push_back(spec);
}

std::vector<platform::SpawnSpec> FakeRunner::asked_specs() const {
  std::lock_guard lk(mu_);
  return asked_;
}

std::vector<std::vector<std::string>> FakeRunner::asked() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& s : asked_specs()) {
    std::vector<std::string> line{s.program};
    line.insert(line.end(), s.args.begin(), s.args.end());
    out.push_back(std::move(line));
  }
  return out;
}

platform::RunResult FakeRunner::run(const platform::SpawnSpec& spec, const platform::RunLimits& limits) {
  record(spec);
  if (run_script)
    if (auto r = run_script(spec)) return std::move(*r);
  return real_->run(spec, limits);
}

platform::Started FakeRunner::start(const platform::SpawnSpec& spec) {
  record(spec);
  if (start_script)
    if (auto r = start_script(spec)) return std::move(*r);
  return real_->start(spec);
}

platform::Started FakeRunner::start_to_files(const platform::SpawnSpec& spec, int stdout_fd, int stderr_fd) {
  record(spec);
  if (start_script)
    if (auto r = start_script(spec)) return std::move(*r);
  return real_->start_to_files(spec, stdout_fd, stderr_fd);
}

std::string FakeRunner::replace_this_process(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<std::string> line{program};
  line.insert(line.end(), argv.begin(), argv.end());
  std::lock_guard lk(mu_);
  replaced_.push_back(std::move(line));
  return kNotReplaced;
}

std::vector<std::vector<std::string>> FakeRunner::replaced() const {
  std::lock_guard lk(mu_);
  return replaced_;
}

platform::RunResult NoServices::run_status(const std::string& name, size_t, size_t) {
  asked.push_back(name);
  platform::RunResult r;
  r.failure = platform::RunResult::Failure::Start;
  r.error = kNoServiceManagerText;
  return r;
}

std::unique_ptr<FakePlatform> make_fake_platform(std::map<std::string, std::string> env) {
  auto f = std::make_unique<FakePlatform>();
  platform::Platform& b = f->bundle;
  b.clock = f->clock;
  b.monotonic = f->monotonic;
  b.env = platform::fixed_environment(std::move(env));
  b.foreground = f->foreground;
  b.accessibility = std::make_shared<NoAccessibility>();
  b.keys = f->keys;
  b.opener = f->opener;
  b.runner = f->runner;
  b.processes = f->processes;
  b.services = f->services;
  return f;
}

}  // namespace velmo::testing
