#include "support/headless_agent.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace velmo::core;

#ifndef VELMO_AGENT_BIN
#define VELMO_AGENT_BIN "velmo-agent"
#endif

namespace velmo::testing {

namespace fs = std::filesystem;

struct HeadlessAgent::Impl {
  pid_t pid = -1;
  int in_fd = -1;
  std::thread out_reader, err_reader;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> lines;  // every JSON line from stdout, in order
  std::string err_text;
  bool out_closed = false;
  int next_id = 1;
  int exit_code = -1;
};

namespace {
std::string make_temp_root() {
  std::string tmpl = (fs::temp_directory_path() / "velmo-agent-test.XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  return p ? std::string(p) : std::string();
}
}  // namespace

HeadlessAgent::HeadlessAgent() : HeadlessAgent(Options{}) {}

HeadlessAgent::HeadlessAgent(Options opts) : impl_(new Impl) {
  if (opts.home.empty()) {
    home_ = make_temp_root();
    own_home_ = true;
  } else {
    home_ = opts.home;
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["XDG_DATA_HOME"] = home_ + "/data";
  env["XDG_CONFIG_HOME"] = home_ + "/config";
  env["XDG_STATE_HOME"] = home_ + "/state";
  env["XDG_CACHE_HOME"] = home_ + "/cache";
  env["XDG_RUNTIME_DIR"] = home_ + "/run";
  fs::create_directories(home_ + "/run");
  fs::permissions(home_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
  for (auto& [k, v] : opts.env) env[k] = v;

  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {VELMO_AGENT_BIN, "--headless"};
  for (auto& a : opts.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  impl_->pid = pid;
  impl_->in_fd = in_pipe[1];
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  Impl* im = impl_;
  im->out_reader = std::thread([im, out_fd] {
    std::string buf;
    char chunk[65536];
    ssize_t n;
    while ((n = read(out_fd, chunk, sizeof chunk)) > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto j = parse_json(line);
        std::lock_guard lock(im->mu);
        im->lines.push_back(j ? *j : Json{{"unparsed", line}});
        im->cv.notify_all();
      }
    }
    close(out_fd);
    std::lock_guard lock(im->mu);
    im->out_closed = true;
    im->cv.notify_all();
  });
  im->err_reader = std::thread([im, err_fd] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(err_fd, chunk, sizeof chunk)) > 0) {
      std::lock_guard lock(im->mu);
      im->err_text.append(chunk, static_cast<size_t>(n));
    }
    close(err_fd);
  });
}

HeadlessAgent::~HeadlessAgent() {
  if (impl_->exit_code < 0) finish(std::chrono::seconds(10));
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
  delete impl_;
  if (own_home_ && !home_.empty() && !std::getenv("VELMO_KEEP_TEST_HOME")) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

void HeadlessAgent::send_line(const std::string& line) {
  std::string l = line + "\n";
  const char* p = l.data();
  size_t left = l.size();
  while (left > 0) {
    ssize_t n = write(impl_->in_fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::optional<Json> HeadlessAgent::wait_answer(const Json& id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  std::optional<Json> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : impl_->lines)
      if (l.is_object() && l.contains("id") && l["id"] == id) {
        found = l;
        return true;
      }
    return impl_->out_closed;
  });
  return found;
}

Json HeadlessAgent::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  int id = impl_->next_id++;
  Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
  send_line(dump_json(req));
  auto ans = wait_answer(id, timeout);
  if (!ans) {
    ADD_FAILURE() << "no answer to " << cmd << "; stderr: " << stderr_text();
    return Json{{"id", id}, {"error", "<no answer>"}};
  }
  return *ans;
}

Json HeadlessAgent::ok(const std::string& cmd, const Json& args) {
  Json a = call(cmd, args);
  if (!a.contains("ok")) {
    ADD_FAILURE() << cmd << " was rejected: " << a.dump();
    return nullptr;
  }
  return a["ok"];
}

std::string HeadlessAgent::error(const std::string& cmd, const Json& args) {
  Json a = call(cmd, args);
  if (!a.contains("error") || !a["error"].is_string()) {
    ADD_FAILURE() << cmd << " was answered: " << a.dump();
    return "";
  }
  return a["error"].get<std::string>();
}

std::vector<Json> HeadlessAgent::events() {
  std::lock_guard lock(impl_->mu);
  std::vector<Json> out;
  for (const auto& l : impl_->lines)
    if (l.is_object() && l.contains("event")) out.push_back(l);
  return out;
}

std::optional<Json> HeadlessAgent::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  std::optional<Json> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : impl_->lines)
      if (l.is_object() && l.contains("event") && l["event"] == name) {
        found = l;
        return true;
      }
    return impl_->out_closed;
  });
  return found;
}

void HeadlessAgent::close_input() {
  if (impl_->in_fd >= 0) {
    close(impl_->in_fd);
    impl_->in_fd = -1;
  }
}

int HeadlessAgent::finish(std::chrono::milliseconds timeout) {
  if (impl_->exit_code >= 0) return impl_->exit_code;
  close_input();
  return wait_exit(timeout);
}

void HeadlessAgent::signal(int sig) {
  if (impl_->exit_code < 0) ::kill(impl_->pid, sig);
}

int HeadlessAgent::wait_exit(std::chrono::milliseconds timeout) {
  if (impl_->exit_code >= 0) return impl_->exit_code;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(impl_->pid, SIGKILL);
      waitpid(impl_->pid, &status, 0);
      impl_->exit_code = 137;
      return impl_->exit_code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return impl_->exit_code;
}

std::string HeadlessAgent::stderr_text() {
  std::lock_guard lock(impl_->mu);
  return impl_->err_text;
}

std::string HeadlessAgent::data_dir() const { return home_ + "/data/io.tandu.velmo-agent"; }

}  // namespace velmo::testing
