// The kill switch and quitting with much running, as a client of the real program in headless
// mode sees them:
//   BM_KillSwitchAnswerWithApprovedCommandsRunning: 300 approved `sleep 30` command lines sent (256
//     run at once, the rest wait for a thread), then the time from writing "kill switch on" until
//     its answer line arrives (goal: 50 ms or less);
//   BM_QuitWithMuchRunning: 16 approved command lines (half of them ignoring SIGTERM), 64 model
//     streams open to a loopback server that sends nothing more, and 4 memory queries running,
//     then the time from closing standard input until the program has exited (goal: 3 s or less,
//     status 0);
//   BM_QuitWithUsersLongCallsRunning: 8 git pulls from a loopback remote that never answers, 2
//     git statuses counting the lines of an 8 GB file, 16 page fetches (half from a server that
//     sends nothing, half from one that sends a byte a second), 8 web searches and 12 account calls
//     (sign-in exchanges and device bindings) to silent loopback services, then the same time (goal:
//     3 s or less, status 0, no git process left: the counter git_left);
//   BM_QuitWithManyHeldGitCalls: 70 git statuses each held by a repository hook that sleeps,
//     then the same time (goal: 3 s or less whatever the number held, status 0, no hook left: the
//     counter held_left).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program in headless mode on two pipes, with data folders of its own.
class Agent {
 public:
  explicit Agent(const std::vector<std::pair<std::string, std::string>>& env = {})
      : home_(fs::temp_directory_path() / ("velmo-quit-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) || ::pipe2(b, O_CLOEXEC)) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(a[0], 0);
      ::dup2(b[1], 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        ::setenv(v, (home_ / v).c_str(), 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl(VELMO_AGENT_BIN, VELMO_AGENT_BIN, "--headless", nullptr);
      ::_exit(127);
    }
    ::close(a[0]);
    ::close(b[1]);
    in_ = a[1];
    out_ = ::fdopen(b[0], "r");
  }
  ~Agent() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::fclose(out_);
    std::free(buf_);
    fs::remove_all(home_);
  }
  pid_t pid() const { return pid_; }
  const fs::path& home() const { return home_; }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      const ssize_t n = ::write(in_, l.data() + off, l.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
  }
  // Reads lines until one starts with `prefix`; false at the end of output.
  bool wait_line(const std::string& prefix) {
    for (;;) {
      const ssize_t n = ::getline(&buf_, &cap_, out_);
      if (n < 0) return false;
      if (std::string_view(buf_, static_cast<size_t>(n)).starts_with(prefix)) return true;
    }
  }
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  // Waits for the exit; answers the exit status (or 128 + signal).
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int in_ = -1;
  std::FILE* out_ = nullptr;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

// Processes whose parent is `parent`.
size_t children_of(pid_t parent) {
  size_t n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent && state != 'Z') ++n;
  }
  ::closedir(d);
  return n;
}

void wait_children(pid_t parent, size_t n) {
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (children_of(parent) < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string run_line(const std::string& id, const std::string& script) {
  std::string escaped;
  for (char c : script) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"id":")" + id + R"(","cmd":"orvu_run_command","args":{"a":{"program":"/bin/sh","args":["-c",")" + escaped +
         R"("],"token":"approve:once"}}})";
}

