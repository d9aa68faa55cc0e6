#pragma once
// The program in browser mode as a child process of a test, reached over its loopback port, with
// data folders of its own. The including test defines VELMO_AGENT_BIN, the program's path.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace velmo::testing {

// The program in browser mode as a child process, reached over its loopback port.
class ServeAgent {
 public:
  using Json = core::Json;

  ServeAgent() {
    const std::string home = dir_.str();
    namespace fs = std::filesystem;
    for (const char* sub : {"/data", "/config", "/state", "/cache", "/run"}) fs::create_directories(home + sub);
    fs::permissions(home + "/run", fs::perms::owner_all, fs::perm_options::replace);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
      ::execl(VELMO_AGENT_BIN, VELMO_AGENT_BIN, "--serve", "127.0.0.1:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    // "velmo-agent serving http://127.0.0.1:PORT/?token=TOKEN"
    char* line = nullptr;
    size_t cap = 0;
    if (::getline(&line, &cap, out_) > 0) {
      const std::string l = line;
      const size_t host = l.find("http://127.0.0.1:"), tok = l.find("/?token=");
      if (host != std::string::npos && tok != std::string::npos) {
        port_ = std::stoi(l.substr(host + 17, tok - host - 17));
        token_ = l.substr(tok + 8);
        while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
      }
    }
    std::free(line);
  }
  ~ServeAgent() {
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }

  bool started() const { return port_ > 0; }
  std::string home() const { return dir_.str(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // One call; the parsed answer ({"ok", "value"} or {"ok", "error"}), or null without one.
  Json ipc(const std::string& cmd, const Json& args = Json::object()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(600, 0);
    auto res = c.Post("/ipc", {{"X-Velmo-Token", token_}}, core::dump_json(Json{{"cmd", cmd}, {"args", args}}),
                      "application/json");
    if (!res || res->status != 200) return nullptr;
    return core::parse_json(res->body).value_or(nullptr);
  }
  // The same on a thread of its own.
  std::future<Json> ipc_async(const std::string& cmd, const Json& args) {
    return std::async(std::launch::async, [this, cmd, args] { return ipc(cmd, args); });
  }

  void signal(int sig) { ::kill(pid_, sig); }
  int wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  int port_ = 0;
  std::string token_;
  int status_ = -1;
};

}  // namespace velmo::testing
