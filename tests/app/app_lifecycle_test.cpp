// The whole application started and stopped in process, as main does, with headless mode as the
// front end: the setup hook's background threads are joined before run_application returns, and
// (in the sanitizer build) nothing it built is left behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "world_model/world.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace velmo::core;

namespace velmo {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The names of this process's threads (Linux keeps 15 bytes of each).
std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) out.insert(name);
  }
  closedir(d);
  return out;
}

// The runtime's pool threads alive in this process.
size_t runtime_threads() {
  size_t n = 0;
  for (const std::string& name : thread_names()) n += name.starts_with("velmo-rt-") || name.starts_with("velmo-blk-");
  return n;
}

std::FILE* file_with(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fputs(text.c_str(), f);
  std::rewind(f);
  return f;
}

std::vector<Json> lines_of(std::FILE* f) {
  std::rewind(f);
  std::vector<Json> out;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) > 0) out.push_back(Json::parse(std::string(buf, static_cast<size_t>(n))));
  std::free(buf);
  return out;
}

TEST(AppLifecycle, HeadlessRunStartsAndJoinsItsThreadsAndLeavesNothingBehind) {
  testing::TempDir home("velmo-lifecycle");
  ASSERT_FALSE(home.path.empty());
  ScopedEnv data("XDG_DATA_HOME", home.str("data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", home.str("config").c_str());
  ScopedEnv state("XDG_STATE_HOME", home.str("state").c_str());
  ScopedEnv cache("XDG_CACHE_HOME", home.str("cache").c_str());
  ScopedEnv display("DISPLAY", nullptr);  // no window system: the foreground probe finds nothing
  ScopedEnv first_pass("VELMO_WORLD_FIRSTPASS_DELAY_MS", "60000");
  const std::multiset<std::string> before = thread_names();

  // Two runs in a row: the second opens the first's store file again and starts its threads afresh.
  for (int run = 0; run < 2; ++run) {
    std::FILE* in = file_with(
        "{\"id\":1,\"cmd\":\"orvu_is_killed\"}\n"
        "{\"id\":2,\"cmd\":\"perception_state\"}\n"
        "{\"id\":3,\"cmd\":\"ambient_list\"}\n"
        "{\"id\":4,\"cmd\":\"git_status\",\"args\":{\"path\":\"" + home.path.string() + "\"}}\n");
    std::FILE* out = std::tmpfile();
    std::vector<std::string> argv_s = {"velmo-agent", "--headless"};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    EXPECT_EQ(app::run_application(2, argv.data(), in, out), 0);
    // By id: git_status, answered from elsewhere, may come before the synchronous answers.
    std::vector<Json> lines = lines_of(out);
    std::fclose(in);
    std::fclose(out);
    ASSERT_EQ(lines.size(), 4u) << "run " << run;
    std::sort(lines.begin(), lines.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(lines[0].dump(), R"({"id":1,"ok":false})");
    EXPECT_EQ(lines[1]["ok"]["kill_switch"], false);
    // The seeded default tasks: the store opened and set-up ran to its end.
    EXPECT_EQ(lines[2]["ok"].size(), 3u) << lines[2].dump();
    // Answered by a runtime worker and a blocking thread: not a repository (git said so), or, when
    // the end of input came first, ended by quitting.
    if (lines[3].contains("error")) {
      EXPECT_EQ(lines[3]["error"], core::kQuittingText) << lines[3].dump();
    } else {
      EXPECT_EQ(lines[3]["ok"]["isRepo"], false) << lines[3].dump();
    }

    // Every thread the run started has ended: no watcher, scheduler or ingest thread is left.
    const std::multiset<std::string> after = thread_names();
    for (const char* name : {"orvu-foreground", "orvu-ambient", "orvu-world-inge", "orvu-world-firs", "velmo-ui"})
      EXPECT_EQ(after.count(name), before.count(name)) << name << " after run " << run;
    // The runtime's threads end with the run too and are joined (a joined thread may linger in
    // /proc for a moment as the kernel lets it go).
    EXPECT_TRUE(testing::wait_until([] { return runtime_threads() == 0; })) << runtime_threads() << " after run " << run;
    // The run closed the store it opened: the last connection's close folds the write-ahead log
    // back into the file and removes it.
    const std::string db = store::store_path(*platform::real_platform().env);
    EXPECT_TRUE(std::filesystem::exists(db)) << db;
    EXPECT_FALSE(std::filesystem::exists(db + "-wal")) << "run " << run;
  }

#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace velmo