void BM_KillSwitchAnswerWithApprovedCommandsRunning(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    Agent agent;
    agent.send(R"({"id":"ready","cmd":"orvu_is_killed"})");
    agent.wait_line(R"({"id":"ready")");
    for (int i = 0; i < 300; ++i) agent.send(run_line("r" + std::to_string(i), "exec sleep 30"));
    wait_children(agent.pid(), 256);
    st.ResumeTiming();
    const auto started = Clock::now();
    agent.send(R"({"id":"kill","cmd":"orvu_set_killed","args":{"killed":true}})");
    if (!agent.wait_line(R"({"id":"kill")")) st.SkipWithError("no answer");
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    st.PauseTiming();
    agent.close_input();
    agent.wait_exit();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_KillSwitchAnswerWithApprovedCommandsRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A loopback server that answers each request with the head of a streamed answer and then
// nothing (Head), with nothing at all (Nothing), or with a page's head and then a byte a second
// (Trickle), until it goes.
class SilentServer {
 public:
  enum class Mode { Head, Nothing, Trickle };
  explicit SilentServer(Mode mode = Mode::Head) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
    if (mode_ == Mode::Trickle) dripper_ = std::thread([this] { drip(); });
  }
  ~SilentServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (dripper_.joinable()) dripper_.join();
    ::close(fd_);
    for (int c : clients_) ::close(c);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Requests read (and answered as the mode says) so far.
  size_t heads_sent() const { return heads_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        clients_.push_back(c);
      }
      // The request's head and body arrive in one go from a local client.
      char buf[8192];
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) > 0) (void)!::read(c, buf, sizeof buf);
      constexpr const char kHead[] =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      constexpr const char kPageHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n";
      if (mode_ == Mode::Head) (void)!::write(c, kHead, sizeof kHead - 1);
      if (mode_ == Mode::Trickle) (void)!::write(c, kPageHead, sizeof kPageHead - 1);
      ++heads_;
    }
  }
  // A byte a second to every client.
  void drip() {
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        for (int c : clients_) (void)!::send(c, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> heads_{0};
  std::mutex mu_;
  std::vector<int> clients_;
  std::thread thread_;
  std::thread dripper_;
};

void BM_QuitWithMuchRunning(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    SilentServer server;
    Agent agent;
    agent.send(R"({"id":"open","cmd":"memory_open","args":{"userId":"bench"}})");
    agent.wait_line(R"({"id":"open")");
    for (int i = 0; i < 16; ++i)
      agent.send(run_line("c" + std::to_string(i), i % 2 ? "trap '' TERM; exec sleep 300" : "exec sleep 300"));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
    for (int i = 0; i < 64; ++i)
      agent.send(R"({"id":"s)" + std::to_string(i) + R"(","cmd":"llm_stream_open","args":{"id":"s)" +
                 std::to_string(i) + R"(","url":")" + url + R"(","body":"{}"}})");
    wait_children(agent.pid(), 16);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (server.heads_sent() < 64 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Last, since each ends by itself after two seconds.
    for (int i = 0; i < 4; ++i)
      agent.send(R"({"id":"q)" + std::to_string(i) +
                 R"(","cmd":"memory_query","args":{"sql":"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n"}})");
    st.ResumeTiming();
    const auto started = Clock::now();
    agent.close_input();
    const int status = agent.wait_exit();
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (status != 0) st.SkipWithError(("exit status " + std::to_string(status)).c_str());
  }
}
BENCHMARK(BM_QuitWithMuchRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Processes whose working folder lies under `dir`.
size_t processes_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::error_code ec;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", ec).string();
    if (!ec && cwd.rfind(dir.string(), 0) == 0) ++n;
  }
  return n;
}

// Whether a process working under `dir` has `arg` among its arguments.
bool running_in_with(const fs::path& dir, const std::string& arg) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", ec).string();
    if (ec || cwd.rfind(dir.string(), 0) != 0) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmdline.find(arg) != std::string::npos) return true;
  }
  return false;
}

// The time from closing the program's input until it has exited, as the iteration's time; `after`
// counts what is left, outside the timing.
template <class After>
void quit_timed(benchmark::State& st, Agent& agent, After&& after) {
  const auto started = Clock::now();
  agent.close_input();
  const int status = agent.wait_exit();
  st.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  st.PauseTiming();
  after();
  if (status != 0) st.SkipWithError(("exit status " + std::to_string(status)).c_str());
  st.ResumeTiming();
}

