#pragma once
// A platform bundle of fakes: time that moves only when told, a fixed environment, a scripted
// foreground window, no accessibility, recording key sinks, opener, file system, process runner, process list
// and service manager. Tests change the fakes' fields (or replace a member of `bundle`) and pass the bundle
// to the code under test.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/files.hpp"
#include "platform/foreground_x11.hpp"
#include "platform/keys.hpp"
#include "platform/opener.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"

namespace velmo::testing {

// Time that moves only when a loop sleeps (or a test sets it). With `sleep_limit`, a loop that asks
// for one sleep more than that is told to stop instead.
struct ManualClock : core::Clock {
  int64_t now = 0;
  int64_t sleeps = 0;
  std::optional<int64_t> sleep_limit;
  int64_t now_ms() override { return now; }
  void sleep_ms(int64_t ms) override {
    now += ms;
    ++sleeps;
  }
  bool sleep_until_stopped(int64_t ms, const std::stop_token& stop) override {
    if (stop.stop_requested() || (sleep_limit && sleeps >= *sleep_limit)) return false;
    sleep_ms(ms);
    return true;
  }
};

struct ManualMonotonic : platform::MonotonicClock {
  std::atomic<int64_t> ns{1'000'000'000'000};
  int64_t now_ns() override { return ns; }
};

// Answers `window` (or what `script` answers, when set) and counts the probes.
struct FakeForeground : platform::ForegroundProbe {
  std::optional<platform::X11Foreground> window;
  std::function<std::optional<platform::X11Foreground>()> script;
  std::atomic<int> probes{0};
  std::optional<platform::X11Foreground> active_window(std::chrono::milliseconds) override {
    ++probes;
    return script ? script() : window;
  }
};

// Accessibility that is never granted.
struct NoAccessibility : platform::AxSystem {
  bool trusted() override { return false; }
  platform::AxElementPtr application(uint32_t) override { return nullptr; }
};

// Sinks from `make` when set; otherwise sinks that cannot open (there is no display).
struct FakeKeySinks : platform::KeySinkFactory {
  std::function<std::unique_ptr<platform::KeySink>()> make;
  std::unique_ptr<platform::KeySink> make_sink() override;
};

// Records what it was asked to show or open and answers success (or what `answer` / `answer_uri`
// answers, when set).
struct FakeOpener : platform::Opener {
  std::vector<std::string> shown;
  std::function<core::Status(const std::string&)> answer;
  std::vector<std::string> opened;
  std::function<core::Status(const std::string&)> answer_uri;

  core::Status open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return answer_uri ? answer_uri(uri) : core::Status::ok();
  }

 protected:
  core::Status show(const std::string& path) override {
    shown.push_back(path);
    return answer ? answer(path) : core::Status::ok();
  }
};

struct FakeProcesses : platform::ProcessLister {
  std::vector<platform::ProcessEntry> entries;
  std::vector<platform::ProcessEntry> list() override { return entries; }
};

// Runs programs for real, as the real runner does, unless a script answers for them; records
// every command line it was asked for (program first), in order.
struct FakeRunner : platform::ProcessRunner {
  // When set and answering, stands in for running the program.
  std::function<std::optional<platform::RunResult>(const platform::SpawnSpec&)> run_script;
  std::function<std::optional<platform::Started>(const platform::SpawnSpec&)> start_script;

  // The command lines asked for so far (run, start and start_to_files alike).
  std::vector<std::vector<std::string>> asked() const;
  // The specs asked for so far, whole (cwd, environment entries, PATH lookup).
  std::vector<platform::SpawnSpec> asked_specs() const;

  platform::RunResult run(const platform::SpawnSpec& spec, const platform::RunLimits& limits) override;
  platform::Started start(const platform::SpawnSpec& spec) override;
  platform::Started start_to_files(const platform::SpawnSpec& spec, int stdout_fd, int stderr_fd) override;
  // Records the command line (program, then argv) and answers `kNotReplaced`: the test goes on.
  std::string replace_this_process(const std::string& program, const std::vector<std::string>& argv) override;
  static constexpr const char* kNotReplaced = "not replaced: a fake runner";
  // The command lines a restart asked for, in order.
  std::vector<std::vector<std::string>> replaced() const;

 private:
  void record(const platform::SpawnSpec& spec);
  mutable std::mutex mu_;
  std::vector<platform::SpawnSpec> asked_;
  std::vector<std::vector<std::string>> replaced_;
  std::shared_ptr<platform::ProcessRunner> real_ = platform::system_process_runner();
};

// A service manager that has nothing to report: every status query fails to start. Tests that
// need a status program put make_status_program_services({script}) in the bundle instead.
struct NoServices : platform::ServiceManager {
  std::vector<std::string> asked;

 protected:
  platform::RunResult run_status(const std::string& name, size_t, size_t) override;
};

// The real file system, except for the steps `fail` answers for: each step asks it first with its
// name ("open", "write", "truncate", "sync", "close", "rename", ...) and answers the errno it
// returns, when not 0, without doing anything (a "write" may do part of its work first: see
// `partial_write`). Every step asked for is recorded in `steps`, in order.
struct FakeFiles : platform::Files {
  std::function<int(std::string_view step)> fail;
  // When a failing "write" was asked for more than this many bytes, these are written first.
  size_t partial_write = 0;
  std::vector<std::string> steps;

  int place_beneath(const std::string& folder, const std::vector<std::string>& below, bool follow_last,
                    bool make_folders, platform::Place& out, std::vector<platform::MadeFolder>* made) override;
  void make_missing_folders(const std::string& folder, std::vector<platform::MadeFolder>& made) override;
  void remove_made_folders(std::vector<platform::MadeFolder>& made) override;
  int stat(const platform::Place& p, bool follow_last, struct stat& st) override;
  int real_path(const std::string& path, std::string& out) override;
  int fstat(int fd, struct stat& st) override;
  int open(const platform::Place& p, platform::OpenFor how, platform::OpenFile& out) override;
  int read_all(int fd, std::string& out) override;
  int read_length(int fd, uint64_t& out) override;
  int write(int fd, std::string_view data, std::optional<uint64_t> at) override;
  int truncate(int fd, uint64_t length) override;
  int sync(int fd) override;
  int close(core::UniqueFd& fd) override;
  int open_temporary(const platform::Place& p, std::string& name, core::UniqueFd& out) override;
  int take_on(int fd, const platform::OpenFile& like) override;
  int set_mode(int fd, mode_t mode) override;
  int set_owner(int fd, uid_t uid, gid_t gid) override;
  int copy_attributes(int from, int to) override;
  int open_folder(const std::string& path, bool no_links, core::UniqueFd& out) override;
  int exchange(int dir, const std::string& a, const std::string& b) override;
  int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  int rename(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  int unlink(int dir, const std::string& name) override;
  int remove(const platform::Place& p) override;

 private:
  int step(std::string_view name);
  std::shared_ptr<platform::Files> real_ = platform::system_files();
};

struct FakePlatform {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ManualMonotonic> monotonic = std::make_shared<ManualMonotonic>();
  std::shared_ptr<FakeForeground> foreground = std::make_shared<FakeForeground>();
  std::shared_ptr<FakeKeySinks> keys = std::make_shared<FakeKeySinks>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
  std::shared_ptr<NoServices> services = std::make_shared<NoServices>();
  platform::Platform bundle;
};

// A bundle of fresh fakes over a fixed environment of `env`.
std::unique_ptr<FakePlatform> make_fake_platform(std::map<std::string, std::string> env = {});

}  // namespace velmo::testing
