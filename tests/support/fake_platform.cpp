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
  b.processes = f->processes;
  b.services = f->services;
  return f;
}

}  // namespace velmo::testing