void BM_QuitWithUsersLongCallsRunning(benchmark::State& st) {
  const fs::path root = fs::temp_directory_path() / ("velmo-quit-bench-git-" + std::to_string(::getpid()));
  double git_left = 0;
  for (auto _ : st) {
    st.PauseTiming();
    SilentServer remote(SilentServer::Mode::Nothing), pages(SilentServer::Mode::Nothing),
        trickle(SilentServer::Mode::Trickle), account(SilentServer::Mode::Nothing);
    fs::remove_all(root);
    fs::create_directories(root / "repo");
    const std::string setup = "cd '" + (root / "repo").string() +
                              "' && git init -q -b main && echo hi > big && git add big && git -c user.email=b@b "
                              "-c user.name=b commit -qm one && git remote add origin '" +
                              remote.url("/r.git") +
                              "' && git config branch.main.remote origin && git config branch.main.merge refs/heads/main";
    if (std::system(setup.c_str()) != 0) st.SkipWithError("git setup failed");
    fs::resize_file(root / "repo" / "big", 8ull << 30);
    Agent agent({{"VELMO_ACCOUNT_ORIGIN", account.url("")},
                 {"VELMO_AUTH_BASE", account.url("")},
                 {"VELMO_WEB_SEARCH_BASE", pages.url("")}});
    const std::string repo = (root / "repo").string();
    int id = 0;
    const auto call = [&](const std::string& cmd, const std::string& args) {
      agent.send(R"({"id":"l)" + std::to_string(id++) + R"(","cmd":")" + cmd + R"(","args":)" + args + "}");
    };
    for (int i = 0; i < 8; ++i) call("git_pull", R"({"path":")" + repo + R"("})");
    for (int i = 0; i < 2; ++i) call("git_status", R"({"path":")" + repo + R"("})");
    for (int i = 0; i < 8; ++i) call("browser_fetch_local", R"({"url":")" + pages.url("/p") + R"("})");
    for (int i = 0; i < 8; ++i) call("browser_fetch_local", R"({"url":")" + trickle.url("/t") + R"("})");
    for (int i = 0; i < 8; ++i) call("web_search_local", R"({"query":"velmo"})");
    for (int i = 0; i < 8; ++i) call("auth_complete", R"({"code":"c","verifier":"v","deviceId":"d"})");
    for (int i = 0; i < 4; ++i) call("auth_try_implicit_bind", "{}");
    const auto until = Clock::now() + std::chrono::seconds(120);
    while ((remote.heads_sent() < 8 || pages.heads_sent() < 16 || trickle.heads_sent() < 8 ||
            account.heads_sent() < 12 || !running_in_with(root, "--numstat")) &&
           Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st.ResumeTiming();
    quit_timed(st, agent, [&] { git_left += static_cast<double>(processes_in(root)); });
  }
  fs::remove_all(root);
  st.counters["git_left"] = git_left;
}
BENCHMARK(BM_QuitWithUsersLongCallsRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Processes with `arg` among their arguments.
size_t running_with(const std::string& arg) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Read plainly: a process may end while it is read.
    const int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got > 0 && std::string_view(buf, static_cast<size_t>(got)).find(arg) != std::string_view::npos) ++n;
  }
  return n;
}

void BM_QuitWithManyHeldGitCalls(benchmark::State& st) {
  constexpr int kCalls = 70;
  const fs::path root = fs::temp_directory_path() / ("velmo-quit-bench-held-" + std::to_string(::getpid()));
  // A sleep no other process on the machine runs, so the count names the hooks alone.
  const std::string held = "3600." + std::to_string(::getpid());
  double held_left = 0;
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root / "repo");
    {
      std::ofstream f(root / "fsmonitor");
      f << "#!/bin/sh\nexec sleep " << held << "\n";
    }
    fs::permissions(root / "fsmonitor", fs::perms::owner_all);
    const std::string setup = "cd '" + (root / "repo").string() +
                              "' && git init -q -b main && echo a > f && git add f && git config core.fsmonitor '" +
                              (root / "fsmonitor").string() + "'";
    if (std::system(setup.c_str()) != 0) st.SkipWithError("git setup failed");
    Agent agent;
    std::string lines;
    for (int i = 0; i < kCalls; ++i)
      lines += (i ? "\n" : "") + std::string(R"({"id":"s)") + std::to_string(i) +
               R"(","cmd":"git_status","args":{"path":")" + (root / "repo").string() + "\"}}";
    agent.send(lines);
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (running_with(held) < kCalls && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st.ResumeTiming();
    quit_timed(st, agent, [&] { held_left += static_cast<double>(running_with(held)); });
  }
  fs::remove_all(root);
  st.counters["held_left"] = held_left;
}
BENCHMARK(BM_QuitWithManyHeldGitCalls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
